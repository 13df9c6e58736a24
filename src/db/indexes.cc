#include "db/indexes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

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
// from 256 KiB up are mapped and unmapped directly instead, their pages
// filled in at once (a build writes nearly all of each block, and one
// populating call costs less than a fault per page).
template <class T>
struct ScratchAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 18;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kMappedFrom) return std::allocator<T>{}.allocate(n);
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kMappedFrom) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    munmap(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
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

SortRec rec(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2, std::uint64_t k3, const Datom* d, bool exact,
            std::uint64_t seq = 0) {
  return SortRec{{k0, k1, k2, k3}, d, seq, exact ? 1u : 0u};
}

// The eavt entries of the view, in eavt order.
DatomPtrs eavt_entries(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  const bool history = filter.kind == IndexFilter::Kind::History;
  Scratch<SortRec> recs;
  recs.reserve(log.size());
  std::uint64_t seq = 0;
  log.for_each([&](const Datom& d) {
    const std::uint64_t at = seq++;
    if (history) {
      const core::Attribute* a = schema.get(d.a());
      if (a && a->no_history) return;
    } else if (filter.kind == IndexFilter::Kind::AsOf && d.tx().t() > filter.t) {
      return;
    }
    const ValueSummary sv = value_summary(d.v());
    recs.push_back(rec(d.e().value(), d.a().value(), sv.word, history ? d.suffix() : 0, &d, sv.exact, at));
  });
  const RecOrder<IndexOrder::Eavt> order{2, {history}};
  sort_recs(recs, order);

  // The last datom of each key in log order decides it. In history every
  // assertion and retraction has its own key (a repeated identical datom
  // files once); in the current state an assertion files that datom and a
  // retraction leaves the key out.
  DatomPtrs out;
  out.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const bool last_of_key = i + 1 == recs.size() || order.key(recs[i + 1], recs[i]) != 0;
    if (!last_of_key) continue;
    const Datom* d = recs[i].d;
    if (history) {
      out.push_back(d);
      continue;
    }
    if (!d->added()) continue;
    if (filter.kind == IndexFilter::Kind::Since && d->tx().t() <= filter.t) continue;
    out.push_back(d);
  }
  return out;
}

using AttributeGroups = std::vector<std::pair<std::uint64_t, DatomPtrs>>;

// aevt from eavt order: a stable split by attribute keeps (e, v[, suffix])
// order inside each attribute, which is aevt order. Returns the attribute
// groups in attribute order.
AttributeGroups by_attribute(const DatomPtrs& eavt) {
  std::unordered_map<std::uint64_t, std::size_t> slot;
  AttributeGroups groups;
  std::uint64_t last_a = 0;
  DatomPtrs* last = nullptr;
  for (const Datom* d : eavt) {
    const std::uint64_t a = d->a().value();
    if (!last || a != last_a) {
      auto [it, fresh] = slot.try_emplace(a, groups.size());
      if (fresh) groups.emplace_back(a, DatomPtrs());
      last = &groups[it->second].second;
      last_a = a;
    }
    last->push_back(d);
  }
  std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return groups;
}

// A sort key beside its datom.
struct KeyedDatom {
  std::uint64_t key;
  const Datom* d;
};

// Sorts by `key`, keeping the input order among equal keys: a least
// significant digit radix sort on bytes, skipping every byte position at
// which all keys agree (entity ids and small values vary in few bytes).
void stable_sort_by_key(Scratch<KeyedDatom>& items) {
  if (items.size() < 2) return;
  std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
  for (const KeyedDatom& x : items) {
    all_or |= x.key;
    all_and &= x.key;
  }
  const std::uint64_t varying = all_or ^ all_and;
  Scratch<KeyedDatom> other(items.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    std::size_t count[257] = {};
    for (const KeyedDatom& x : items) ++count[((x.key >> shift) & 0xff) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (const KeyedDatom& x : items) other[count[(x.key >> shift) & 0xff]++] = x;
    items.swap(other);
  }
}

// avet from the attribute groups: inside a group the datoms are in (e, v[,
// suffix]) order, so a stable sort of each covered group by value leaves
// equal values in (e[, suffix]) order, which is avet order. Value summaries
// sort first; runs whose summaries tie without being exact are then sorted
// by the datoms themselves.
DatomPtrs avet_entries(const AttributeGroups& groups, const core::Schema& schema, bool history) {
  const DatomOrder<IndexOrder::Avet> order{history};
  DatomPtrs out;
  Scratch<KeyedDatom> items;
  for (const auto& [a, group] : groups) {
    if (!avet_covered(schema, core::EntityId(a))) continue;
    items.clear();
    items.reserve(group.size());
    bool all_exact = true;
    for (const Datom* d : group) {
      const ValueSummary sv = value_summary(d->v());
      all_exact = all_exact && sv.exact;
      items.push_back({sv.word, d});
    }
    stable_sort_by_key(items);
    if (!all_exact) {
      for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i + 1;
        while (j < items.size() && items[j].key == items[i].key) ++j;
        // Texts repeat: a run of one value is already in (e[, suffix]) order.
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(i);
        const auto last = items.begin() + static_cast<std::ptrdiff_t>(j);
        const bool one_value = std::all_of(
            first + 1, last, [&](const KeyedDatom& x) { return compare_values(x.d->v(), first->d->v()) == 0; });
        if (!one_value)
          std::sort(first, last, [&](const KeyedDatom& x, const KeyedDatom& y) { return order(x.d, y.d) < 0; });
        i = j;
      }
    }
    for (const KeyedDatom& x : items) out.push_back(x.d);
  }
  return out;
}

// vaet from the attribute groups: taken in (a, e, v[, suffix]) order, a
// stable sort by the referenced id gives (v, a, e[, suffix]) order. Every
// vaet value is a Ref, so the id decides alone.
DatomPtrs vaet_entries(const AttributeGroups& groups) {
  Scratch<KeyedDatom> items;
  for (const auto& [a, group] : groups)
    for (const Datom* d : group)
      if (d->v().kind() == core::Value::Kind::Ref) items.push_back({d->v().as_ref().value(), d});
  stable_sort_by_key(items);
  DatomPtrs out;
  out.reserve(items.size());
  for (const KeyedDatom& x : items) out.push_back(x.d);
  return out;
}

// Below this many entries the second thread costs more than it saves.
constexpr std::size_t kParallelBuildMin = 1 << 16;

}  // namespace

Indexes Indexes::build(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  Indexes ix;
  ix.log = log;
  ix.history = filter.kind == IndexFilter::Kind::History;
  const bool h = ix.history;

  DatomPtrs eavt = eavt_entries(log, schema, filter);
  const auto groups = by_attribute(eavt);

  // avet and vaet are sorted on a second thread while this one loads eavt
  // and aevt: the two share nothing but the read-only groups, and a large
  // first build is the one moment a reader waits on. Every tree node is
  // allocated here, so that the nodes, which stay, do not end up in the
  // helper's allocator arena among the holes its temporaries leave.
  DatomPtrs avet, vaet;
  auto sort_av = [&] {
    avet = avet_entries(groups, schema, h);
    vaet = vaet_entries(groups);
  };
  std::exception_ptr av_error;
  std::thread av;
  if (eavt.size() >= kParallelBuildMin) {
    av = std::thread([&] {
      try {
        sort_av();
      } catch (...) {
        av_error = std::current_exception();
      }
    });
  } else {
    sort_av();
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{av};

  DatomPtrs aevt;
  aevt.reserve(eavt.size());
  for (const auto& [a, group] : groups) aevt.insert(aevt.end(), group.begin(), group.end());
  ix.eavt = IndexTree<IndexOrder::Eavt>::from_sorted(std::span(eavt), DatomOrder<IndexOrder::Eavt>{h});
  ix.aevt = IndexTree<IndexOrder::Aevt>::from_sorted(std::span(aevt), DatomOrder<IndexOrder::Aevt>{h});
  if (av.joinable()) av.join();
  if (av_error) std::rethrow_exception(av_error);
  ix.avet = IndexTree<IndexOrder::Avet>::from_sorted(std::span(avet), DatomOrder<IndexOrder::Avet>{h});
  ix.vaet = IndexTree<IndexOrder::Vaet>::from_sorted(std::span(vaet), DatomOrder<IndexOrder::Vaet>{h});
  return ix;
}


namespace {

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
  net.clear();
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (i + 1 < placed.size() && cmp(placed[i].d, placed[i + 1].d) == 0) continue;  // a later change to the key wins
    net.push_back(placed[i].d);
  }
  return net;
}

// Sorts datoms with distinct keys into index order O, comparing their two
// leading words first, so that most comparisons read no datom.
template <IndexOrder O>
void sort_in(std::vector<const Datom*>& v) {
  const DatomOrder<O> cmp{false};
  const auto less = [&](const Datom* x, const Datom* y) { return cmp(x, y) < 0; };
  if (std::is_sorted(v.begin(), v.end(), less)) return;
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
  tree.insert_sorted(asserts, landings);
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

  std::vector<Landing> eavt_landed(asserts.size()), avet_landed(covered_in.size()), vaet_landed(ref_in.size());
  std::unique_ptr<bool[]> removed(new bool[retracts.size()]);
  auto eavt = base.eavt.transient();
  auto aevt = base.aevt.transient();
  auto avet = base.avet.transient();
  auto vaet = base.vaet.transient();
  file(eavt, asserts, retracts, eavt_landed.data(), removed.get());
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
  file(avet, covered_in, covered_out, avet_landed.data(), removed.get());
  if (carry) {
    carry->filed_values<IndexOrder::Avet>(
        moved_in<IndexOrder::Avet>(covered_in, avet_landed.data(), covered_out, removed.get()), base.avet, avet);
  }
  file(vaet, ref_in, ref_out, vaet_landed.data(), removed.get());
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
