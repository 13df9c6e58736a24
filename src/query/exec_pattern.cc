// Data patterns: resolve the five positions for a row, pick the index whose
// key prefix the known positions make, walk it, and bind the free positions
// of every datom that matches.

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "db/indexes.h"
#include "query/boundary.h"
#include "query/exec_internal.h"

namespace zetrel::query::detail {

using core::EntityId;
using core::IndexOrder;
using core::Value;
using edn::Edn;

namespace {

constexpr std::size_t kE = 0, kA = 1, kV = 2, kT = 3, kAdded = 4;

Spec known(Value v) { return Spec{Spec::Kind::Known, std::move(v), std::nullopt}; }
Spec never() { return Spec{Spec::Kind::Never, Value(), std::nullopt}; }

Spec entity_spec(std::optional<EntityId> id) { return id ? known(Value::ref(*id)) : never(); }

// A constant in the attribute position.
QueryResult<Spec> resolve_attr_const(const db::Db& db, const Edn& c) {
  if (c.kind() == Edn::Kind::Long && c.as_long() >= 0) {
    return known(Value::ref(EntityId(static_cast<std::uint64_t>(c.as_long()))));
  }
  if (c.kind() == Edn::Kind::Keyword) {
    if (auto id = db.idents().entid(c.as_keyword())) return known(Value::ref(*id));
    return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
  }
  if (c.kind() == Edn::Kind::Tagged && c.tag() == boundary::kTagEid &&
      c.tagged_value().kind() == Edn::Kind::Long && c.tagged_value().as_long() >= 0) {
    return known(Value::ref(EntityId(static_cast<std::uint64_t>(c.tagged_value().as_long()))));
  }
  return never();
}

QueryResult<Spec> resolve_const(const ExecCtx& ctx, const db::Db& db, std::size_t pos, const Edn& c) {
  switch (pos) {
    case kA:
      return resolve_attr_const(db, c);
    case kV:
      // Coerced per row, once the attribute is known.
      if (auto v = boundary::edn_to_value(&db.interner(), c)) return known(std::move(*v));
      [[fallthrough]];
    case kE:
    case kT: {
      auto id = entity_const(db, ctx.read, c);
      if (!id) return std::unexpected(std::move(id.error()));
      return entity_spec(*id);
    }
    default:
      if (c.kind() == Edn::Kind::Bool) return known(Value::boolean(c.as_bool()));
      return never();
  }
}

CompiledPattern compile(const ExecCtx& ctx, const Clause::Pattern& p) {
  CompiledPattern out;
  const auto source = ctx.sources.find(p.source);
  if (source == ctx.sources.end()) return out;
  out.db = &source->second;
  // Constants resolve in the order attribute, entity, value, tx, added.
  constexpr std::size_t kResolveOrder[] = {kA, kE, kV, kT, kAdded};
  for (const std::size_t pos : kResolveOrder) {
    const Term& t = p.terms[pos];
    PatternTerm& pt = out.terms[pos];
    pt.kind = t.kind;
    if (t.is_var()) {
      auto slot = slot_of(ctx, t.name);
      if (!slot) {
        if (!out.const_error) out.const_error = slot.error();
        continue;
      }
      pt.slot = *slot;
    } else if (t.is_const()) {
      auto spec = resolve_const(ctx, *out.db, pos, t.value);
      if (spec) {
        pt.constant = std::move(*spec);
      } else if (!out.const_error) {
        out.const_error = std::move(spec.error());
      }
    }
  }
  for (std::size_t pos = 1; pos < 5; ++pos) {
    if (!p.terms[pos].is_var()) continue;
    for (std::size_t earlier = 0; earlier < pos; ++earlier) {
      if (p.terms[earlier].is_var() && p.terms[earlier].name == p.terms[pos].name) {
        out.same_as[pos] = static_cast<int>(earlier);
        break;
      }
    }
  }
  return out;
}

// An entity or attribute id, when the position holds one: a Ref, or a Long of 0
// or more.
std::optional<EntityId> id_of(const Spec& s) {
  if (s.kind != Spec::Kind::Known) return std::nullopt;
  if (s.value.kind() == Value::Kind::Ref) return s.value.as_ref();
  if (s.value.kind() == Value::Kind::Long && s.value.as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(s.value.as_long()));
  }
  return std::nullopt;
}

struct Scan {
  IndexOrder order = IndexOrder::Eavt;
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  const Value* v = nullptr;
};

// The index and key prefix for the known positions.
Scan choose_index(const db::Db& db, const std::array<Spec, 5>& s) {
  const auto e = id_of(s[kE]);
  const auto a = id_of(s[kA]);
  const Value* v = s[kV].kind == Spec::Kind::Known ? &s[kV].value : nullptr;
  if (e) return {IndexOrder::Eavt, e, a, a ? v : nullptr};
  if (a) {
    if (v && db::avet_covered(db.schema(), *a)) return {IndexOrder::Avet, std::nullopt, a, v};
    if (v && v->kind() == Value::Kind::Ref) return {IndexOrder::Vaet, std::nullopt, a, v};
    return {IndexOrder::Aevt, std::nullopt, a, nullptr};
  }
  if (v && v->kind() == Value::Kind::Ref) return {IndexOrder::Vaet, std::nullopt, std::nullopt, v};
  return {};
}

// The order in which to visit the rows when their entities are bound but out
// of order (rows sort by variable name, and a variable sorting before the
// entity's leaves them so): by entity, so that each seek starts from the
// previous one's path and the leaves are read in index order. Empty: row
// order. What a row yields and costs does not depend on when it is visited,
// and the clause's rows are sorted afterwards; only which failure would come
// first could differ, and without a hydrator the one failure a datom can
// raise, running out of fuel, is the same whichever row meets it.
std::vector<std::uint32_t> entity_order(const CompiledPattern& cp, const RowSet& in, bool plain_read) {
  if (!plain_read || in.size() < 2 || in.size() > std::numeric_limits<std::uint32_t>::max() ||
      cp.terms[kE].kind != Term::Kind::Var) {
    return {};
  }
  const Slot slot = cp.terms[kE].slot;
  bool ascending = true;
  std::uint64_t last = 0;
  for (std::size_t r = 0; r < in.size(); ++r) {
    const Value* v = in.find(r, slot);
    if (!v || v->kind() != Value::Kind::Ref) return {};
    ascending = ascending && v->as_ref().value() >= last;
    last = v->as_ref().value();
  }
  if (ascending) return {};
  // By entity, rows of one entity in their own order. Many rows go through
  // the rows' own sort, which takes the ids as unsigned keys in a stable
  // radix sort; a few are sorted as (id, row) pairs.
  if (in.size() >= kRadixSortFrom) {
    std::vector<std::size_t> sorted(in.size());
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    sort_rows(sorted, in.row_values(0), in.width(), {slot});
    return std::vector<std::uint32_t>(sorted.begin(), sorted.end());
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(in.size());
  for (std::size_t r = 0; r < in.size(); ++r) keyed[r] = {in.value(r, slot).as_ref().value(), static_cast<std::uint32_t>(r)};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(in.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) order[k] = keyed[k].second;
  return order;
}

}  // namespace

QueryResult<RowSet> eval_pattern(ExecCtx& ctx, const Clause& clause, const RowSet& in) {
  const auto& p = std::get<Clause::Pattern>(clause.node);
  auto& cache = ctx.compiled().patterns;
  auto it = cache.find(&clause);
  if (it == cache.end()) it = cache.emplace(&clause, compile(ctx, p)).first;
  const CompiledPattern& cp = it->second;
  if (!cp.db) return std::unexpected(QueryError::unknown_source(p.source));
  RowSet out(in.width());
  if (in.empty()) return out;
  // Per-row lookups mostly yield a row each: one allocation up front.
  if (in.size() > 1) out.reserve(in.size());
  if (cp.const_error) return std::unexpected(*cp.const_error);
  const db::Db& db = *cp.db;

  std::array<Spec, 5> s;
  Value scratch;
  // Without a hydrator a datom shows its own value to readers that may see
  // its attribute; visibility is asked once per run of one attribute.
  const bool plain_read = !ctx.read.hydrator();
  std::optional<EntityId> seen_attr;
  bool seen_visible = false;
  // The last seek (none yet: empty), in indexes held for the whole clause.
  const std::shared_ptr<const db::Indexes> indexes = db.indexes();
  db::IndexSpan near;
  std::optional<EntityId> last_attr;
  const core::Attribute* last_def = nullptr;
  // Resolves the positions for row `r`, attribute first: the value position
  // coerces to the attribute's type once the attribute is known. With
  // `vars_only`, the positions that hold no variable keep what an earlier
  // call gave them.
  std::optional<core::ValueType> attr_type;
  bool fixed_impossible = false;
  auto resolve = [&](std::size_t r, bool vars_only) {
    bool impossible = false;
    constexpr std::size_t kResolveOrder[] = {kA, kE, kV, kT, kAdded};
    for (const std::size_t pos : kResolveOrder) {
      const PatternTerm& t = cp.terms[pos];
      Spec& spec = s[pos];
      if (t.kind == Term::Kind::Var) {
        // In place: this runs for every row, and a Free spec's value is
        // never read.
        if (const Value* v = in.find(r, t.slot)) {
          spec.kind = Spec::Kind::Known;
          std::destroy_at(&spec.value);
          std::construct_at(&spec.value, *v);
          spec.slot.reset();
        } else {
          spec.kind = Spec::Kind::Free;
          spec.slot = t.slot;
        }
      } else if (vars_only) {
        continue;
      } else if (t.kind == Term::Kind::Blank) {
        spec = Spec{};
      } else {
        spec = t.constant;
      }
      if (pos == kA) {
        attr_type.reset();
        if (const auto a = id_of(spec)) {
          // Most patterns name one attribute for every row: look it up once.
          if (a != last_attr) {
            last_attr = a;
            last_def = db.schema().get(*a);
          }
          if (last_def) attr_type = last_def->value_type;
        }
      } else if (pos == kV && spec.kind == Spec::Kind::Known && attr_type && spec.value.kind() == Value::Kind::Long) {
        spec.value = coerce_for_type(std::move(spec.value), *attr_type);
      }
      impossible = impossible || spec.kind == Spec::Kind::Never;
    }
    return impossible;
  };
  // An attribute that is no variable is the same for every row, and so are
  // the other positions that hold no variable (the value coerced to the
  // attribute's type): those are resolved once.
  const bool attr_fixed = cp.terms[kA].kind != Term::Kind::Var;
  if (attr_fixed) fixed_impossible = resolve(0, false);
  const std::vector<std::uint32_t> visit = entity_order(cp, in, plain_read);
  // Rows visited out of their order that bind nothing more (a filter) are
  // counted here and copied out in their own order afterwards: the input is
  // sorted, so the output then is too and needs no sort after the clause.
  std::vector<std::uint32_t> kept(visit.empty() ? 0 : in.size(), 0);
  // Rows whose entity a variable binds seek eavt by that entity and the
  // fixed attribute (and value, when it is a constant), one after another in
  // entity order, each in a leaf that is rarely in cache and whose search
  // waits on datom after datom. Those seeks are made a batch of rows at a
  // time, ahead of the rows (see IndexSpan::seek_batch): the same spans,
  // with the waits of a batch overlapping.
  const bool batched = cp.terms[kE].kind == Term::Kind::Var && attr_fixed && !fixed_impossible && in.size() > 1;
  const std::optional<EntityId> batch_attr = batched ? id_of(s[kA]) : std::nullopt;
  const Value* batch_value =
      batched && batch_attr && cp.terms[kV].kind != Term::Kind::Var && s[kV].kind == Spec::Kind::Known ? &s[kV].value
                                                                                                      : nullptr;
  db::SeekProbe probes[db::kSeekBatch];
  db::IndexSpan spans[db::kSeekBatch];
  std::size_t batch_from = 0, batch_to = 0;  // the visits whose spans are in `spans`
  const db::IndexSpan* range = &near;         // the span of the current row's seek
  // The probe of the row at visit i, as choose_index makes it, when the row
  // binds the entity (and not the value).
  auto probe_at = [&](std::size_t i, db::SeekProbe& probe) {
    const std::size_t r = visit.empty() ? i : visit[i];
    const Value* e = in.find(r, cp.terms[kE].slot);
    if (!e) return false;
    const auto id = id_of(known(*e));
    if (!id) return false;
    if (cp.terms[kV].kind == Term::Kind::Var && in.bound(r, cp.terms[kV].slot)) return false;
    probe = db::SeekProbe{id, batch_attr, batch_attr ? batch_value : nullptr};
    return true;
  };
  // Rows whose entities lie about as close together as a leaf's share
  // leaves: each seek then moves on within the leaf the one before it
  // warmed, and a batch would only add its stages. Rows are visited in
  // entity order, so the first and the last tell.
  constexpr std::uint64_t kDenseIds = 8;
  bool batching = batched;
  if (batching) {
    db::SeekProbe first, last;
    if (probe_at(0, first) && probe_at(in.size() - 1, last) && last.e->value() >= first.e->value() &&
        last.e->value() - first.e->value() < kDenseIds * in.size())
      batching = false;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t r = visit.empty() ? i : visit[i];
    if (batching && i >= batch_to) {
      std::size_t n = 0;
      while (n < db::kSeekBatch && i + n < in.size() && probe_at(i + n, probes[n])) ++n;
      batch_from = i;
      batch_to = n > 1 ? i + n : i;
      if (n > 1) {
        near.seek_batch(*indexes, IndexOrder::Eavt, std::span(probes, n), std::span(spans, n));
        // The next batch, or a seek of a row outside one, starts from
        // the last of this batch.
        near = spans[n - 1];
      }
    }
    const bool impossible = attr_fixed ? resolve(r, true) || fixed_impossible : resolve(r, false);
    if (impossible) continue;

    const Scan scan = choose_index(db, s);
    // What each datom of the scan must satisfy and what it binds, worked
    // out once per row. Positions the scan's key prefix already fixes need
    // no check (the value only without a hydrator: it may change what a
    // datom shows); a variable met twice must match its earlier position
    // when both are free.
    std::uint8_t checks[5], same[5], binds[5];
    std::size_t n_checks = 0, n_same = 0, n_binds = 0;
    for (std::size_t pos = 0; pos < 5; ++pos) {
      const Spec& spec = s[pos];
      if (spec.kind == Spec::Kind::Known) {
        const bool prefixed = (pos == kE && scan.e) || (pos == kA && scan.a) || (pos == kV && scan.v && plain_read);
        if (!prefixed) checks[n_checks++] = static_cast<std::uint8_t>(pos);
      } else if (spec.slot) {
        if (cp.same_as[pos] >= 0 && s[static_cast<std::size_t>(cp.same_as[pos])].slot) {
          same[n_same++] = static_cast<std::uint8_t>(pos);
        }
        binds[n_binds++] = static_cast<std::uint8_t>(pos);
      }
    }
    // Rows usually come sorted by the variables a seek binds, so each seek
    // starts from the previous one's leaf.
    if (i < batch_to && scan.order == IndexOrder::Eavt && scan.e == probes[i - batch_from].e &&
        scan.a == probes[i - batch_from].a && scan.v == probes[i - batch_from].v) {
      range = &spans[i - batch_from];
    } else {
      near.seek_ahead(*indexes, scan.order, scan.e, scan.a, scan.v);
      range = &near;
    }
    // A lone input row takes every datom of its range: room for all at once.
    if (in.size() == 1) out.reserve(out.size() + static_cast<std::size_t>(std::ranges::distance(*range)));
    for (const db::IndexEntry entry : *range) {
      if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
      --ctx.fuel;
      ++ctx.scanned;
      const core::Datom& d = entry.datom();
      const Value* shown;
      if (plain_read) {
        if (d.a() != seen_attr) {
          seen_attr = d.a();
          seen_visible = ctx.read.visible(d.a());
        }
        if (!seen_visible) continue;
        shown = &d.v();
      } else {
        auto readable = ctx.hydrate(db, d.e(), d.a(), d.v(), scratch);
        if (!readable) return std::unexpected(std::move(readable.error()));
        if (!*readable) continue;
        shown = *readable;
      }
      const Value e = Value::ref(d.e()), a = Value::ref(d.a()), tx = Value::ref(d.tx());
      const Value added = Value::boolean(d.added());
      const Value* offered[5] = {&e, &a, shown, &tx, &added};
      bool match = true;
      for (std::size_t k = 0; k < n_checks && match; ++k) match = value_match(s[checks[k]].value, *offered[checks[k]]);
      for (std::size_t k = 0; k < n_same && match; ++k) {
        match = value_match(*offered[cp.same_as[same[k]]], *offered[same[k]]);
      }
      if (!match) continue;
      if (n_binds == 0 && !kept.empty()) {
        ++kept[r];
        continue;
      }
      const std::size_t at = out.add_copy(in, r);
      for (std::size_t k = 0; k < n_binds; ++k) out.bind(at, *s[binds[k]].slot, *offered[binds[k]]);
    }
  }
  for (std::size_t r = 0; r < kept.size(); ++r) {
    for (std::uint32_t k = 0; k < kept[r]; ++k) out.add_copy(in, r);
  }
  return out;
}

}  // namespace zetrel::query::detail
