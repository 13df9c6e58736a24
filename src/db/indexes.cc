#include "db/indexes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cassert>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "db/build_tasks.h"
#include "db/view_stats.h"

namespace zetrel::db {

using core::Datom;
using core::IndexOrder;
using core::Value;

bool avet_covered(const core::Schema& schema, core::EntityId attr) {
  const core::Attribute* a = schema.get(attr);
  return a && (a->indexed || a->unique.has_value());
}

namespace {

// The allocator of a first build's temporaries. A large build needs tens of
// bytes per datom for sorting, all freed when it ends; taken from the
// general heap, that memory would stay resident (the allocator keeps freed
// blocks of that size, here and in the helper thread's arena), so that a
// peer would hold half as much again as its indexes after start-up. Blocks
// from 256 KiB up are mapped and unmapped directly instead. Filling in fresh
// pages is a large part of a build (the kernel clears and accounts each
// one), so blocks from 2 MiB up are aligned to and asked for in huge pages,
// a fault per 2 MiB; pages are filled in only when written, so that a block
// reserved for the most a step can produce costs what it holds.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 18;
  static constexpr std::size_t kHuge = std::size_t{1} << 21;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kMappedFrom) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(map_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kMappedFrom) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    munmap(p, mapped_size(n * sizeof(T)));
  }

  // Elements made without arguments are left uninitialised: every buffer
  // sized up front is written in full before it is read.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static std::size_t mapped_size(std::size_t bytes) noexcept {
    return bytes < kHuge ? bytes : (bytes + kHuge - 1) & ~(kHuge - 1);
  }

  static void* map_block(std::size_t bytes) {
    const std::size_t size = mapped_size(bytes);
    if (size < kHuge) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    // Map a huge page more than needed and cut it down to an aligned block.
    void* p = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto from = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (from + kHuge - 1) & ~(kHuge - 1);
    if (aligned > from) munmap(p, aligned - from);
    const std::uintptr_t end = aligned + size;
    if (from + size + kHuge > end) munmap(reinterpret_cast<void*>(end), from + size + kHuge - end);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
};

template <class T>
using Scratch = std::vector<T, ScratchAllocator<T>>;
using DatomPtrs = Scratch<const Datom*>;

// A sort record: four key words (k0..k3), the datom and its log position.
// The words up to and including the value summary (position vpos) never
// contradict the index order; when both records' values are summarised
// exactly and those words tie, the values are equal and the remaining words
// (entity ids, the history suffix) decide without touching the datoms.
// Otherwise the datoms are compared. The log position breaks full ties, so
// that the last write of a key comes last.
struct SortRec {
  std::uint64_t k[4];
  const Datom* d;
  std::uint64_t seq : 63;
  std::uint64_t exact : 1;
};

template <IndexOrder O>
struct RecOrder {
  int vpos;
  DatomOrder<O> order;

  // Three-way on the key alone (log position ignored).
  int key(const SortRec& x, const SortRec& y) const {
    for (int i = 0; i <= vpos; ++i)
      if (x.k[i] != y.k[i]) return x.k[i] < y.k[i] ? -1 : 1;
    if (x.exact && y.exact) {
      for (int i = vpos + 1; i < 4; ++i)
        if (x.k[i] != y.k[i]) return x.k[i] < y.k[i] ? -1 : 1;
      return 0;
    }
    return x.d == y.d ? 0 : order(x.d, y.d);
  }
  bool operator()(const SortRec& x, const SortRec& y) const {
    if (const int c = key(x, y)) return c < 0;
    return x.seq < y.seq;
  }
};

// Sorts by key and log position. Logs usually arrive in ascending entity
// order (new entities get new ids), so when the records are already ordered
// by their first two words only the runs that tie on them are sorted.
template <IndexOrder O>
void sort_recs(Scratch<SortRec>& recs, RecOrder<O> by) {
  const auto first_two_less = [](const SortRec& x, const SortRec& y) {
    return x.k[0] != y.k[0] ? x.k[0] < y.k[0] : x.k[1] < y.k[1];
  };
  if (!std::is_sorted(recs.begin(), recs.end(), first_two_less)) {
    std::sort(recs.begin(), recs.end(), by);
    return;
  }
  for (std::size_t i = 0; i < recs.size();) {
    std::size_t j = i + 1;
    while (j < recs.size() && recs[j].k[0] == recs[i].k[0] && recs[j].k[1] == recs[i].k[1]) ++j;
    if (j - i > 1) std::sort(recs.begin() + static_cast<std::ptrdiff_t>(i), recs.begin() + static_cast<std::ptrdiff_t>(j), by);
    i = j;
  }
}

// Which datoms of the log a view's entries are chosen from, and which of the
// last datoms of their keys it files. In history every assertion and
// retraction has its own key (a repeated identical datom files once); in the
// current state an assertion files that datom and a retraction leaves the
// key out.
class ViewRule {
 public:
  ViewRule(const core::Schema& schema, IndexFilter filter)
      : schema_(schema), filter_(filter), history_(filter.kind == IndexFilter::Kind::History) {}

  bool history() const noexcept { return history_; }

  // Whether `d` takes part in deciding its key.
  bool considers(const Datom& d) {
    if (history_) return !no_history(d.a().value());
    return filter_.kind != IndexFilter::Kind::AsOf || d.tx().t() <= filter_.t;
  }

  // Whether the view files `d`, the last datom of its key in log order.
  bool files(const Datom* d) const {
    if (history_) return true;
    if (!d->added()) return false;
    return filter_.kind != IndexFilter::Kind::Since || d->tx().t() > filter_.t;
  }

  SortRec rec(const Datom& d, std::uint64_t seq) const {
    const ValueSummary sv = value_summary(d.v());
    return SortRec{{d.e().value(), d.a().value(), sv.word, history_ ? d.suffix() : 0}, &d, seq, sv.exact ? 1u : 0u};
  }

 private:
  // Logs hold long runs of one attribute: the schema is asked once per run.
  bool no_history(std::uint64_t a) {
    if (a != last_a_ || !looked_up_) {
      const core::Attribute* attr = schema_.get(core::EntityId(a));
      last_no_history_ = attr && attr->no_history;
      last_a_ = a;
      looked_up_ = true;
    }
    return last_no_history_;
  }

  const core::Schema& schema_;
  IndexFilter filter_;
  bool history_;
  bool looked_up_ = false;
  std::uint64_t last_a_ = 0;
  bool last_no_history_ = false;
};

// Entries filed one at a time: the append stays inline in the loops that
// file, and a block full of entries grows by doubling.
class EntrySink {
 public:
  EntrySink() = default;
  explicit EntrySink(std::size_t capacity) : v_(capacity) {}

  void push(const Datom* d) {
    if (n_ == v_.size()) [[unlikely]] grow();
    v_[n_++] = d;
  }
  std::size_t size() const noexcept { return n_; }
  std::span<const Datom* const> entries() const noexcept { return {v_.data(), n_}; }
  DatomPtrs take() && {
    v_.resize(n_);
    return std::move(v_);
  }

 private:
  [[gnu::noinline]] void grow() { v_.resize(std::max<std::size_t>(1024, 2 * v_.size())); }

  DatomPtrs v_;
  std::size_t n_ = 0;
};

// Appends the filed datoms of records sorted by key and log position: the
// last record of each key decides it.
void file_last_of_keys(std::span<const SortRec> recs, const RecOrder<IndexOrder::Eavt>& order, const ViewRule& rule,
                       EntrySink& out) {
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const bool last_of_key = i + 1 == recs.size() || order.key(recs[i + 1], recs[i]) != 0;
    if (last_of_key && rule.files(recs[i].d)) out.push(recs[i].d);
  }
}

// Below this many datoms a second thread costs more than it saves; a large
// build gives each thread about this many at least, on at most kMostPieces.
constexpr std::size_t kParallelBuildMin = 1 << 16;
constexpr std::size_t kMostPieces = 4;

std::size_t pieces_for(std::size_t n) {
  return std::clamp<std::size_t>(n / kParallelBuildMin, 1, kMostPieces);
}

// The datoms of one (e, a) in log order.
struct Pending {
  const Datom* d;
  std::uint64_t seq;
};
using Run = std::vector<Pending>;

// Files the datoms of one (e, a): sorted by value (and history suffix) and
// log position, the last datom of each key decides it.
class RunFiler {
 public:
  explicit RunFiler(const ViewRule& rule) : rule_(rule), order_{2, {rule.history()}} {}
  ViewRule& rule() noexcept { return rule_; }

  void file(const Run& run, EntrySink& out) {
    if (run.size() == 1) {
      if (rule_.files(run[0].d)) out.push(run[0].d);
      return;
    }
    recs_.clear();
    bool all_exact = true;
    for (const Pending& p : run) {
      recs_.push_back(rule_.rec(*p.d, p.seq));
      all_exact = all_exact && recs_.back().exact;
    }
    if (all_exact && recs_.size() <= kFewValues) {
      file_few_exact(out);
      return;
    }
    std::sort(recs_.begin(), recs_.end(), order_);
    file_last_of_keys(recs_, order_, rule_, out);
  }

 private:
  // The values of one entity's attribute are mostly few (a handful of
  // references, say) and summarised exactly: then, e and a being the same,
  // the value word and the history suffix decide alone, as they do in
  // RecOrder, and an insertion sort on them is all it takes.
  static constexpr std::size_t kFewValues = 32;

  void file_few_exact(EntrySink& out) {
    const auto before = [](const SortRec& x, const SortRec& y) {
      if (x.k[2] != y.k[2]) return x.k[2] < y.k[2];
      if (x.k[3] != y.k[3]) return x.k[3] < y.k[3];
      return x.seq < y.seq;
    };
    for (std::size_t i = 1; i < recs_.size(); ++i) {
      const SortRec x = recs_[i];
      std::size_t j = i;
      for (; j > 0 && before(x, recs_[j - 1]); --j) recs_[j] = recs_[j - 1];
      recs_[j] = x;
    }
    for (std::size_t i = 0; i < recs_.size(); ++i) {
      const bool last_of_key =
          i + 1 == recs_.size() || recs_[i + 1].k[2] != recs_[i].k[2] || recs_[i + 1].k[3] != recs_[i].k[3];
      if (last_of_key && rule_.files(recs_[i].d)) out.push(recs_[i].d);
    }
  }

  ViewRule rule_;
  RecOrder<IndexOrder::Eavt> order_;
  std::vector<SortRec> recs_;
};

bool same_ea(const Datom* x, const Datom* y) { return x->e() == y->e() && x->a() == y->a(); }
bool ea_before(const Datom* x, const Datom* y) {
  return x->e() != y->e() ? x->e() < y->e() : x->a() < y->a();
}

// One entity-id partition's datoms within a piece of the log, while they
// arrive in ascending (e, a) order. Ids within a partition are handed out in
// ascending order, and a log grows mostly by new entities, so that usually
// holds for the whole log: then only the datoms of one (e, a) are sorted
// among themselves, a handful at a time, and no value is summarised for an
// (e, a) of one datom. The first and the last (e, a) of the piece stay
// unfiled, as they may continue in the pieces before and after.
class PartitionPiece {
 public:
  // The entries of a large piece are taken from mapped blocks from the
  // start, not from this thread's allocator arena, which would keep the
  // pages once they are freed.
  PartitionPiece(std::uint64_t partition, bool large)
      : partition_(partition), middle_(large ? ScratchAllocator<const Datom*>::kMappedFrom / sizeof(const Datom*) : 0) {}

  std::uint64_t partition() const noexcept { return partition_; }

  // False when `d` comes before the last (e, a): the partition is not in order.
  bool add(const Datom& d, std::uint64_t seq, RunFiler& filer) {
    if (!open_.empty() && !same_ea(&d, open_.back().d)) {
      if (ea_before(&d, open_.back().d)) return false;
      close(filer);
    }
    open_.push_back({&d, seq});
    return true;
  }

  // Ends the piece: its open (e, a) becomes its last one.
  void end() {
    if (head_taken_) tail_ = std::move(open_);
    else head_ = std::move(open_);
  }

  // The piece's first (e, a), the entries filed after it, and its last
  // (e, a); the last is empty when the piece holds one (e, a) only.
  Run& head() noexcept { return head_; }
  std::span<const Datom* const> middle() const noexcept { return middle_.entries(); }
  Run& tail() noexcept { return tail_; }

 private:
  void close(RunFiler& filer) {
    if (head_taken_) {
      filer.file(open_, middle_);
    } else {
      head_ = std::move(open_);
      head_taken_ = true;
    }
    open_.clear();
  }

  std::uint64_t partition_;
  bool head_taken_ = false;
  Run head_, open_, tail_;
  EntrySink middle_;
};

// Calls f(d, position) for datoms [from, to) of the log, in order. A chunk's
// datoms are contiguous.
template <class F>
void for_each_in(const DatomLog& log, std::size_t from, std::size_t to, F&& f) {
  for (std::size_t i = from; i < to;) {
    const Datom* chunk = &log[i];
    const std::size_t n = std::min(DatomChunk::kCapacity - i % DatomChunk::kCapacity, to - i);
    for (std::size_t j = 0; j < n; ++j) f(chunk[j], i + j);
    i += n;
  }
}

// Piece k of n of a log of `size` datoms; pieces start at chunk boundaries.
std::pair<std::size_t, std::size_t> piece_of_log(std::size_t size, std::size_t k, std::size_t n) {
  const std::size_t chunks = (size + DatomChunk::kCapacity - 1) / DatomChunk::kCapacity;
  return {std::min(size, chunks * k / n * DatomChunk::kCapacity),
          std::min(size, chunks * (k + 1) / n * DatomChunk::kCapacity)};
}

// The partitions met in datoms [from, to) of the log, or nothing when one of
// them is out of order there.
std::optional<std::vector<PartitionPiece>> scan_piece(const DatomLog& log, std::size_t from, std::size_t to,
                                                      RunFiler& filer) {
  std::vector<PartitionPiece> parts;
  std::size_t at = 0;  // the partition of the last datom
  bool in_order = true;
  for_each_in(log, from, to, [&](const Datom& d, std::size_t pos) {
    if (!in_order || !filer.rule().considers(d)) return;
    const std::uint64_t p = d.e().partition();
    if (parts.empty() || parts[at].partition() != p) {
      at = 0;
      while (at < parts.size() && parts[at].partition() != p) ++at;
      if (at == parts.size()) parts.emplace_back(p, to - from >= kParallelBuildMin);
    }
    in_order = parts[at].add(d, pos, filer);
  });
  if (!in_order) return std::nullopt;
  for (PartitionPiece& part : parts) part.end();
  return parts;
}

// The eavt entries of the view when every partition's datoms arrive in
// ascending (e, a) order, or nothing. Large logs are scanned in pieces on
// several threads; the pieces are then joined partition by partition, an
// (e, a) that crosses from one piece into the next filed once, whole.
// Partitions are the top bits of the entity id, so the entries are the
// partitions' entries in partition order.
std::optional<DatomPtrs> eavt_entries_in_order(const DatomLog& log, const ViewRule& rule) {
  const std::size_t n = pieces_for(log.size());
  std::vector<std::optional<std::vector<PartitionPiece>>> pieces(n);
  run_pieces(n, [&](std::size_t k) {
    RunFiler filer(rule);
    const auto [from, to] = piece_of_log(log.size(), k, n);
    pieces[k] = scan_piece(log, from, to, filer);
  });
  std::vector<std::uint64_t> partitions;
  std::size_t most = 0;
  for (auto& piece : pieces) {
    if (!piece) return std::nullopt;
    for (PartitionPiece& part : *piece) {
      partitions.push_back(part.partition());
      most += part.head().size() + part.middle().size() + part.tail().size();
    }
  }
  std::sort(partitions.begin(), partitions.end());
  partitions.erase(std::unique(partitions.begin(), partitions.end()), partitions.end());

  RunFiler filer(rule);
  EntrySink out(most);
  for (const std::uint64_t p : partitions) {
    Run open;  // the last (e, a) so far, which the next piece may continue
    const auto meet = [&](Run& run) {
      if (run.empty()) return true;
      if (!open.empty() && same_ea(open.front().d, run.front().d)) {
        open.insert(open.end(), run.begin(), run.end());
        return true;
      }
      if (!open.empty() && ea_before(run.front().d, open.front().d)) return false;
      if (!open.empty()) filer.file(open, out);
      open = std::move(run);
      return true;
    };
    for (auto& piece : pieces) {
      for (PartitionPiece& part : *piece) {
        if (part.partition() != p) continue;
        if (!meet(part.head())) return std::nullopt;
        if (!part.middle().empty()) {
          if (!open.empty()) filer.file(open, out);
          open.clear();
          for (const Datom* d : part.middle()) out.push(d);
        }
        if (!meet(part.tail())) return std::nullopt;
      }
    }
    if (!open.empty()) filer.file(open, out);
  }
  return std::move(out).take();
}

// The eavt entries of the view, in eavt order.
DatomPtrs eavt_entries(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  ViewRule rule(schema, filter);
  if (std::optional<DatomPtrs> in_order = eavt_entries_in_order(log, rule)) return std::move(*in_order);
  const RecOrder<IndexOrder::Eavt> order{2, {rule.history()}};

  // Sort records of each piece of the log, sorted on a thread of their own
  // for a large log, then merged; the records' order is total (log positions
  // differ), so the merge gives what one sort of them all would.
  const std::size_t n = pieces_for(log.size());
  std::vector<Scratch<SortRec>> pieces(n);
  run_pieces(n, [&](std::size_t k) {
    ViewRule piece_rule = rule;
    const auto [from, to] = piece_of_log(log.size(), k, n);
    Scratch<SortRec>& recs = pieces[k];
    recs.reserve(to - from);
    for_each_in(log, from, to, [&](const Datom& d, std::size_t at) {
      if (piece_rule.considers(d)) recs.push_back(piece_rule.rec(d, at));
    });
    sort_recs(recs, order);
  });
  std::size_t total = 0;
  for (const Scratch<SortRec>& recs : pieces) total += recs.size();
  EntrySink out(total);
  if (n == 1) {
    file_last_of_keys(pieces[0], order, rule, out);
    return std::move(out).take();
  }
  std::vector<std::size_t> at(n);
  const SortRec* last = nullptr;
  for (std::size_t left = total; left > 0; --left) {
    std::size_t best = n;
    for (std::size_t k = 0; k < n; ++k)
      if (at[k] < pieces[k].size() && (best == n || order(pieces[k][at[k]], pieces[best][at[best]]))) best = k;
    const SortRec& r = pieces[best][at[best]++];
    if (last && order.key(r, *last) != 0 && rule.files(last->d)) out.push(last->d);
    last = &r;
  }
  if (last && rule.files(last->d)) out.push(last->d);
  return std::move(out).take();
}

// The attribute groups of a view: aevt holds the eavt entries split by
// attribute, stably, which keeps (e, v[, suffix]) order inside each
// attribute, which is aevt order; each group is one attribute's run of it,
// in attribute order.
struct AttributeGroup {
  std::uint64_t a;
  std::span<const Datom* const> datoms;
};
struct ByAttribute {
  DatomPtrs aevt;
  std::vector<AttributeGroup> groups;
};

// Numbers the distinct attributes in order of first sight. A log has few
// attributes and meets them in short cycles (one entity's attributes after
// another's), so a small direct-mapped table answers nearly every look-up.
class AttributeSlots {
 public:
  std::uint32_t slot(std::uint64_t a) {
    Cached& c = cache_[(a * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits)];
    if (c.filled && c.a == a) return c.slot;
    auto [it, fresh] = slots_.try_emplace(a, static_cast<std::uint32_t>(ids_.size()));
    if (fresh) ids_.push_back(a);
    c = {a, it->second, true};
    return it->second;
  }
  const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }

 private:
  static constexpr int kCacheBits = 6;
  struct Cached {
    std::uint64_t a = 0;
    std::uint32_t slot = 0;
    bool filled = false;
  };
  Cached cache_[1 << kCacheBits];
  std::unordered_map<std::uint64_t, std::uint32_t> slots_;
  std::vector<std::uint64_t> ids_;
};

// A counting split, in pieces on several threads for a large view: one
// pass numbers each entry's attribute and counts them per piece, a second
// places every entry at its attribute's next position, each piece's entries
// of an attribute after those of the pieces before.
ByAttribute by_attribute(const DatomPtrs& eavt) {
  const std::size_t n = pieces_for(eavt.size());
  const auto bounds = [&](std::size_t k) { return std::pair{eavt.size() * k / n, eavt.size() * (k + 1) / n}; };
  struct Piece {
    AttributeSlots slots;
    std::vector<std::size_t> count;  // per slot
    std::vector<std::size_t> next;   // per slot: where its next entry goes
  };
  std::vector<Piece> pieces(n);
  Scratch<std::uint32_t> slot_of(eavt.size());
  run_pieces(n, [&](std::size_t k) {
    Piece& piece = pieces[k];
    for (auto [i, to] = bounds(k); i < to; ++i) {
      const std::uint32_t s = piece.slots.slot(eavt[i]->a().value());
      if (s == piece.count.size()) piece.count.push_back(0);
      ++piece.count[s];
      slot_of[i] = s;
    }
  });

  std::vector<std::uint64_t> ids;
  for (const Piece& piece : pieces) ids.insert(ids.end(), piece.slots.ids().begin(), piece.slots.ids().end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto rank = [&](std::uint64_t a) {
    return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), a) - ids.begin());
  };
  std::vector<std::size_t> total(ids.size());
  for (const Piece& piece : pieces)
    for (std::size_t s = 0; s < piece.count.size(); ++s) total[rank(piece.slots.ids()[s])] += piece.count[s];

  ByAttribute out;
  out.aevt.resize(eavt.size());
  std::vector<std::size_t> next(ids.size());
  for (std::size_t r = 0, at = 0; r < ids.size(); at += total[r], ++r) {
    next[r] = at;
    out.groups.push_back({ids[r], std::span<const Datom* const>(out.aevt.data() + at, total[r])});
  }
  for (Piece& piece : pieces) {
    for (std::size_t s = 0; s < piece.count.size(); ++s) {
      const std::size_t r = rank(piece.slots.ids()[s]);
      piece.next.push_back(next[r]);
      next[r] += piece.count[s];
    }
  }
  run_pieces(n, [&](std::size_t k) {
    std::vector<std::size_t>& at = pieces[k].next;
    for (auto [i, to] = bounds(k); i < to; ++i) out.aevt[at[slot_of[i]]++] = eavt[i];
  });
  return out;
}

// A sort key beside its datom.
struct KeyedDatom {
  std::uint64_t key;
  const Datom* d;
};

// A value summary beside its datom, and whether it is exact.
struct SummarisedDatom {
  std::uint64_t key;
  const Datom* d;
  bool exact;
};

// Sorts items by their `key`, keeping the input order among equal keys: a
// least significant digit radix sort on bytes, skipping every byte position
// at which all keys agree (entity ids and small values vary in few bytes).
template <class Item>
void stable_sort_by_key(Scratch<Item>& items) {
  if (items.size() < 2) return;
  std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
  for (const Item& x : items) {
    all_or |= x.key;
    all_and &= x.key;
  }
  const std::uint64_t varying = all_or ^ all_and;
  Scratch<Item> other(items.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    std::size_t count[257] = {};
    for (const Item& x : items) ++count[((x.key >> shift) & 0xff) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (const Item& x : items) other[count[(x.key >> shift) & 0xff]++] = x;
    items.swap(other);
  }
}

// avet from the attribute groups: inside a group the datoms are in (e, v[,
// suffix]) order, so a stable sort of each covered group by value leaves
// equal values in (e[, suffix]) order, which is avet order. Value summaries
// sort first; runs whose summaries tie without being exact are then sorted
// by the datoms themselves. A run of exact summaries is one value, and
// only the others are read again (after the sort, from scattered datoms).
DatomPtrs avet_entries(std::span<const AttributeGroup> groups, const core::Schema& schema, bool history) {
  const DatomOrder<IndexOrder::Avet> order{history};
  std::vector<std::span<const Datom* const>> covered;
  std::size_t total = 0;
  for (const auto& [a, group] : groups) {
    if (!avet_covered(schema, core::EntityId(a))) continue;
    covered.push_back(group);
    total += group.size();
  }
  DatomPtrs out(total);
  std::size_t filed = 0;
  Scratch<SummarisedDatom> items;
  for (const std::span<const Datom* const> group : covered) {
    items.resize(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      const ValueSummary sv = value_summary(group[i]->v());
      items[i] = {sv.word, group[i], sv.exact};
    }
    stable_sort_by_key(items);
    for (std::size_t i = 0; i < items.size();) {
      std::size_t j = i + 1;
      bool all_exact = items[i].exact;
      for (; j < items.size() && items[j].key == items[i].key; ++j) all_exact = all_exact && items[j].exact;
      // Texts repeat: a run of one value is already in (e[, suffix]) order.
      const auto first = items.begin() + static_cast<std::ptrdiff_t>(i);
      const auto last = items.begin() + static_cast<std::ptrdiff_t>(j);
      const bool one_value = all_exact || std::all_of(first + 1, last, [&](const SummarisedDatom& x) {
        return compare_values(x.d->v(), first->d->v()) == 0;
      });
      if (!one_value)
        std::sort(first, last, [&](const SummarisedDatom& x, const SummarisedDatom& y) { return order(x.d, y.d) < 0; });
      i = j;
    }
    for (const SummarisedDatom& x : items) out[filed++] = x.d;
  }
  return out;
}

// vaet from eavt order: the references taken in (e, a, v[, suffix]) order
// and sorted stably by attribute are in aevt order, and a stable sort of
// those by the referenced id gives (v, a, e[, suffix]) order. Every vaet
// value is a Ref, so the id decides alone. Taken in eavt order, the datoms
// are read in about the order of the log.
DatomPtrs vaet_entries(const DatomPtrs& eavt) {
  Scratch<KeyedDatom> items(eavt.size());
  std::size_t refs = 0;
  for (const Datom* d : eavt)
    if (d->v().kind() == core::Value::Kind::Ref) items[refs++] = {d->a().value(), d};
  items.resize(refs);
  stable_sort_by_key(items);  // nothing to do when one attribute holds every reference
  for (KeyedDatom& x : items) x.key = x.d->v().as_ref().value();
  stable_sort_by_key(items);
  DatomPtrs out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i].d;
  return out;
}

}  // namespace

Indexes Indexes::build(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  Indexes ix;
  ix.log = log;
  ix.history = filter.kind == IndexFilter::Kind::History;
  const bool h = ix.history;

  // The entries are read by several threads below; loading them moves
  // pointers, which copies them.
  DatomPtrs eavt = eavt_entries(log, schema, filter);

  // vaet is sorted on a thread of its own while this one splits eavt by
  // attribute, and avet on another while this one loads eavt and aevt: they
  // share nothing but read-only entries, and a large first build is the one
  // moment a reader waits on. Every tree node is allocated here, so that the
  // nodes, which stay, do not end up in a helper's allocator arena among the
  // holes its temporaries leave.
  const bool apart = eavt.size() >= kParallelBuildMin;
  DatomPtrs vaet, avet;
  SideTask sort_vaet(apart, [&] { vaet = vaet_entries(eavt); });
  ByAttribute by_a = by_attribute(eavt);
  SideTask sort_avet(apart, [&] { avet = avet_entries(by_a.groups, schema, h); });

  ix.eavt = IndexTree<IndexOrder::Eavt>::from_sorted(std::span(eavt), DatomOrder<IndexOrder::Eavt>{h});
  ix.aevt = IndexTree<IndexOrder::Aevt>::from_sorted(std::span(by_a.aevt), DatomOrder<IndexOrder::Aevt>{h});
  sort_avet.wait();
  ix.avet = IndexTree<IndexOrder::Avet>::from_sorted(std::span(avet), DatomOrder<IndexOrder::Avet>{h});
  sort_vaet.wait();
  ix.vaet = IndexTree<IndexOrder::Vaet>::from_sorted(std::span(vaet), DatomOrder<IndexOrder::Vaet>{h});
  return ix;
}


namespace {

// Carries statistics through the changes Indexes::apply makes, one datom at
// a time, by asking the maps being updated whether other datoms share the
// changed datom's entity, (a, e) and (a, v). Each question is one seek.
template <class Eavt, class Aevt, class Avet, class Vaet>
class StatsTally {
 public:
  StatsTally(ViewStats& stats, const core::Schema& schema, const Eavt& eavt, const Aevt& aevt, const Avet& avet,
             const Vaet& vaet)
      : s_(stats.planner),
        schema_(schema),
        values_(stats.uncovered_values->transient()),
        out_(stats),
        eavt_(eavt),
        aevt_(aevt),
        avet_(avet),
        vaet_(vaet) {}
  StatsTally(const StatsTally&) = delete;
  StatsTally& operator=(const StatsTally&) = delete;
  ~StatsTally() { out_.uncovered_values = std::move(values_).persistent(); }

  // `d` has just entered the maps under a key that was not there.
  void entered(const Datom* d, bool covered) {
    ++s_.total_datoms;
    auto [it, fresh] = s_.per_attr.try_emplace(d->a());
    if (fresh) it->second.protected_ = schema_.is_protected(d->a());
    AttrStats& st = it->second;
    ++st.count;
    // A transaction files runs of datoms of one entity (and of one
    // attribute of it): after the first has entered, the entity (and the
    // pair) are known to be held, until some datom leaves.
    const std::uint64_t e = d->e().value(), a = d->a().value();
    if (held_e_ != e && !others_of_entity(d)) ++s_.entity_count;
    if ((held_e_ != e || held_a_ != a) && !others_of_attr_entity(d)) ++st.distinct_entities;
    held_e_ = e;
    held_a_ = a;
    if (count_value(d, covered, +1) == 1) ++st.distinct_values;
  }

  // `d`'s key has just left the maps.
  void left(const Datom* d, bool covered) {
    held_e_.reset();
    held_a_.reset();
    --s_.total_datoms;
    const auto it = s_.per_attr.find(d->a());
    assert(it != s_.per_attr.end() && it->second.count > 0);  // it counted the datom when it entered
    AttrStats& st = it->second;
    if (!others_of_entity(d)) --s_.entity_count;
    if (!others_of_attr_entity(d)) --st.distinct_entities;
    if (count_value(d, covered, -1) == 0) --st.distinct_values;
    if (--st.count == 0) s_.per_attr.erase(it);
  }

 private:
  // The first entry of a sorted range that is not `d` itself (an entered
  // datom is the stored pointer; a left one is no longer stored).
  template <class Tree, class Pred>
  static const Datom* first_other(const Tree& tree, const Datom* d, Pred at_or_after) {
    auto it = tree.find_first(at_or_after);
    if (it != tree.end() && *it == d) ++it;
    return it == tree.end() ? nullptr : *it;
  }

  bool others_of_entity(const Datom* d) const {
    const std::uint64_t e = d->e().value();
    const Datom* x = first_other(eavt_, d, [e](const Datom* y) { return y->e().value() >= e; });
    return x && x->e().value() == e;
  }

  bool others_of_attr_entity(const Datom* d) const {
    const std::uint64_t a = d->a().value(), e = d->e().value();
    const Datom* x = first_other(aevt_, d, [a, e](const Datom* y) {
      return y->a().value() != a ? y->a().value() > a : y->e().value() >= e;
    });
    return x && x->a().value() == a && x->e().value() == e;
  }

  // The number of current datoms holding (a, v) after the change, as far as
  // it matters: 0, 1, or more (reported as 2) for values an index files.
  std::uint64_t count_value(const Datom* d, bool covered, int delta) {
    const std::uint64_t a = d->a().value();
    const Value& v = d->v();
    const int self = delta > 0 ? 1 : 0;
    if (covered) {
      const Datom* x = first_other(avet_, d, [a, &v](const Datom* y) {
        return y->a().value() != a ? y->a().value() > a : compare_values(y->v(), v) >= 0;
      });
      return self + (x && x->a().value() == a && compare_values(x->v(), v) == 0 ? 1 : 0);
    }
    if (v.kind() == Value::Kind::Ref) {
      const Datom* x = first_other(vaet_, d, [a, &v](const Datom* y) {
        const int c = compare_values(y->v(), v);
        return c != 0 ? c > 0 : y->a().value() >= a;
      });
      return self + (x && x->a().value() == a && compare_values(x->v(), v) == 0 ? 1 : 0);
    }
    AttrValue key{d->a(), v};
    const std::uint64_t* held = values_.find(key);
    const std::uint64_t before = held ? *held : 0;
    assert(delta > 0 || before > 0);
    const std::uint64_t n = delta > 0 ? before + 1 : (before > 0 ? before - 1 : 0);
    if (n == 0) values_.erase(key);
    else values_.insert_or_assign(std::move(key), n);
    return n;
  }

  PlannerStats& s_;
  // The entity (and attribute) of the last datom that entered, while no
  // datom has left since: that datom still holds them.
  std::optional<std::uint64_t> held_e_;
  std::optional<std::uint64_t> held_a_;
  const core::Schema& schema_;
  pds::TransientSortedMap<AttrValue, std::uint64_t, AttrValueOrder, pds::kDefaultNodeWidth> values_;
  ViewStats& out_;
  const Eavt& eavt_;
  const Aevt& aevt_;
  const Avet& avet_;
  const Vaet& vaet_;
};

}  // namespace

Indexes Indexes::apply(const Indexes& base, const DatomLog& log, std::span<const Datom* const> added,
                       const core::Schema& schema, ViewStats* stats) {
  auto eavt = base.eavt.transient();
  auto aevt = base.aevt.transient();
  auto avet = base.avet.transient();
  auto vaet = base.vaet.transient();
  std::optional<StatsTally<decltype(eavt), decltype(aevt), decltype(avet), decltype(vaet)>> tally;
  if (stats) tally.emplace(*stats, schema, eavt, aevt, avet, vaet);
  std::optional<core::EntityId> last_a;  // transactions repeat attributes: look each up once per run
  bool covered = false;
  for (const Datom* d : added) {
    if (last_a != d->a()) {
      last_a = d->a();
      covered = avet_covered(schema, d->a());
    }
    const bool ref = d->v().kind() == core::Value::Kind::Ref;
    if (d->added()) {
      const bool entered = eavt.insert(d);
      aevt.insert(d);
      if (covered) avet.insert(d);
      if (ref) vaet.insert(d);
      if (tally && entered) tally->entered(d, covered);
    } else {
      const bool left = eavt.erase(d);
      aevt.erase(d);
      if (covered) avet.erase(d);
      if (ref) vaet.erase(d);
      if (tally && left) tally->left(d, covered);
    }
  }
  tally.reset();
  Indexes ix;
  ix.log = log;
  ix.history = false;
  ix.eavt = std::move(eavt).persistent();
  ix.aevt = std::move(aevt).persistent();
  ix.avet = std::move(avet).persistent();
  ix.vaet = std::move(vaet).persistent();
  return ix;
}

}  // namespace zetrel::db
