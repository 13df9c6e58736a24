#include "db/datom_range.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/value_encoding.h"

namespace zetrel::db {

using core::Datom;
using core::IndexOrder;

namespace {

enum class Part : std::uint8_t { E, A, V, S };

constexpr Part kParts[4][4] = {
    {Part::E, Part::A, Part::V, Part::S},  // eavt
    {Part::A, Part::E, Part::V, Part::S},  // aevt
    {Part::A, Part::V, Part::E, Part::S},  // avet
    {Part::V, Part::A, Part::E, Part::S},  // vaet
};

const Part* parts_of(IndexOrder order) { return kParts[static_cast<std::size_t>(order)]; }

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::byteswap(v);
}

[[gnu::always_inline]] inline int compare_part(const Datom* d, Part part, const KeyProbe& p) noexcept {
  switch (part) {
    case Part::E: return compare_u64(d->e().value(), p.e->value());
    case Part::A: return compare_u64(d->a().value(), p.a->value());
    case Part::V: return compare_values(d->v(), *p.v);
    case Part::S: return compare_u64(d->suffix(), *p.suffix);
  }
  return 0;
}

// Where the key of `d` sorts relative to the prefix: 0 when it starts with
// the prefix, else the sign of the byte comparison.
int compare_to_probe(const Datom* d, IndexOrder order, bool history, const KeyProbe& p) {
  const Part* parts = parts_of(order);
  for (int i = 0; i < p.full; ++i) {
    if (const int c = compare_part(d, parts[i], p)) return c;
  }
  if (!p.partial) return 0;
  const core::ByteVec key = history ? d->key(order) : d->current_key(order);
  const std::size_t n = std::min(key.size(), p.bytes.size());
  if (const int c = std::memcmp(key.data(), p.bytes.data(), n)) return c < 0 ? -1 : 1;
  return key.size() < p.bytes.size() ? -1 : 0;
}

// Where `d` sorts relative to the first `Full` components of the probe
// (unrolled: this runs at every step of a seek).
template <IndexOrder O, int Full>
[[gnu::always_inline]] inline int compare_components(const Datom* d, const KeyProbe& p) noexcept {
  constexpr const Part* parts = kParts[static_cast<std::size_t>(O)];
  if constexpr (Full >= 1) {
    if (const int c = compare_part(d, parts[0], p)) return c;
  }
  if constexpr (Full >= 2) {
    if (const int c = compare_part(d, parts[1], p)) return c;
  }
  if constexpr (Full >= 3) {
    if (const int c = compare_part(d, parts[2], p)) return c;
  }
  if constexpr (Full >= 4) {
    if (const int c = compare_part(d, parts[3], p)) return c;
  }
  return 0;
}

// A range's first entry and its end; the end is only compared with, so it
// is kept as an end mark (no path to copy).
using Bounds = std::pair<IndexCursor, IndexCursor>;

// A `cmp` that also has hinted(IndexHint) -- a three-way answer from a
// separator's leading words, or kUndecided -- is asked that first on the
// inner nodes of the descent.
inline constexpr int kUndecided = 2;

template <class Cmp>
struct SeekBound {
  const Cmp& cmp;
  bool strict;
  bool holds(int c) const { return strict ? c > 0 : c >= 0; }
  bool operator()(const Datom* d) const { return holds(cmp(d)); }
  bool operator()(const IndexHint& h, const Datom* d) const
    requires requires(const Cmp& c) { c.hinted(IndexHint{}); }
  {
    const int c = cmp.hinted(h);
    return holds(c != kUndecided ? c : cmp(d));
  }
};

// Entries a seek steps over, one by one, looking for the end of its run
// before it searches for it.
inline constexpr int kShortRun = 16;

// The run of entries at which the three-way `cmp` (monotone over the index
// order) is 0, as its first entry and its end. Most runs are short (one
// entity's datoms, one attribute of an entity), so the end is first looked
// for by stepping over the run's first entries: that reads the datoms the
// caller is about to read anyway and, where the run crosses into the next
// leaf, follows the cursor's path instead of descending from the root again.
// A longer run's end is searched for ahead of the cursor (see
// BTreeCursor::advance). With `from`, `first` holds on entry a position found
// earlier in the same tree, and the first entry is searched for ahead of it in
// the same way: in its leaf, or from the lowest node on its path that holds
// the run; only when that position is already at or past the run does the
// seek descend from the root. The range is written to `first` and `end`.
template <IndexOrder O, class Cmp>
void seek_run_end(const IndexTree<O>& tree, const Cmp& cmp, const IndexCursor& first, IndexCursor& end);

template <IndexOrder O, class Cmp>
void seek_equal_run(const IndexTree<O>& tree, const Cmp& cmp, IndexCursor& first, IndexCursor& end, bool from) {
  const SeekBound<Cmp> at_or_above{cmp, false};
  if (!from || !first.advance(at_or_above)) first = tree.find_first(at_or_above);
  seek_run_end(tree, cmp, first, end);
}

template <IndexOrder O, class Cmp>
void seek_run_end(const IndexTree<O>& tree, const Cmp& cmp, const IndexCursor& first, IndexCursor& end) {
  const SeekBound<Cmp> above{cmp, true};
  if (first.at_end() || cmp(*first) != 0) {
    end = first.end_mark();
    return;
  }
  IndexCursor last = first;
  for (int i = 0; i < kShortRun; ++i) {
    ++last;
    if (last.at_end() || cmp(*last) != 0) {
      end = last.end_mark();
      return;
    }
  }
  // `last` is inside the run, so the end lies ahead of it.
  if (!last.advance(above)) last = tree.find_first(above);
  end = last.end_mark();
}

template <IndexOrder O, class Cmp>
Bounds seek_equal_run(const IndexTree<O>& tree, const Cmp& cmp) {
  Bounds b;
  seek_equal_run(tree, cmp, b.first, b.second, false);
  return b;
}

// The leading components of a seek, held as the datoms are compared with
// them: ids as integers, the value by reference -- and, in vaet, whose values
// are all references, as the id it refers to, so that no step of the seek
// dispatches on the value's kind.
struct ComponentProbe {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  std::uint64_t ref = 0;
  const core::Value* v = nullptr;
};

template <IndexOrder O>
[[gnu::always_inline]] inline int compare_component(const Datom* d, Part part, const ComponentProbe& p) noexcept {
  switch (part) {
    case Part::E: return compare_u64(d->e().value(), p.e);
    case Part::A: return compare_u64(d->a().value(), p.a);
    default:
      if constexpr (O == IndexOrder::Vaet) return compare_u64(d->v().as_ref().value(), p.ref);
      else return compare_values(d->v(), *p.v);
  }
}

// Where `d` sorts relative to the first `Full` components of the probe
// (unrolled, the parts known at compile time: this runs at every step of a
// seek).
template <IndexOrder O, int Full>
[[gnu::always_inline]] inline int compare_leading(const Datom* d, const ComponentProbe& p) noexcept {
  constexpr const Part* parts = kParts[static_cast<std::size_t>(O)];
  if constexpr (Full >= 1) {
    if (const int c = compare_component<O>(d, parts[0], p)) return c;
  }
  if constexpr (Full >= 2) {
    if (const int c = compare_component<O>(d, parts[1], p)) return c;
  }
  if constexpr (Full >= 3) {
    if (const int c = compare_component<O>(d, parts[2], p)) return c;
  }
  return 0;
}

// compare_leading with the probe's leading words at hand, so that the inner
// nodes of a seek are searched by their separators' hints.
template <IndexOrder O, int Full>
struct Leading {
  const ComponentProbe& p;
  IndexHint ph;

  explicit Leading(const ComponentProbe& probe) : p(probe) {
    if constexpr (O == IndexOrder::Eavt) ph = {p.e, p.a};
    else if constexpr (O == IndexOrder::Aevt) ph = {p.a, p.e};
    else if constexpr (O == IndexOrder::Avet) ph = {p.a, Full >= 2 ? value_summary(*p.v).word : 0};
    else ph = {value_summary(*p.v).word, p.a};
  }

  int operator()(const Datom* d) const noexcept { return compare_leading<O, Full>(d, p); }

  // The first word is an id except in vaet; the second is an id in eavt and
  // aevt. Ids decide equality too, summaries only inequality.
  int hinted(const IndexHint& h) const noexcept {
    constexpr bool w0_id = O != IndexOrder::Vaet;
    constexpr bool w1_id = O == IndexOrder::Eavt || O == IndexOrder::Aevt;
    if (h.w0 != ph.w0) return h.w0 < ph.w0 ? -1 : 1;
    if constexpr (!w0_id) return kUndecided;
    if constexpr (Full == 1) return 0;
    if (h.w1 != ph.w1) return h.w1 < ph.w1 ? -1 : 1;
    if constexpr (w1_id && Full == 2) return 0;
    return kUndecided;
  }
};

// The entries starting with the given components of O's sequence, up to the
// first one missing. No KeyProbe is built: the components are compared with
// the datoms as given.
//
// The range is written to `first` and `end`; with `from`, `first` holds on
// entry a position to search ahead of (see seek_equal_run).
//
// The probe's components go into `p`; returns how many lead O's sequence, or
// -1 when no entry can start with them.
template <IndexOrder O>
int leading_probe(std::optional<core::EntityId> e, std::optional<core::EntityId> a, const core::Value* v,
                  ComponentProbe& p) {
  constexpr const Part* parts = kParts[static_cast<std::size_t>(O)];
  int full = 0;
  for (; full < 3; ++full) {
    const Part part = parts[full];
    if (part == Part::E && e) {
      p.e = e->value();
    } else if (part == Part::A && a) {
      p.a = a->value();
    } else if (part == Part::V && v) {
      if constexpr (O == IndexOrder::Vaet) {
        // vaet files only Ref values: any other value begins no entry.
        if (v->kind() != core::Value::Kind::Ref) return -1;
        p.ref = v->as_ref().value();
      }
      p.v = v;
    } else {
      break;
    }
  }
  return full;
}

template <IndexOrder O>
void seek_components(const IndexTree<O>& tree, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
                     const core::Value* v, IndexCursor& first, IndexCursor& end, bool from) {
  ComponentProbe p;
  const int full = leading_probe<O>(e, a, v, p);
  if (full < 0) {
    first = IndexCursor();
    end = IndexCursor();
    return;
  }
  switch (full) {
    case 0:
      first = tree.begin();
      end = tree.end();
      return;
    case 1: return seek_equal_run(tree, Leading<O, 1>(p), first, end, from);
    case 2: return seek_equal_run(tree, Leading<O, 2>(p), first, end, from);
    default: return seek_equal_run(tree, Leading<O, 3>(p), first, end, from);
  }
}

// Where probe x sorts relative to probe y by their first `Full` components.
template <IndexOrder O, int Full>
int compare_probes(const ComponentProbe& x, const ComponentProbe& y) noexcept {
  constexpr const Part* parts = kParts[static_cast<std::size_t>(O)];
  for (int i = 0; i < Full; ++i) {
    int c = 0;
    switch (parts[i]) {
      case Part::E: c = compare_u64(x.e, y.e); break;
      case Part::A: c = compare_u64(x.a, y.a); break;
      default:
        if constexpr (O == IndexOrder::Vaet) c = compare_u64(x.ref, y.ref);
        else c = compare_values(*x.v, *y.v);
    }
    if (c != 0) return c;
  }
  return 0;
}

// The batched seek of `n` (at most kSeekBatch) probes of `Full` components
// in ascending order (see IndexSpan::seek_batch), from `start`: a cursor
// whose entry is below the first probe's range, or the end. Each stage runs
// over the whole batch before the next, reading only what an earlier stage
// requested: the leaves (found by the inner nodes' hints along one path
// that moves on from probe to probe), the datoms the leaf searches compare
// first, then those they end on. Returns false, having written nothing,
// when the tree is too small to have a path.
template <IndexOrder O, int Full>
bool seek_batch_of(const IndexTree<O>& tree, const IndexCursor& start, const ComponentProbe* probes, std::size_t n,
                   IndexCursor* first, IndexCursor* end) {
  using Cmp = Leading<O, Full>;
  IndexCursor::Path path(start.at_end() ? tree.begin() : start);
  if (path.empty()) return false;
  IndexCursor::Path paths[kSeekBatch];
  IndexCursor::LeafSearch searches[kSeekBatch];
  for (std::size_t k = 0; k < n; ++k) {
    const Cmp cmp(probes[k]);
    const SeekBound<Cmp> at_or_above{cmp, false};
    searches[k].leaf = path.advance(at_or_above);
    paths[k] = path;
    IndexCursor::request_entries(searches[k].leaf);
  }
  for (std::size_t k = 0; k < n; ++k) IndexCursor::request_probes(searches[k]);
  for (std::size_t k = 0; k < n; ++k) {
    const Cmp cmp(probes[k]);
    const SeekBound<Cmp> at_or_above{cmp, false};
    IndexCursor::request_stretch(searches[k], at_or_above);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Cmp cmp(probes[k]);
    const SeekBound<Cmp> at_or_above{cmp, false};
    const IndexCursor::LeafSearch& s = searches[k];
    const std::size_t pos = IndexTree<O>::Tree::first_true(
        s.lo, s.hi, [&](std::size_t i) { return at_or_above(IndexTree<O>::Tree::key_of(s.leaf->items[i])); });
    first[k] = IndexCursor::at(paths[k], s.leaf, pos);
    seek_run_end(tree, cmp, first[k], end[k]);
  }
  return true;
}

// The entries starting with a probe's prefix. Whole leading components are
// sought as seek_components does; a probe that runs into the tx suffix
// compares all four on the datoms, and one that ends inside a component
// compares key bytes.
template <IndexOrder O>
Bounds seek_probe(const IndexTree<O>& tree, bool history, const KeyProbe& p) {
  if (p.impossible) return {IndexCursor(), IndexCursor()};
  if (!p.partial && p.full <= 3) {
    Bounds b;
    seek_components(tree, p.e, p.a, p.v ? &*p.v : nullptr, b.first, b.second, false);
    return b;
  }
  if (!p.partial) return seek_equal_run(tree, [&](const Datom* d) { return compare_components<O, 4>(d, p); });
  auto at_or_above = [&](const Datom* d) { return compare_to_probe(d, O, history, p) >= 0; };
  auto above = [&](const Datom* d) { return compare_to_probe(d, O, history, p) > 0; };
  return {tree.find_first(at_or_above), tree.find_first(above).end_mark()};
}

}  // namespace

KeyProbe KeyProbe::components(IndexOrder order, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
                              const core::Value* v) {
  KeyProbe p;
  for (int i = 0; i < 3; ++i) {
    const Part part = parts_of(order)[i];
    if (part == Part::E && e) p.e = e;
    else if (part == Part::A && a) p.a = a;
    else if (part == Part::V && v) p.v = *v;
    else break;
    ++p.full;
  }
  return p;
}

KeyProbe KeyProbe::from_bytes(IndexOrder order, bool history, core::ByteSpan prefix) {
  KeyProbe p;
  p.bytes.assign(prefix.begin(), prefix.end());
  const int count = history ? 4 : 3;
  std::size_t at = 0;
  for (int i = 0; i < count && at < prefix.size(); ++i) {
    const Part part = parts_of(order)[i];
    const core::ByteSpan rest = prefix.subspan(at);
    if (part == Part::V) {
      auto decoded = core::decode_value(rest);
      // Only a canonical encoding is a whole component: a value that decodes
      // but encodes differently (a Bool byte other than 0 or 1) begins no key.
      if (!decoded || core::encode_value(decoded->value) !=
                          core::ByteVec(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(decoded->consumed))) {
        p.partial = true;
        return p;
      }
      p.v = std::move(decoded->value);
      at += decoded->consumed;
    } else {
      if (rest.size() < 8) {
        p.partial = true;
        return p;
      }
      const std::uint64_t word = load_be64(rest.data());
      if (part == Part::E) p.e = core::EntityId(word);
      else if (part == Part::A) p.a = core::EntityId(word);
      else p.suffix = word;
      at += 8;
    }
    ++p.full;
  }
  p.impossible = at < prefix.size();
  return p;
}

IndexSpan::IndexSpan(const Indexes& ix, IndexOrder order, std::optional<core::EntityId> e,
                     std::optional<core::EntityId> a, const core::Value* v)
    : order_(order), history_(ix.history) {
  seek(ix, e, a, v, false);
}

void IndexSpan::seek_ahead(const Indexes& ix, IndexOrder order, std::optional<core::EntityId> e,
                           std::optional<core::EntityId> a, const core::Value* v) {
  const bool from = order_ == order && !first_.at_end();
  order_ = order;
  history_ = ix.history;
  seek(ix, e, a, v, from);
}

void IndexSpan::seek(const Indexes& ix, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
                     const core::Value* v, bool from) {
  switch (order_) {
    case IndexOrder::Eavt: seek_components(ix.eavt, e, a, v, first_, last_, from); break;
    case IndexOrder::Aevt: seek_components(ix.aevt, e, a, v, first_, last_, from); break;
    case IndexOrder::Avet: seek_components(ix.avet, e, a, v, first_, last_, from); break;
    case IndexOrder::Vaet: seek_components(ix.vaet, e, a, v, first_, last_, from); break;
  }
}

namespace {

template <IndexOrder O>
bool seek_batch_in(const IndexTree<O>& tree, const IndexCursor& from, std::span<const SeekProbe> probes,
                   IndexCursor* first, IndexCursor* end) {
  ComponentProbe cps[kSeekBatch];
  const std::size_t n = probes.size();
  int full = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int f = leading_probe<O>(probes[k].e, probes[k].a, probes[k].v, cps[k]);
    if (f <= 0 || (k > 0 && f != full)) return false;
    full = f;
  }
  const auto run = [&](auto full_c) {
    constexpr int F = decltype(full_c)::value;
    for (std::size_t k = 1; k < n; ++k) {
      if (compare_probes<O, F>(cps[k - 1], cps[k]) > 0) return false;
    }
    // The search starts from `from` only when its entry is below the first
    // range; else from the index's first leaf.
    const bool below = !from.at_end() && Leading<O, F>(cps[0])(*from) < 0;
    return seek_batch_of<O, F>(tree, below ? from : IndexCursor(), cps, n, first, end);
  };
  switch (full) {
    case 1: return run(std::integral_constant<int, 1>{});
    case 2: return run(std::integral_constant<int, 2>{});
    default: return run(std::integral_constant<int, 3>{});
  }
}

}  // namespace

void IndexSpan::seek_batch(const Indexes& ix, IndexOrder order, std::span<const SeekProbe> probes,
                           std::span<IndexSpan> out) const {
  const std::size_t n = std::min({probes.size(), out.size(), kSeekBatch});
  const IndexCursor from = order_ == order ? first_ : IndexCursor();
  IndexCursor first[kSeekBatch];
  IndexCursor end[kSeekBatch];
  bool done = false;
  if (n > 1) {
    switch (order) {
      case IndexOrder::Eavt: done = seek_batch_in(ix.eavt, from, probes.first(n), first, end); break;
      case IndexOrder::Aevt: done = seek_batch_in(ix.aevt, from, probes.first(n), first, end); break;
      case IndexOrder::Avet: done = seek_batch_in(ix.avet, from, probes.first(n), first, end); break;
      case IndexOrder::Vaet: done = seek_batch_in(ix.vaet, from, probes.first(n), first, end); break;
    }
  }
  if (done) {
    for (std::size_t k = 0; k < n; ++k) {
      out[k].first_ = first[k];
      out[k].last_ = end[k];
      out[k].order_ = order;
      out[k].history_ = ix.history;
    }
    return;
  }
  // One by one: each from the one before.
  IndexSpan span = *this;
  for (std::size_t k = 0; k < n; ++k) {
    span.seek_ahead(ix, order, probes[k].e, probes[k].a, probes[k].v);
    out[k] = span;
  }
}

namespace {

template <int Full>
void seek_from_entity(const IndexTree<IndexOrder::Eavt>& tree, const ComponentProbe& p, const IndexCursor& entity,
                      IndexCursor& first, IndexCursor& end) {
  const Leading<IndexOrder::Eavt, Full> cmp(p);
  const SeekBound<Leading<IndexOrder::Eavt, Full>> at_or_above{cmp, false};
  // `entity` is the first entry at or above (e), so the first one at or
  // above (e, a[, v]) is it or lies ahead of it.
  first = entity;
  if (!first.at_end() && !at_or_above(*first)) first.advance(at_or_above);
  seek_run_end(tree, cmp, first, end);
}

}  // namespace

void IndexSpan::seek_in_entity(const Indexes& ix, const IndexSpan& entity, core::EntityId e, core::EntityId a,
                               const core::Value* v) {
  order_ = IndexOrder::Eavt;
  history_ = ix.history;
  ComponentProbe p;
  p.e = e.value();
  p.a = a.value();
  p.v = v;
  if (v) seek_from_entity<3>(ix.eavt, p, entity.first_, first_, last_);
  else seek_from_entity<2>(ix.eavt, p, entity.first_, first_, last_);
}

IndexSpan::IndexSpan(const Indexes& ix, IndexOrder order, const KeyProbe& probe)
    : order_(order), history_(ix.history) {
  Bounds b;
  switch (order) {
    case IndexOrder::Eavt: b = seek_probe(ix.eavt, history_, probe); break;
    case IndexOrder::Aevt: b = seek_probe(ix.aevt, history_, probe); break;
    case IndexOrder::Avet: b = seek_probe(ix.avet, history_, probe); break;
    case IndexOrder::Vaet: b = seek_probe(ix.vaet, history_, probe); break;
  }
  first_ = b.first;
  last_ = b.second;
}

}  // namespace zetrel::db
