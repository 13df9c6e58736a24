#pragma once

// Index scans: the lazily walked, ordered entries of one index whose keys
// start with a prefix.
//
// A prefix is given either as key bytes (any bytes: whole components are
// decoded and compared as components; a trailing partial component, such as
// half an entity id or the start of a string, is compared as bytes against
// the entries' keys) or as leading components. The range is found by a seek
// for its first entry (at or above the prefix) and one for its end (the first
// entry above it); when the end lies in the first entry's leaf, as it does for
// most short ranges, that second seek is a search of that leaf alone. A seek
// by whole components compares them with the datoms' own fields, building no
// probe and no key bytes; only a byte prefix that ends inside a component
// builds the key bytes of the entries it compares. Walking the range costs
// one pointer step per entry; key bytes are built only when an entry's key()
// is asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/datom.h"
#include "core/value.h"
#include "db/indexes.h"

namespace zetrel::db {

// The leading components of an index key, as given or as decoded from bytes.
struct KeyProbe {
  std::optional<core::EntityId> e;
  std::optional<core::EntityId> a;
  std::optional<core::Value> v;
  std::optional<std::uint64_t> suffix;
  int full = 0;             // number of leading components present
  bool partial = false;     // `bytes` end inside the next component
  bool impossible = false;  // `bytes` run past the end of every key
  core::ByteVec bytes;      // the whole prefix, kept for the partial compare

  // Components e, a, v in the order's own sequence, stopping at the first
  // missing one.
  static KeyProbe components(core::IndexOrder order, std::optional<core::EntityId> e,
                             std::optional<core::EntityId> a, const core::Value* v);
  static KeyProbe from_bytes(core::IndexOrder order, bool history, core::ByteSpan prefix);
};

// One entry of a scan.
class IndexEntry {
 public:
  IndexEntry(const core::Datom* d, core::IndexOrder order, bool history) noexcept
      : d_(d), order_(order), history_(history) {}
  const core::Datom& datom() const noexcept { return *d_; }
  const core::Datom* operator->() const noexcept { return d_; }
  // The entry's key: the current-state key, or the history key in a
  // history view.
  core::ByteVec key() const { return history_ ? d_->key(order_) : d_->current_key(order_); }

 private:
  const core::Datom* d_;
  core::IndexOrder order_;
  bool history_;
};

// The leading components of one seek, as IndexSpan's constructor takes them.
struct SeekProbe {
  std::optional<core::EntityId> e;
  std::optional<core::EntityId> a;
  const core::Value* v = nullptr;
};

// The most probes IndexSpan::seek_batch seeks at once.
inline constexpr std::size_t kSeekBatch = 16;

// The entries of one index between two positions, borrowed from the
// indexes they were found in: valid while those live (the Db value it came
// from, or any copy sharing its indexes). Finding and walking it touches no
// reference count; DatomRange is the owning form.
class IndexSpan {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IndexEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = IndexEntry;

    iterator() = default;
    IndexEntry operator*() const noexcept { return IndexEntry(*cur_, order_, history_); }
    iterator& operator++() noexcept {
      ++cur_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++cur_;
      return old;
    }
    bool operator==(const iterator& o) const noexcept { return cur_ == o.cur_; }

   private:
    friend class IndexSpan;
    iterator(IndexCursor cur, core::IndexOrder order, bool history) : cur_(cur), order_(order), history_(history) {}
    IndexCursor cur_;
    core::IndexOrder order_ = core::IndexOrder::Eavt;
    bool history_ = false;
  };

  IndexSpan() = default;
  // The entries starting with the given leading components, in the order's
  // own sequence up to the first one not given (as KeyProbe::components).
  IndexSpan(const Indexes& indexes, core::IndexOrder order, std::optional<core::EntityId> e,
            std::optional<core::EntityId> a, const core::Value* v);
  IndexSpan(const Indexes& indexes, core::IndexOrder order, const KeyProbe& probe);

  // This span becomes IndexSpan(indexes, order, e, a, v), found in place and,
  // when it was a span of the same order, searched for ahead of its old first
  // entry (as the seeks of rows sorted by the leading components are: mostly
  // in the same leaf). `indexes` must be those it was found in (or the span
  // empty).
  void seek_ahead(const Indexes& indexes, core::IndexOrder order, std::optional<core::EntityId> e,
                  std::optional<core::EntityId> a, const core::Value* v);

  iterator begin() const { return iterator(first_, order_, history_); }
  iterator end() const { return iterator(last_, order_, history_); }
  bool empty() const noexcept { return first_ == last_; }

  // The seeks of several probes at once: out[k] becomes the span that
  // seek_ahead(indexes, order, e, a, v) of probe k would make of this one
  // (IndexSpan(indexes, order, e, a, v)), for the first min(probes, out,
  // kSeekBatch) probes. Probes that share their number of leading components
  // and come in ascending order (the seeks of rows sorted by them) are
  // sought together, stage by stage over the batch -- the leaves found along
  // one path and requested, then the datoms their searches compare first,
  // then those they end on -- so that the memory waits of one seek overlap
  // with those of the others instead of following them; any others one by
  // one. `indexes` must be those this span was found in (or it empty).
  void seek_batch(const Indexes& indexes, core::IndexOrder order, std::span<const SeekProbe> probes,
                  std::span<IndexSpan> out) const;

  // This span becomes IndexSpan(indexes, Eavt, e, a, v), found ahead of the
  // first entry of `entity`, a span of eavt by `e` alone (as the constructor
  // or seek_batch makes it, from `indexes`). An entity's datoms lie side by
  // side, so the seeks of its attributes search the leaves the entity's seek
  // has just read, whatever order they come in, without descending from the
  // root.
  void seek_in_entity(const Indexes& indexes, const IndexSpan& entity, core::EntityId e, core::EntityId a,
                      const core::Value* v);

 private:
  // Finds the range of e, a, v in order_'s index; with `from`, ahead of
  // first_ where it can.
  void seek(const Indexes& indexes, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
            const core::Value* v, bool from);

  IndexCursor first_;
  IndexCursor last_;
  core::IndexOrder order_ = core::IndexOrder::Eavt;
  bool history_ = false;
};

// An IndexSpan that keeps the indexes it walks alive.
class DatomRange {
 public:
  using iterator = IndexSpan::iterator;

  DatomRange() = default;
  DatomRange(std::shared_ptr<const Indexes> indexes, core::IndexOrder order, const KeyProbe& probe)
      : keep_(std::move(indexes)), span_(*keep_, order, probe) {}
  DatomRange(std::shared_ptr<const Indexes> indexes, core::IndexOrder order, std::optional<core::EntityId> e,
             std::optional<core::EntityId> a, const core::Value* v)
      : keep_(std::move(indexes)), span_(*keep_, order, e, a, v) {}

  iterator begin() const { return span_.begin(); }
  iterator end() const { return span_.end(); }
  bool empty() const noexcept { return span_.empty(); }

 private:
  std::shared_ptr<const Indexes> keep_;  // the maps and the datoms they point at
  IndexSpan span_;
};

}  // namespace zetrel::db
