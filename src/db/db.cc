/*
 * Derives immutable database values from one another and answers reads on them. A derivation
 * copies its source, replaces the parts that differ, and settles whether the copy keeps the shared
 * index and statistics cells, takes unbuilt ones, or gets cells filled in advance. Reads go
 * through the index cell, which builds from the log, the schema and the effective filter on first
 * use; statistics are built from those indexes. The lineage lets values that extend one log find
 * each other's view cells, so a value that leaves that line needs a lineage of its own.
 */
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
      interner_(std::make_shared<const core::KeywordInterner>()),
      lineage_(std::make_shared<Lineage>(0)) {
  fresh_cells();
}

void Db::fresh_cells() { set_cells(ViewCells::fresh()); }

Db Db::detached() const {
  Db next = *this;
  next.fresh_cells();
  // With the old lineage kept, a later with_view could find cells cached by the values this one
  // came from.
  next.lineage_ = std::make_shared<Lineage>(recorded_.size());
  return next;
}

Db Db::with_schema(core::Schema schema) {
  bootstrap::install_schema(schema);
  Db db;
  // The cells from Db() can stay: they are unbuilt, and the schema is read only when a build runs.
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
    // Accepts an instant only when it is asserted on the transaction entity that wrote it; an
    // instant on another entity, or a retraction, says nothing about when a transaction happened.
    if (d.a() == attr_id::kTxInstant && d.v().kind() == Value::Kind::Instant && d.added() && d.e() == d.tx() &&
        d.tx().partition() == 1) {
      db.instants_ = db.instants_.record(d.tx().t(), d.v().as_instant());
    }
  }
  db.recorded_ = db.recorded_.append(datoms);
  // Starts at the log's present length because apply_transaction extends from recorded_.size():
  // after a 500-datom log, the next extend begins at 500, not 0.
  db.lineage_ = std::make_shared<Lineage>(db.recorded_.size());
  return db;
}

Db Db::with_naming(core::Idents idents, std::shared_ptr<const core::KeywordInterner> interner) const {
  Db next = *this;
  core::Schema schema = *schema_;
  bootstrap::install(schema, idents);
  // An equal schema keeps its old pointer, and with it the cells already built.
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

namespace {

// What planner statistics depend on in a schema: avet coverage (attribute
// definitions) and the protected flags (protection timelines).
bool same_stats_inputs(const core::Schema& a, const core::Schema& b) {
  // The address test skips the deep comparison for values sharing a schema. Protection classes are
  // not compared, so a difference in them alone does not stop statistics from being carried.
  return &a == &b || (a.attrs == b.attrs && a.protection_timelines == b.protection_timelines);
}

// True when every datom belongs to a transaction after `basis` and at most
// `t`, so that appending them keeps a lineage's logs in t order.
bool only_later_history(std::span<const Datom> datoms, std::uint64_t basis, std::uint64_t t) {
  // With basis 7 and t 9, datoms of 8 and 9 pass, while 7 or 10 fails the whole batch. An empty
  // batch passes.
  return std::all_of(datoms.begin(), datoms.end(), [&](const Datom& d) {
    const std::uint64_t dt = d.tx().t();
    return dt > basis && dt <= t;
  });
}

}  // namespace

// Works on a copy in three stages: schema and naming, then log and lineage, then prefilled cells
// if the predecessor's indexes can be carried. Returning after the second stage is valid, since
// the unbuilt cells are built from the new log on first read.
Db Db::apply_transaction(std::uint64_t t, std::span<const Datom> datoms) const {
  Db next = *this;
  const bool changes = schemadatoms::changes_schema(datoms);
  if (schemadatoms::touches_naming(datoms)) {
    core::Schema schema = *schema_;
    core::Idents idents = *idents_;
    schemadatoms::derive(schema, idents, *interner_, t, datoms);
    // An unchanged schema keeps its identity, which view caches and carried
    // statistics key on.
    if (!(schema == *schema_)) next.schema_ = std::make_shared<const core::Schema>(std::move(schema));
    next.idents_ = std::make_shared<const core::Idents>(std::move(idents));
    if (changes) ++next.schema_generation_;
  }
  next.basis_t_ = t;
  // The copy still shares the predecessor's cells, which describe the log without these datoms.
  next.fresh_cells();

  // Tests the view's kind, not its effective filter: as_of(9) at basis 9 filters nothing, but the
  // same view at basis 10 does, so its indexes cannot be carried forward. get_if_built starts no
  // build.
  std::shared_ptr<const Indexes> built = view_.kind == DbView::Kind::Current && !changes
                                             ? indexes_->get_if_built()
                                             : nullptr;
  std::vector<const Datom*> placed;
  next.recorded_ = recorded_.append(datoms, built ? &placed : nullptr);
  // The order check comes first, so a batch that is out of order never reaches extend on the
  // shared lineage.
  const bool in_line =
      only_later_history(datoms, basis_t_, t) && lineage_->extend(recorded_.size(), next.recorded_.size());
  if (!in_line) next.lineage_ = std::make_shared<Lineage>(next.recorded_.size());
  if (!built) return next;

  std::shared_ptr<const ViewStats> stats = stats_->get_if_built();
  if (stats && !(stats->uncovered_values && same_stats_inputs(*schema_, *next.schema_))) stats = nullptr;
  std::optional<ViewStats> carried;
  // Copied because the update changes the statistics in place, while the originals stay shared
  // with the predecessor and its copies.
  if (stats) carried.emplace(*stats);
  // Must run before `carried` is moved into its cell below, as this call brings those statistics
  // up to date.
  next.indexes_ = std::make_shared<const OnceCell<Indexes>>(std::make_shared<const Indexes>(
      Indexes::apply(*built, next.recorded_, placed, *next.schema_, carried ? &*carried : nullptr)));
  if (carried) {
    next.stats_ = std::make_shared<const OnceCell<ViewStats>>(std::make_shared<const ViewStats>(std::move(*carried)));
  }
  return next;
}

Db Db::with_transaction_at(std::uint64_t t, std::int64_t instant_ms, std::span<const Datom> datoms) const {
  const EntityId tx = EntityId::tx(t & EntityId::kLowMask);
  std::optional<std::int64_t> found;
  for (const Datom& d : datoms) {
    if (d.a() != attr_id::kTxInstant || d.e() != tx || d.v().kind() != Value::Kind::Instant) continue;
    // Replays the datoms in order: asserting 100 then 200 leaves 200, and retracting 100
    // afterwards changes nothing, but retracting 200 clears it, so instant_ms is added below.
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
  // Records the same instant that the log holds for this transaction. apply_transaction alone
  // leaves the instants table untouched.
  next.instants_ = next.instants_.record(t, found.value_or(instant_ms));
  return next;
}

// Reduces views that exclude nothing to Current so that they share its cells. At basis 10,
// as_of(10) and as_of(12) become Current while as_of(9) filters at 9; since(0) is Current too.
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
  if (next.effective_filter() == effective_filter()) return next;
  // Remembering this view's cells too lets a later switch back find them.
  lineage_->remember(cache_key(), cells());
  // The key includes the effective filter, so it must be computed on `next` after its view is set.
  next.set_cells(lineage_->cells(next.cache_key()));
  return next;
}

const std::shared_ptr<const Indexes>& Db::built_indexes() const {
  return indexes_->get([&] { return Indexes::build(recorded_, *schema_, effective_filter()); });
}

std::shared_ptr<const Indexes> Db::indexes() const { return built_indexes(); }

core::ByteVec Db::key_prefix(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a,
                             const Value* v) {
  const KeyProbe p = KeyProbe::components(order, e, a, v);
  core::ByteVec out;
  // Components in the order's sequence; the probe holds exactly the leading
  // ones that were given.
  static constexpr char kSeq[4][3] = {{'e', 'a', 'v'}, {'a', 'e', 'v'}, {'a', 'v', 'e'}, {'v', 'a', 'e'}};
  // Rows are picked by the numeric value of `order`, so they must follow the enum's sequence. For
  // Avet with a and v given, full is 2 and a then v are encoded; with only e given, a is missing
  // and the result is empty.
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
  // Reads ix->history before `ix` is moved into the range, since decoding depends on which key
  // form the entries use.
  const KeyProbe probe = KeyProbe::from_bytes(order, ix->history, prefix);
  return DatomRange(std::move(ix), order, probe);
}

DatomRange Db::datoms(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) const {
  return DatomRange(indexes(), order, e, a, v);
}

IndexSpan Db::seek(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) const {
  return IndexSpan(*built_indexes(), order, e, a, v);
}

std::optional<EntityId> Db::lookup(EntityId attr, const Value& value) const {
  // Avet sorts by attribute, value, then entity, so the first entry answers the lookup; a miss
  // there is conclusive only for a covered attribute.
  if (avet_covered(*schema_, attr)) {
    const IndexSpan r = seek(IndexOrder::Avet, std::nullopt, attr, &value);
    if (r.empty()) return std::nullopt;
    return (*r.begin()).datom().e();
  }
  // The value is not passed to the seek: in aevt the entity comes before it, so it cannot narrow
  // the range, and each entry is compared instead.
  for (const IndexEntry entry : seek(IndexOrder::Aevt, std::nullopt, attr, nullptr)) {
    if (entry.datom().v() == value) return entry.datom().e();
  }
  return std::nullopt;
}

std::vector<Value> Db::values(EntityId e, EntityId a) const {
  std::vector<Value> out;
  for (const IndexEntry entry : seek(IndexOrder::Eavt, e, a, nullptr)) out.push_back(entry.datom().v());
  return out;
}

const PlannerStats& Db::planner_stats() const {
  // Only statistics of an unfiltered current view can be carried by apply_transaction, so other
  // views are built as not carryable.
  const bool carryable = effective_filter().kind == IndexFilter::Kind::Current;
  return stats_->get([&] { return ViewStats::build(*indexes(), *schema_, carryable); })->planner;
}

runtime::Awaitable<bool> Db::build_indexes_async(runtime::Runtime& rt) const { return build_async(*this, false, rt); }

runtime::Awaitable<bool> Db::build_planner_stats_async(runtime::Runtime& rt) const {
  return build_async(*this, true, rt);
}

runtime::Awaitable<bool> Db::build_async(Db self, bool with_stats, runtime::Runtime& rt) {
  // The builders capture only what they read (shared, immutable parts), so
  // the pool thread never depends on this frame.
  const auto indexes = co_await self.indexes_->get_async(
      [log = self.recorded_, schema = self.schema_, filter = self.effective_filter()] {
        return Indexes::build(log, *schema, filter);
      },
      rt);
  // A null result means the wait was cancelled, so there is nothing to build statistics from.
  if (!indexes) co_return false;
  if (!with_stats) co_return true;
  const bool carryable = self.effective_filter().kind == IndexFilter::Kind::Current;
  // Captures the indexes just awaited, so the statistics build never has to wait on the index cell
  // from a pool thread.
  const auto stats = co_await self.stats_->get_async(
      [indexes, schema = self.schema_, carryable] { return ViewStats::build(*indexes, *schema, carryable); }, rt);
  co_return stats != nullptr;
}

DbStats Db::stats() const {
  const PlannerStats& s = planner_stats();
  return {s.total_datoms, s.entity_count, s.per_attr.size()};
}

}  // namespace zetrel::db
