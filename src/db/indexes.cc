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
#include "pds/detail/huge_map.h"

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
    return pds::detail::map_huge_aligned(size, kHuge);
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

// Of changes in eavt order with the changes to one key in transaction
// order, keeps the last to each key: an assertion replaces an equal key and
// a retraction removes it.
void drop_superseded(std::vector<const Datom*>& net) {
  const DatomOrder<IndexOrder::Eavt> cmp{false};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (i + 1 < net.size() && cmp(net[i], net[i + 1]) == 0) continue;  // a later change to the key wins
    net[kept++] = net[i];
  }
  net.resize(kept);
}

// net_changes of a transaction whose datoms come in (e, a) order already,
// as transactions that assert whole entities do, with only the values of a
// cardinality-many attribute out of order: each run of one (e, a) is put in
// order by itself (stably, so that of equal keys the last in transaction
// order is the one kept). False when the (e, a) order does not hold or a
// run is too long to be put in order by insertion; `net` then still holds
// the changes to each key in transaction order, as the general sort needs.
bool net_of_grouped(std::vector<const Datom*>& net) {
  const DatomOrder<IndexOrder::Eavt> cmp{false};
  const auto ea_less = [](const Datom* x, const Datom* y) {
    return x->e() != y->e() ? x->e().value() < y->e().value() : x->a().value() < y->a().value();
  };
  const auto less = [&](const Datom* x, const Datom* y) { return cmp(x, y) < 0; };
  for (std::size_t i = 1; i < net.size(); ++i)
    if (ea_less(net[i], net[i - 1])) return false;
  constexpr std::size_t kShortRun = 32;  // runs up to this long are put in order by insertion
  for (std::size_t i = 0; i < net.size();) {
    std::size_t j = i + 1;
    bool sorted = true;
    for (; j < net.size() && same_ea(net[i], net[j]); ++j) sorted = sorted && cmp(net[j - 1], net[j]) < 0;
    if (!sorted && j - i > kShortRun) return false;
    if (!sorted) {
      for (std::size_t k = i + 1; k < j; ++k) {
        const Datom* d = net[k];
        std::size_t at = k;
        for (; at > i && less(d, net[at - 1]); --at) net[at] = net[at - 1];
        net[at] = d;
      }
    }
    i = j;
  }
  drop_superseded(net);
  return true;
}

// The datoms of a transaction that decide the result, in eavt order: of
// several changes to one key (e, a, v), the last in transaction order,
// since an assertion replaces an equal key and a retraction removes it.
std::vector<const Datom*> net_changes(std::span<const Datom* const> added) {
  const DatomOrder<IndexOrder::Eavt> cmp{false};
  std::vector<const Datom*> net(added.begin(), added.end());
  const auto strictly_ascending = [&] {
    for (std::size_t i = 1; i < net.size(); ++i)
      if (cmp(net[i - 1], net[i]) >= 0) return false;
    return true;
  };
  if (strictly_ascending()) return net;  // transactions of new entities usually are
  if (net_of_grouped(net)) return net;
  struct Placed {
    IndexHint hint;
    const Datom* d;
    std::size_t at;  // position in the transaction
  };
  std::vector<Placed> placed;
  placed.reserve(net.size());
  for (std::size_t i = 0; i < net.size(); ++i) placed.push_back({index_hint<IndexOrder::Eavt>(net[i]), net[i], i});
  std::sort(placed.begin(), placed.end(), [&](const Placed& x, const Placed& y) {
    int c = compare_index_hints<IndexOrder::Eavt>(x.hint, y.hint);
    if (c == 0) c = cmp(x.d, y.d);
    return c != 0 ? c < 0 : x.at < y.at;
  });
  for (std::size_t i = 0; i < placed.size(); ++i) net[i] = placed[i].d;
  drop_superseded(net);
  return net;
}

// Sorts datoms with distinct keys into index order O, comparing their two
// leading words first, so that most comparisons read no datom.
template <IndexOrder O>
void sort_in(std::vector<const Datom*>& v) {
  const DatomOrder<O> cmp{false};
  const auto less = [&](const Datom* x, const Datom* y) { return cmp(x, y) < 0; };
  if (std::is_sorted(v.begin(), v.end(), less)) return;
  if constexpr (O == IndexOrder::Vaet) {
    // vaet's leading word, the referenced id's summary, decides nearly every
    // comparison: many references go into its order by the radix sort of the
    // first build, and runs of one word are then ordered by key.
    constexpr std::size_t kRadixFrom = 64;
    if (v.size() >= kRadixFrom) {
      Scratch<KeyedDatom> items(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) items[i] = {index_hint<O>(v[i]).w0, v[i]};
      stable_sort_by_key(items);
      const auto by_key = [&](const KeyedDatom& x, const KeyedDatom& y) { return cmp(x.d, y.d) < 0; };
      for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i + 1;
        while (j < items.size() && items[j].key == items[i].key) ++j;
        if (j - i > 1)
          std::sort(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(j), by_key);
        i = j;
      }
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = items[i].d;
      return;
    }
  }
  struct Keyed {
    IndexHint hint;
    const Datom* d;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(v.size());
  for (const Datom* d : v) keyed.push_back({index_hint<O>(d), d});
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
    const int c = compare_index_hints<O>(x.hint, y.hint);
    return c != 0 ? c < 0 : cmp(x.d, y.d) < 0;
  });
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].d;
}

using Landing = IndexTree<IndexOrder::Eavt>::Landing;  // the same for every order

// Datoms with distinct keys in eavt order, put into aevt order: grouped by
// attribute, each group keeps the eavt order, which within one attribute is
// the (e, v) order. Transactions use few attributes; with many, a sort.
std::vector<const Datom*> aevt_from_eavt(const std::vector<const Datom*>& eavt_sorted) {
  constexpr std::size_t kFewAttrs = 32;
  std::vector<std::pair<std::uint64_t, std::size_t>> attrs;  // attribute, datoms (then first slot)
  for (const Datom* d : eavt_sorted) {
    const std::uint64_t a = d->a().value();
    auto it = std::find_if(attrs.begin(), attrs.end(), [a](const auto& x) { return x.first == a; });
    if (it != attrs.end()) {
      ++it->second;
    } else if (attrs.size() < kFewAttrs) {
      attrs.emplace_back(a, 1);
    } else {
      std::vector<const Datom*> out = eavt_sorted;
      sort_in<IndexOrder::Aevt>(out);
      return out;
    }
  }
  std::sort(attrs.begin(), attrs.end());
  std::size_t slot = 0;
  for (auto& [a, n] : attrs) slot += std::exchange(n, slot);
  std::vector<const Datom*> out(eavt_sorted.size());
  for (const Datom* d : eavt_sorted) {
    const std::uint64_t a = d->a().value();
    auto it = std::lower_bound(attrs.begin(), attrs.end(), a, [](const auto& x, std::uint64_t y) { return x.first < y; });
    out[it->second++] = d;
  }
  return out;
}

// A datom whose key entered the current state (it was absent before the
// transaction) or left it; an entered one with what it found in the map
// whose order the list follows.
struct Moved {
  const Datom* d;
  bool entered;
  const Landing* landing = nullptr;
};

// Whether the previous value's map held some datom that shares `same`'s
// leading components with a group of entered datoms, as far as their
// landings tell: the old neighbours of a new key are the nearest old keys,
// so one of them shares its leading components when any old key does.
enum class Held { Yes, No, Unknown };

template <class Same>
Held held_by_neighbours(std::span<const Moved> group, Same same) {
  Held out = Held::Unknown;
  for (const Moved& m : group) {
    if (!m.landing) continue;
    const Landing& l = *m.landing;
    if ((l.has_before && same(l.before)) || (l.has_after && same(l.after))) return Held::Yes;
    if (l.has_before && l.has_after) out = Held::No;
  }
  return out;
}

// Carries planner statistics across one transaction from its net changes:
// each entity, (a, e) and (a, v) that a change touches is held before the
// change when some datom that left held it, or else when the previous
// value's map has it; and after the change when some datom that entered
// holds it, or else when the new map has it. A group of changes asks each
// question once; the old neighbours of its new keys answer most of those
// about the previous value, the others take one seek.
class StatsCarry {
 public:
  StatsCarry(ViewStats& stats, const core::Schema& schema, const Indexes& before)
      : s_(stats.planner), schema_(schema), before_(before), out_(stats) {}

  // `moved` in eavt order; `after` holds the maps of the result.
  template <class Eavt, class Aevt>
  void entities(std::span<const Moved> moved, const Eavt& eavt_after, const Aevt& aevt_after) {
    for (std::size_t i = 0; i < moved.size();) {
      const std::uint64_t e = moved[i].d->e().value();
      std::size_t j = i;
      bool in = false, out = false;
      for (; j < moved.size() && moved[j].d->e().value() == e; ++j) (moved[j].entered ? in : out) = true;
      const std::span<const Moved> group = moved.subspan(i, j - i);
      const bool held_before =
          out || held(held_by_neighbours(group, [e](const Datom* y) { return y->e().value() == e; }),
                      [&] { return holds_entity(before_.eavt, e); });
      const bool held_after = in || holds_entity(eavt_after, e);
      s_.entity_count += static_cast<std::uint64_t>(held_after) - static_cast<std::uint64_t>(held_before);
      for (std::size_t p = i; p < j;) {
        const core::EntityId a = moved[p].d->a();
        std::uint64_t ins = 0, outs = 0;
        std::size_t q = p;
        for (; q < j && moved[q].d->a() == a; ++q) (moved[q].entered ? ins : outs) += 1;
        AttrStats& st = attr(a);
        st.count += ins - outs;
        s_.total_datoms += ins - outs;
        const auto same_pair = [a, e](const Datom* y) { return y->e().value() == e && y->a() == a; };
        const bool pair_before =
            outs > 0 || (held_before && held(held_by_neighbours(moved.subspan(p, q - p), same_pair),
                                             [&] { return holds_pair(before_.aevt, a.value(), e); }));
        const bool pair_after = ins > 0 || (held_after && holds_pair(aevt_after, a.value(), e));
        st.distinct_entities += static_cast<std::uint64_t>(pair_after) - static_cast<std::uint64_t>(pair_before);
        p = q;
      }
      i = j;
    }
  }

  // `moved` in the order of the map that files them: avet (a, v, e) for
  // covered attributes, vaet (v, a, e) for references.
  template <IndexOrder O, class Before, class After>
  void filed_values(std::span<const Moved> moved, const Before& before, const After& after) {
    for (std::size_t i = 0; i < moved.size();) {
      const Datom* d = moved[i].d;
      bool in = false, out = false;
      std::size_t j = i;
      for (; j < moved.size() && same_av(moved[j].d, d); ++j) (moved[j].entered ? in : out) = true;
      const bool held_before =
          out || held(held_by_neighbours(moved.subspan(i, j - i), [d](const Datom* y) { return same_av(y, d); }),
                      [&] { return holds_value<O>(before, d); });
      const bool held_after = in || holds_value<O>(after, d);
      attr(d->a()).distinct_values += static_cast<std::uint64_t>(held_after) - static_cast<std::uint64_t>(held_before);
      i = j;
    }
  }

  // Values no map files by (a, v): counted in uncovered_values, one
  // update for all the changes of a pair.
  void counted_values(std::vector<Moved> moved) {
    if (moved.empty()) return;
    std::sort(moved.begin(), moved.end(), [](const Moved& x, const Moved& y) {
      if (x.d->a() != y.d->a()) return x.d->a().value() < y.d->a().value();
      return compare_values(x.d->v(), y.d->v()) < 0;
    });
    auto values = out_.uncovered_values->transient();
    for (std::size_t i = 0; i < moved.size();) {
      std::int64_t delta = 0;
      std::size_t j = i;
      for (; j < moved.size() && same_av(moved[j].d, moved[i].d); ++j) delta += moved[j].entered ? 1 : -1;
      AttrValue key{moved[i].d->a(), moved[i].d->v()};
      std::uint64_t* held = values.find_for_update(key);
      const std::uint64_t before = held ? *held : 0;
      assert(static_cast<std::int64_t>(before) + delta >= 0);
      const std::uint64_t n = before + static_cast<std::uint64_t>(delta);
      AttrStats& st = attr(key.a);
      st.distinct_values += static_cast<std::uint64_t>(n > 0) - static_cast<std::uint64_t>(before > 0);
      if (n == 0) {
        if (before > 0) values.erase(key);
      } else if (held) {
        *held = n;
      } else {
        values.insert_or_assign(std::move(key), n);
      }
      i = j;
    }
    out_.uncovered_values = std::move(values).persistent();
  }

  // Attributes left without datoms leave the statistics.
  void finish() { std::erase_if(s_.per_attr, [](const auto& entry) { return entry.second.count == 0; }); }

 private:
  AttrStats& attr(core::EntityId a) {
    if (last_ != s_.per_attr.end() && last_->first == a) return last_->second;
    auto [it, fresh] = s_.per_attr.try_emplace(a);
    if (fresh) it->second.protected_ = schema_.is_protected(a);
    last_ = it;
    return it->second;
  }

  template <class Seek>
  static bool held(Held known, Seek seek) {
    return known == Held::Unknown ? seek() : known == Held::Yes;
  }

  static bool same_av(const Datom* x, const Datom* y) {
    return x->a() == y->a() && compare_values(x->v(), y->v()) == 0;
  }

  // Seek predicates by leading components. The overload taking a hint
  // answers from an inner separator's leading words (see IndexHint), so
  // that a descent reads a datom only when the words tie.
  struct EntityAtOrAfter {
    std::uint64_t e;
    bool operator()(const Datom* y) const { return y->e().value() >= e; }
    bool operator()(const IndexHint& h, const Datom*) const { return h.w0 >= e; }
  };
  struct PairAtOrAfter {
    std::uint64_t a, e;
    bool operator()(const Datom* y) const {
      return y->a().value() != a ? y->a().value() > a : y->e().value() >= e;
    }
    bool operator()(const IndexHint& h, const Datom*) const { return h.w0 != a ? h.w0 > a : h.w1 >= e; }
  };
  template <IndexOrder O>
  struct ValueAtOrAfter {
    std::uint64_t a;
    const Value& v;
    std::uint64_t summary;
    bool operator()(const Datom* y) const {
      if constexpr (O == IndexOrder::Avet) {
        return y->a().value() != a ? y->a().value() > a : compare_values(y->v(), v) >= 0;
      } else {
        const int c = compare_values(y->v(), v);
        return c != 0 ? c > 0 : y->a().value() >= a;
      }
    }
    bool operator()(const IndexHint& h, const Datom* y) const {
      if constexpr (O == IndexOrder::Avet) {
        if (h.w0 != a) return h.w0 > a;
        if (h.w1 != summary) return h.w1 > summary;
      } else {
        if (h.w0 != summary) return h.w0 > summary;
      }
      return (*this)(y);
    }
  };

  template <class Tree>
  static bool holds_entity(const Tree& eavt, std::uint64_t e) {
    const auto it = eavt.find_first(EntityAtOrAfter{e});
    return it != eavt.end() && (*it)->e().value() == e;
  }

  template <class Tree>
  static bool holds_pair(const Tree& aevt, std::uint64_t a, std::uint64_t e) {
    const auto it = aevt.find_first(PairAtOrAfter{a, e});
    return it != aevt.end() && (*it)->a().value() == a && (*it)->e().value() == e;
  }

  template <IndexOrder O, class Tree>
  static bool holds_value(const Tree& tree, const Datom* d) {
    const auto it = tree.find_first(ValueAtOrAfter<O>{d->a().value(), d->v(), value_summary(d->v()).word});
    return it != tree.end() && same_av(*it, d);
  }

  PlannerStats& s_;
  const core::Schema& schema_;
  const Indexes& before_;
  ViewStats& out_;
  std::map<core::EntityId, AttrStats>::iterator last_ = s_.per_attr.end();
};

// avet coverage of the few attributes a transaction uses, each looked up
// in the schema once (past kKept attributes, the others every time).
class CoverageCache {
 public:
  explicit CoverageCache(const core::Schema& schema) : schema_(schema) {}
  bool operator()(core::EntityId a) {
    for (const auto& [id, covered] : seen_)
      if (id == a) return covered;
    const bool covered = avet_covered(schema_, a);
    if (seen_.size() < kKept) seen_.emplace_back(a, covered);
    return covered;
  }

 private:
  static constexpr std::size_t kKept = 16;

 private:
  const core::Schema& schema_;
  std::vector<std::pair<core::EntityId, bool>> seen_;
};

// Files the net assertions (`asserts`, in the tree's order) and retractions
// of one map. landings[i] tells what asserts[i] found; removed[i] whether
// retracts[i] found its key.
template <class Transient>
void file(Transient& tree, std::span<const Datom* const> asserts, std::span<const Datom* const> retracts,
          Landing* landings, bool* removed) {
  const std::vector<DatomRef> refs(asserts.begin(), asserts.end());
  tree.insert_sorted(refs, landings);
  for (std::size_t i = 0; i < retracts.size(); ++i) {
    const bool found = tree.erase(retracts[i]);
    if (removed) removed[i] = found;
  }
}

// What moved in one map that files a subset of the net changes: the
// entered assertions (already in the map's order) and the retractions that
// found their key, sorted into that order when there are any.
template <IndexOrder O>
std::vector<Moved> moved_in(std::span<const Datom* const> asserts, const Landing* landings,
                            std::span<const Datom* const> retracts, const bool* removed) {
  std::vector<Moved> out;
  for (std::size_t i = 0; i < asserts.size(); ++i)
    if (!landings[i].present) out.push_back({asserts[i], true, &landings[i]});
  const std::size_t entered = out.size();
  for (std::size_t i = 0; i < retracts.size(); ++i)
    if (removed[i]) out.push_back({retracts[i], false});
  if (out.size() > entered) {
    const DatomOrder<O> cmp{false};
    std::sort(out.begin(), out.end(), [&](const Moved& x, const Moved& y) { return cmp(x.d, y.d) < 0; });
  }
  return out;
}

}  // namespace

Indexes Indexes::apply(const Indexes& base, const DatomLog& log, std::span<const Datom* const> added,
                       const core::Schema& schema, ViewStats* stats) {
  // Each map takes the transaction's net changes in its own order, its
  // assertions as one sorted batch: a node is visited once for all the
  // changes below it. The net changes of distinct keys commute, so the
  // order of filing does not change the result.
  const std::vector<const Datom*> net = net_changes(added);
  std::vector<const Datom*> asserts, retracts;  // eavt order
  std::vector<const Datom*> covered_in, covered_out, ref_in, ref_out;
  CoverageCache coverage{schema};
  for (const Datom* d : net) {
    const bool covered = coverage(d->a());
    const bool ref = d->v().kind() == Value::Kind::Ref;
    (d->added() ? asserts : retracts).push_back(d);
    if (covered) (d->added() ? covered_in : covered_out).push_back(d);
    if (ref) (d->added() ? ref_in : ref_out).push_back(d);
  }
  const std::vector<const Datom*> aevt_in = aevt_from_eavt(asserts);
  sort_in<IndexOrder::Avet>(covered_in);
  sort_in<IndexOrder::Vaet>(ref_in);

  // What the assertions found: only the statistics read it.
  std::vector<Landing> eavt_landed, avet_landed, vaet_landed;
  if (stats) {
    eavt_landed.resize(asserts.size());
    avet_landed.resize(covered_in.size());
    vaet_landed.resize(ref_in.size());
  }
  std::unique_ptr<bool[]> removed(new bool[retracts.size()]);
  auto eavt = base.eavt.transient();
  auto aevt = base.aevt.transient();
  auto avet = base.avet.transient();
  auto vaet = base.vaet.transient();
  file(eavt, asserts, retracts, stats ? eavt_landed.data() : nullptr, removed.get());
  file(aevt, aevt_in, retracts, nullptr, nullptr);
  std::optional<StatsCarry> carry;
  if (stats) {
    carry.emplace(*stats, schema, base);
    std::vector<Moved> moved;
    std::vector<Moved> counted;
    std::size_t ai = 0, ri = 0;
    for (const Datom* d : net) {
      const Landing* landing = d->added() ? &eavt_landed[ai++] : nullptr;
      const bool in = landing && !landing->present;
      const bool out = !landing && removed[ri++];
      if (!in && !out) continue;
      moved.push_back({d, in, landing});
      if (!coverage(d->a()) && d->v().kind() != Value::Kind::Ref) counted.push_back({d, in});
    }
    carry->entities(std::span<const Moved>(moved), eavt, aevt);
    carry->counted_values(std::move(counted));
  }
  file(avet, covered_in, covered_out, stats ? avet_landed.data() : nullptr, removed.get());
  if (carry) {
    carry->filed_values<IndexOrder::Avet>(
        moved_in<IndexOrder::Avet>(covered_in, avet_landed.data(), covered_out, removed.get()), base.avet, avet);
  }
  file(vaet, ref_in, ref_out, stats ? vaet_landed.data() : nullptr, removed.get());
  if (carry) {
    carry->filed_values<IndexOrder::Vaet>(
        moved_in<IndexOrder::Vaet>(ref_in, vaet_landed.data(), ref_out, removed.get()), base.vaet, vaet);
    carry->finish();
  }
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
