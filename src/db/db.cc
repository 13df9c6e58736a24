#include "db/db.h"

#include <algorithm>
#include <utility>

#include "core/value_encoding.h"
#include "db/bootstrap.h"
#include "db/schemadatoms.h"

namespace zetrel::db {

using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;

Db::Db()
    : schema_(std::make_shared<const core::Schema>()),
      idents_(std::make_shared<const core::Idents>()),
      interner_(std::make_shared<const core::KeywordInterner>()) {
  fresh_cells();
}

void Db::fresh_cells() {
  indexes_ = std::make_shared<const OnceCell<Indexes>>();
  stats_ = std::make_shared<const OnceCell<PlannerStats>>();
}

Db Db::with_schema(core::Schema schema) {
  bootstrap::install_schema(schema);
  Db db;
  db.schema_ = std::make_shared<const core::Schema>(std::move(schema));
  return db;
}

Db Db::from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                             std::shared_ptr<const core::KeywordInterner> interner,
                             std::span<const Datom> datoms) {
  bootstrap::install(schema, idents);
  Db db;
  db.basis_t_ = basis_t;
  db.schema_ = std::make_shared<const core::Schema>(std::move(schema));
  db.idents_ = std::make_shared<const core::Idents>(std::move(idents));
  db.interner_ = std::move(interner);
  db.complete_history_ = false;
  for (const Datom& d : datoms) {
    if (d.a() == attr_id::kTxInstant && d.v().kind() == Value::Kind::Instant && d.added() && d.e() == d.tx() &&
        d.tx().partition() == 1) {
      db.instants_ = db.instants_.record(d.tx().t(), d.v().as_instant());
    }
  }
  db.recorded_ = db.recorded_.append(datoms);
  return db;
}

Db Db::with_naming(core::Idents idents, std::shared_ptr<const core::KeywordInterner> interner) const {
  Db next = *this;
  core::Schema schema = *schema_;
  bootstrap::install(schema, idents);
  if (!(schema == *schema_)) {
    next.schema_ = std::make_shared<const core::Schema>(std::move(schema));
    next.fresh_cells();  // coverage of avet may differ under the new schema
  }
  next.idents_ = std::make_shared<const core::Idents>(std::move(idents));
  next.interner_ = std::move(interner);
  return next;
}

Db Db::with_protection_classes(std::map<core::EntityId, core::ProtectionClass> classes) const {
  Db next = *this;
  core::Schema schema = *schema_;
  schema.classes = std::move(classes);
  next.schema_ = std::make_shared<const core::Schema>(std::move(schema));
  return next;
}

Db Db::apply_transaction(std::uint64_t t, std::span<const Datom> datoms) const {
  Db next = *this;
  const bool changes = schemadatoms::changes_schema(datoms);
  if (schemadatoms::touches_naming(datoms)) {
    core::Schema schema = *schema_;
    core::Idents idents = *idents_;
    schemadatoms::derive(schema, idents, *interner_, t, datoms);
    next.schema_ = std::make_shared<const core::Schema>(std::move(schema));
    next.idents_ = std::make_shared<const core::Idents>(std::move(idents));
    if (changes) ++next.schema_generation_;
  }
  next.basis_t_ = t;
  next.fresh_cells();

  std::shared_ptr<const Indexes> built = view_.kind == DbView::Kind::Current && !changes
                                             ? indexes_->get_if_built()
                                             : nullptr;
  if (!built) {
    next.recorded_ = recorded_.append(datoms);
    return next;
  }
  std::vector<const Datom*> placed;
  next.recorded_ = recorded_.append(datoms, &placed);
  next.indexes_ = std::make_shared<const OnceCell<Indexes>>(
      std::make_shared<const Indexes>(Indexes::apply(*built, next.recorded_, placed, *next.schema_)));
  return next;
}

Db Db::with_transaction_at(std::uint64_t t, std::int64_t instant_ms, std::span<const Datom> datoms) const {
  const EntityId tx = EntityId::tx(t & EntityId::kLowMask);
  std::optional<std::int64_t> found;
  for (const Datom& d : datoms) {
    if (d.a() != attr_id::kTxInstant || d.e() != tx || d.v().kind() != Value::Kind::Instant) continue;
    if (d.added()) found = d.v().as_instant();
    else if (found && *found == d.v().as_instant()) found.reset();
  }
  Db next;
  if (found) {
    next = apply_transaction(t, datoms);
  } else {
    std::vector<Datom> with_instant(datoms.begin(), datoms.end());
    with_instant.emplace_back(tx, attr_id::kTxInstant, Value::instant(instant_ms), tx, true);
    next = apply_transaction(t, with_instant);
  }
  next.instants_ = next.instants_.record(t, found.value_or(instant_ms));
  return next;
}

IndexFilter Db::effective_filter() const noexcept {
  switch (view_.kind) {
    case DbView::Kind::AsOf:
      if (view_.t < basis_t_) return {IndexFilter::Kind::AsOf, view_.t};
      break;
    case DbView::Kind::Since:
      if (view_.t != 0) return {IndexFilter::Kind::Since, view_.t};
      break;
    case DbView::Kind::History:
      return {IndexFilter::Kind::History, 0};
    case DbView::Kind::Current:
      break;
  }
  return {IndexFilter::Kind::Current, 0};
}

Db Db::with_view(DbView view) const {
  Db next = *this;
  if (view == view_) return next;
  next.view_ = view;
  if (next.effective_filter() != effective_filter()) next.fresh_cells();
  return next;
}

std::shared_ptr<const Indexes> Db::indexes() const {
  return indexes_->get([&] { return Indexes::build(recorded_, *schema_, effective_filter()); });
}

core::ByteVec Db::key_prefix(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a,
                             const Value* v) {
  const KeyProbe p = KeyProbe::components(order, e, a, v);
  core::ByteVec out;
  // Components in the order's sequence; the probe holds exactly the leading
  // ones that were given.
  static constexpr char kSeq[4][3] = {{'e', 'a', 'v'}, {'a', 'e', 'v'}, {'a', 'v', 'e'}, {'v', 'a', 'e'}};
  for (int i = 0; i < p.full; ++i) {
    switch (kSeq[static_cast<int>(order)][i]) {
      case 'e': core::encode_into(*p.e, out); break;
      case 'a': core::encode_into(*p.a, out); break;
      default: core::encode_into(*p.v, out); break;
    }
  }
  return out;
}

DatomRange Db::datoms_prefix(IndexOrder order, core::ByteSpan prefix) const {
  auto ix = indexes();
  const KeyProbe probe = KeyProbe::from_bytes(order, ix->history, prefix);
  return DatomRange(std::move(ix), order, probe);
}

DatomRange Db::datoms(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) const {
  return DatomRange(indexes(), order, KeyProbe::components(order, e, a, v));
}

std::optional<EntityId> Db::lookup(EntityId attr, const Value& value) const {
  if (avet_covered(*schema_, attr)) {
    const DatomRange r = datoms(IndexOrder::Avet, std::nullopt, attr, &value);
    if (r.empty()) return std::nullopt;
    return (*r.begin()).datom().e();
  }
  for (const IndexEntry entry : datoms(IndexOrder::Aevt, std::nullopt, attr, nullptr)) {
    if (entry.datom().v() == value) return entry.datom().e();
  }
  return std::nullopt;
}

std::vector<Value> Db::values(EntityId e, EntityId a) const {
  std::vector<Value> out;
  for (const IndexEntry entry : datoms(IndexOrder::Eavt, e, a, nullptr)) out.push_back(entry.datom().v());
  return out;
}

namespace {

PlannerStats build_stats(const Indexes& ix, const core::Schema& schema) {
  PlannerStats s;
  s.total_datoms = ix.eavt.size();
  std::optional<std::uint64_t> last_e;
  for (const Datom* d : ix.eavt) {
    if (last_e != d->e().value()) ++s.entity_count;
    last_e = d->e().value();
  }
  // aevt groups each attribute's datoms, sorted by entity.
  std::vector<const Value*> values;
  auto it = ix.aevt.begin();
  while (it != ix.aevt.end()) {
    const EntityId a = (*it)->a();
    AttrStats st;
    values.clear();
    std::optional<std::uint64_t> prev_e;
    for (; it != ix.aevt.end() && (*it)->a() == a; ++it) {
      const Datom* d = *it;
      ++st.count;
      if (prev_e != d->e().value()) ++st.distinct_entities;
      prev_e = d->e().value();
      values.push_back(&d->v());
    }
    std::sort(values.begin(), values.end(), [](const Value* x, const Value* y) { return compare_values(*x, *y) < 0; });
    for (std::size_t i = 0; i < values.size(); ++i)
      if (i == 0 || compare_values(*values[i - 1], *values[i]) != 0) ++st.distinct_values;
    st.protected_ = schema.is_protected(a);
    s.per_attr.emplace(a, st);
  }
  return s;
}

}  // namespace

const PlannerStats& Db::planner_stats() const {
  return *stats_->get([&] { return build_stats(*indexes(), *schema_); });
}

DbStats Db::stats() const {
  const PlannerStats& s = planner_stats();
  return {s.total_datoms, s.entity_count, s.per_attr.size()};
}

}  // namespace zetrel::db
