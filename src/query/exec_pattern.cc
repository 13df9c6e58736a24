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

// Rows whose entities lie about as close together as a leaf's share leaves
// when they are fewer than this many ids apart on average: each seek then
// moves on within the leaf the one before it warmed, and a batch of seeks
// would only add its stages. Rows are visited in entity order, so the first
// and the last tell.
constexpr std::uint64_t kDenseIds = 8;

// Whether `rows` rows visited in entity order, from entity id `first` to
// `last`, lie that close together.
bool dense(std::uint64_t first, std::uint64_t last, std::size_t rows) {
  return last >= first && last - first < kDenseIds * rows;
}

// The eavt seeks of rows visited in entity order, made a batch of rows at a
// time ahead of the rows (see IndexSpan::seek_batch): the same spans, with
// the waits of a batch overlapping.
class BatchedSeeks {
 public:
  // At a visit `i` past the current batch, seeks the probes that
  // probe_at(i + k, probe) makes for the visits from `i` on, as many as it
  // makes in a row (at most kSeekBatch, fewer than two making no batch).
  // `near` then holds the last span: the next batch, or a seek of a row
  // outside one, starts from there.
  template <class ProbeAt>
  void ahead(const db::Indexes& ix, db::IndexSpan& near, std::size_t i, std::size_t visits, ProbeAt&& probe_at) {
    if (i < to_) return;
    std::size_t n = 0;
    while (n < db::kSeekBatch && i + n < visits && probe_at(i + n, probes_[n])) ++n;
    from_ = i;
    to_ = n > 1 ? i + n : i;
    if (n > 1) {
      near.seek_batch(ix, IndexOrder::Eavt, std::span(probes_, n), std::span(spans_, n));
      near = spans_[n - 1];
    }
  }
  // Whether the current batch holds visit `i`, and then its probe and span.
  bool holds(std::size_t i) const noexcept { return i < to_; }
  const db::SeekProbe& probe(std::size_t i) const noexcept { return probes_[i - from_]; }
  const db::IndexSpan& span(std::size_t i) const noexcept { return spans_[i - from_]; }

 private:
  db::SeekProbe probes_[db::kSeekBatch];
  db::IndexSpan spans_[db::kSeekBatch];
  std::size_t from_ = 0, to_ = 0;  // the visits whose spans are in spans_
};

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


// Resolves a pattern's positions for rows: attribute first, for the value
// position coerces to the attribute's type once the attribute is known.
class Resolver {
 public:
  Resolver(const CompiledPattern& cp, const db::Db& db) : cp_(cp), db_(db) {}

  // Positions for row `r` of `in` into `s`; true when some position can
  // match nothing. With `vars_only`, the positions that hold no variable
  // keep what an earlier call gave them.
  bool operator()(const RowSet& in, std::size_t r, bool vars_only, std::array<Spec, 5>& s) {
    bool impossible = false;
    constexpr std::size_t kResolveOrder[] = {kA, kE, kV, kT, kAdded};
    for (const std::size_t pos : kResolveOrder) {
      const PatternTerm& t = cp_.terms[pos];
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
        attr_type_.reset();
        if (const auto a = id_of(spec)) {
          // Most patterns name one attribute for every row: look it up once.
          if (a != last_attr_) {
            last_attr_ = a;
            last_def_ = db_.schema().get(*a);
          }
          if (last_def_) attr_type_ = last_def_->value_type;
        }
      } else if (pos == kV && spec.kind == Spec::Kind::Known && attr_type_ && spec.value.kind() == Value::Kind::Long) {
        spec.value = coerce_for_type(std::move(spec.value), *attr_type_);
      }
      impossible = impossible || spec.kind == Spec::Kind::Never;
    }
    return impossible;
  }

 private:
  const CompiledPattern& cp_;
  const db::Db& db_;
  std::optional<EntityId> last_attr_;
  const core::Attribute* last_def_ = nullptr;
  std::optional<core::ValueType> attr_type_;  // of the attribute last resolved
};

// What each datom of a row's scan must satisfy and what it binds. Positions
// the scan's key prefix already fixes need no check (the value only without
// a hydrator: it may change what a datom shows); a variable met twice must
// match its earlier position when both are free.
struct RowScan {
  std::uint8_t checks[5], same[5], binds[5];
  std::size_t n_checks = 0, n_same = 0, n_binds = 0;

  [[gnu::always_inline]] RowScan(const CompiledPattern& cp, const std::array<Spec, 5>& s, const Scan& scan,
                                 bool plain_read) {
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
  }
};

// Whether readers may see an attribute, asked once per run of one attribute.
struct Visibility {
  std::optional<EntityId> attr;
  bool visible = false;
};

// Walks one row's range: each datom costs a unit of fuel and counts as
// examined; `on_match(offered)` gets the five positions of each datom the
// row's positions `s` match, the value as readers see it.
template <class OnMatch>
QueryResult<void> walk_range(ExecCtx& ctx, const db::Db& db, const CompiledPattern& cp, const std::array<Spec, 5>& s,
                             const RowScan& rs, const db::IndexSpan& range, bool plain_read, Visibility& seen,
                             Value& scratch, OnMatch&& on_match) {
  for (const db::IndexEntry entry : range) {
    if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
    --ctx.fuel;
    ++ctx.scanned;
    const core::Datom& d = entry.datom();
    const Value* shown;
    if (plain_read) {
      if (d.a() != seen.attr) {
        seen.attr = d.a();
        seen.visible = ctx.read.visible(d.a());
      }
      if (!seen.visible) continue;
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
    for (std::size_t k = 0; k < rs.n_checks && match; ++k) {
      match = value_match(s[rs.checks[k]].value, *offered[rs.checks[k]]);
    }
    for (std::size_t k = 0; k < rs.n_same && match; ++k) {
      match = value_match(*offered[cp.same_as[rs.same[k]]], *offered[rs.same[k]]);
    }
    if (match) on_match(offered);
  }
  return {};
}

const CompiledPattern& compiled(ExecCtx& ctx, const Clause& clause) {
  auto& cache = ctx.compiled().patterns;
  auto it = cache.find(&clause);
  if (it == cache.end()) it = cache.emplace(&clause, compile(ctx, std::get<Clause::Pattern>(clause.node))).first;
  return it->second;
}

}  // namespace

QueryResult<RowSet> eval_pattern(ExecCtx& ctx, const Clause& clause, const RowSet& in) {
  const auto& p = std::get<Clause::Pattern>(clause.node);
  const CompiledPattern& cp = compiled(ctx, clause);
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
  // its attribute.
  const bool plain_read = !ctx.read.hydrator();
  Visibility seen;
  // The last seek (none yet: empty), in indexes held for the whole clause.
  const std::shared_ptr<const db::Indexes> indexes = db.indexes();
  db::IndexSpan near;
  Resolver resolve(cp, db);
  bool fixed_impossible = false;
  // An attribute that is no variable is the same for every row, and so are
  // the other positions that hold no variable (the value coerced to the
  // attribute's type): those are resolved once.
  const bool attr_fixed = cp.terms[kA].kind != Term::Kind::Var;
  if (attr_fixed) fixed_impossible = resolve(in, 0, false, s);
  const std::vector<std::uint32_t> visit = entity_order(cp, in, plain_read);
  // Rows visited out of their order that bind nothing more (a filter) are
  // counted here and copied out in their own order afterwards: the input is
  // sorted, so the output then is too and needs no sort after the clause.
  std::vector<std::uint32_t> kept(visit.empty() ? 0 : in.size(), 0);
  // Rows whose entity a variable binds seek eavt by that entity and the
  // fixed attribute (and value, when it is a constant), one after another in
  // entity order, each in a leaf that is rarely in cache and whose search
  // waits on datom after datom: those seeks are batched.
  const bool batched = cp.terms[kE].kind == Term::Kind::Var && attr_fixed && !fixed_impossible && in.size() > 1;
  const std::optional<EntityId> batch_attr = batched ? id_of(s[kA]) : std::nullopt;
  const Value* batch_value =
      batched && batch_attr && cp.terms[kV].kind != Term::Kind::Var && s[kV].kind == Spec::Kind::Known ? &s[kV].value
                                                                                                      : nullptr;
  BatchedSeeks batch;
  const db::IndexSpan* range = &near;  // the span of the current row's seek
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
  bool batching = batched;
  if (batching) {
    db::SeekProbe first, last;
    if (probe_at(0, first) && probe_at(in.size() - 1, last) && dense(first.e->value(), last.e->value(), in.size()))
      batching = false;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t r = visit.empty() ? i : visit[i];
    if (batching) batch.ahead(*indexes, near, i, in.size(), probe_at);
    const bool impossible = attr_fixed ? resolve(in, r, true, s) || fixed_impossible : resolve(in, r, false, s);
    if (impossible) continue;

    const Scan scan = choose_index(db, s);
    const RowScan rs(cp, s, scan, plain_read);
    // Rows usually come sorted by the variables a seek binds, so each seek
    // starts from the previous one's leaf.
    if (batch.holds(i) && scan.order == IndexOrder::Eavt && scan.e == batch.probe(i).e &&
        scan.a == batch.probe(i).a && scan.v == batch.probe(i).v) {
      range = &batch.span(i);
    } else {
      near.seek_ahead(*indexes, scan.order, scan.e, scan.a, scan.v);
      range = &near;
    }
    // A lone input row takes every datom of its range: room for all at once.
    if (in.size() == 1) out.reserve(out.size() + static_cast<std::size_t>(std::ranges::distance(*range)));
    auto walked = walk_range(ctx, db, cp, s, rs, *range, plain_read, seen, scratch, [&](const Value* const* offered) {
      if (rs.n_binds == 0 && !kept.empty()) {
        ++kept[r];
        return;
      }
      const std::size_t at = out.add_copy(in, r);
      for (std::size_t k = 0; k < rs.n_binds; ++k) out.bind(at, *s[rs.binds[k]].slot, *offered[rs.binds[k]]);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  for (std::size_t r = 0; r < kept.size(); ++r) {
    for (std::uint32_t k = 0; k < kept[r]; ++k) out.add_copy(in, r);
  }
  return out;
}

// Patterns on one entity
//
// Patterns that follow one another in a clause list, each on the entity a
// variable binds in every row and on a constant attribute, seek eavt by
// that entity and attribute once per row each: a row then meets the same
// entity's leaf once per clause. Taken together, each row's entity is
// sought once and every clause's range is found from there (see
// IndexSpan::seek_in_entity), and no row set is built, sorted and read
// between the clauses.
//
// What that yields and charges is what the clauses do one after another.
// A pattern maps each row to rows that extend it, and what it yields and
// charges for a row depends on that row alone. The rows all bind the same
// slots, so rows that differ keep differing in what they extend: the
// normalized set after each clause is the union, over its input rows, of
// the normalized rows each gives, and each clause is charged the sum of
// its ranges over those rows. So each input row is taken through the
// clauses on its own, its rows normalized after each clause, which charges
// each clause's range for each of those rows, as the clause would. A
// failure can only be running out of fuel (constants that fail to convert,
// a missing source and a hydrator keep the clauses apart), and the datoms
// charged in all are the same, so the same budgets fail.

namespace {

// A pattern that can join such a run: its entity a variable, its attribute a
// constant id, and its constants converted.
struct EntityPattern {
  const CompiledPattern* cp = nullptr;
  Slot entity = 0;
  EntityId attr;
};

std::optional<EntityPattern> entity_pattern(ExecCtx& ctx, const Clause& clause) {
  if (clause.node.index() != 0) return std::nullopt;
  const CompiledPattern& cp = compiled(ctx, clause);
  if (!cp.db || cp.const_error || cp.terms[kE].kind != Term::Kind::Var || cp.terms[kA].kind != Term::Kind::Const) {
    return std::nullopt;
  }
  const auto attr = id_of(cp.terms[kA].constant);
  if (!attr) return std::nullopt;
  return EntityPattern{&cp, cp.terms[kE].slot, *attr};
}

}  // namespace

std::size_t entity_patterns(ExecCtx& ctx, const std::vector<Clause>& clauses, std::span<const std::size_t> order,
                            const RowSet& rows) {
  if (order.size() < 2 || ctx.profile || ctx.read.hydrator() || rows.empty()) return 0;
  if (clauses[order[0]].node.index() != 0 || clauses[order[1]].node.index() != 0) return 0;
  const auto first = entity_pattern(ctx, clauses[order[0]]);
  if (!first || !rows.bound(0, first->entity) || !rows.uniform_masks()) return 0;
  std::size_t n = 1;
  while (n < order.size()) {
    const auto next = entity_pattern(ctx, clauses[order[n]]);
    if (!next || next->cp->db != first->cp->db || next->entity != first->entity) break;
    ++n;
  }
  if (n < 2) return 0;
  // Each row's entity must be one an eavt seek takes.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!id_of(known(rows.value(r, first->entity)))) return 0;
  }
  return n;
}

QueryResult<RowSet> eval_entity_patterns(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                         std::span<const std::size_t> run, const RowSet& in) {
  struct Step {
    const CompiledPattern* cp;
    EntityId attr;
    std::array<Spec, 5> s;
    Resolver resolve;
    bool impossible;
  };
  std::vector<Step> steps;
  steps.reserve(run.size());
  for (const std::size_t c : run) {
    const EntityPattern ep = *entity_pattern(ctx, clauses[c]);
    Step& step = steps.emplace_back(Step{ep.cp, ep.attr, {}, Resolver(*ep.cp, *ep.cp->db), false});
    step.impossible = step.resolve(in, 0, false, step.s);
  }
  const db::Db& db = *steps[0].cp->db;
  const Slot entity_slot = steps[0].cp->terms[kE].slot;
  const std::shared_ptr<const db::Indexes> indexes = db.indexes();
  RowSet out(in.width());
  out.reserve(in.size());
  RowSet from(in.width()), to(in.width());
  Visibility seen;
  Value scratch;
  // Rows in entity order, their entities sought a batch at a time when
  // they lie apart (as eval_pattern does).
  const std::vector<std::uint32_t> visit = entity_order(*steps[0].cp, in, true);
  auto entity_at = [&](std::size_t i) {
    return *id_of(known(in.value(visit.empty() ? i : visit[i], entity_slot)));
  };
  const bool batching = in.size() > 1 && !dense(entity_at(0).value(), entity_at(in.size() - 1).value(), in.size());
  BatchedSeeks batch;
  db::IndexSpan near, range;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t r = visit.empty() ? i : visit[i];
    const EntityId e = entity_at(i);
    const db::IndexSpan* entity = &near;
    if (batching) {
      batch.ahead(*indexes, near, i, in.size(), [&](std::size_t k, db::SeekProbe& probe) {
        probe = db::SeekProbe{entity_at(k), std::nullopt, nullptr};
        return true;
      });
    }
    if (batch.holds(i)) {
      entity = &batch.span(i);
    } else {
      near.seek_ahead(*indexes, IndexOrder::Eavt, e, std::nullopt, nullptr);
    }
    // The rows of this input row before the current step: the row itself,
    // then those the steps so far gave.
    const RowSet* rows = &in;
    std::size_t rows_from = r, rows_to = r + 1;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      Step& step = steps[k];
      const bool last = k + 1 == steps.size();
      RowSet& dest = last ? out : to;
      if (!step.impossible) {
        for (std::size_t q = rows_from; q < rows_to; ++q) {
          if (step.resolve(*rows, q, true, step.s)) continue;
          const std::array<Spec, 5>& s = step.s;
          const Value* v = s[kV].kind == Spec::Kind::Known ? &s[kV].value : nullptr;
          range.seek_in_entity(*indexes, *entity, e, step.attr, v);
          const RowScan rs(*step.cp, s, Scan{IndexOrder::Eavt, e, step.attr, v}, true);
          auto walked = walk_range(ctx, db, *step.cp, s, rs, range, true, seen, scratch, [&](const Value* const* offered) {
            const std::size_t at = dest.add_copy(*rows, q);
            for (std::size_t b = 0; b < rs.n_binds; ++b) dest.bind(at, *s[rs.binds[b]].slot, *offered[rs.binds[b]]);
          });
          if (!walked) return std::unexpected(std::move(walked.error()));
        }
      }
      if (last) break;
      to.normalize();
      std::swap(from, to);
      to.clear();
      if (from.empty()) break;
      rows = &from;
      rows_from = 0;
      rows_to = from.size();
    }
    from.clear();
  }
  return out;
}

}  // namespace zetrel::query::detail
