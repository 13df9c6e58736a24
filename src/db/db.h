#pragma once

// The immutable database value.
//
// A Db holds everything a reader needs at one basis t, seen through one view
// (current, as-of, since or history): the log of every datom it was built
// from, the schema, the ident and keyword tables, the transaction instants,
// and two initialise-once cells with the four index maps and the planner
// statistics of its view, built on first use. Copies are cheap (shared
// pointers and persistent structures) and share the cells, so the indexes of
// a value are built once whichever copy asks first. A value is never changed:
// every derivation returns a new value sharing what it can. Values may be
// read from any number of threads.
//
// Operation names: Db() is the empty default value, Db::with_schema is the
// constructor from a schema (bootstrap attributes installed), the rest keep
// their names (from_current_snapshot, with_naming, apply_transaction,
// with_transaction_at, as_of, since, history, with_view, as_of_instant,
// since_instant, key_prefix, datoms_prefix, lookup, values, stats,
// planner_stats).
//
// The schema is shared between values whose transactions leave it alone and
// copied (then changed) by a transaction that changes it.
//
// Keeping up with a transaction stream. A value derived by a transaction
// from a value whose Current indexes are built gets its indexes updated
// incrementally, and, when the predecessor's planner statistics are built
// too and the schema's attributes and protection are unchanged, its
// statistics as well; so once a peer's value has been read, every later
// value is ready to read without a rebuild. Views (as_of, since, history)
// find their cells in a small cache shared by the values of one lineage
// (db/lineage.h): asking the same view again, or the same as-of view of a
// later value, shares one build.
//
// What blocks. These run the CPU-heavy builds of the index maps (O(n log n)
// over the log) or of the statistics (O(n log n) over the view) on the
// calling thread when the cells are not built, or wait for another thread's
// build: indexes(), datoms_prefix(), datoms(), seek(), lookup(), values(), stats(),
// planner_stats(). apply_transaction() and with_transaction_at() cost time
// proportional to the transaction (times log n), plus a copy of the schema
// when the transaction touches it. Everything else is cheap.
//
// Async code on the runtime's I/O threads must not trigger a build there:
// it first awaits build_indexes_async() (for scans) or
// build_planner_stats_async() (for queries, which also need the
// statistics), which run the builds on the blocking pool and share them
// with every concurrent caller; the reads that follow on that value, and on
// every copy of it, find the cells built. A large transaction is applied on
// the blocking pool too (runtime::run_blocking).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/datom.h"
#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/datom_log.h"
#include "db/datom_range.h"
#include "db/db_view.h"
#include "db/indexes.h"
#include "db/lineage.h"
#include "db/once_cell.h"
#include "db/planner_stats.h"
#include "db/tx_instants.h"
#include "db/view_stats.h"
#include "runtime/runtime.h"

namespace zetrel::db {

class Db {
 public:
  // basis_t 0, empty schema/log/idents, a fresh interner, generation 0, the
  // Current view, no instants, unbuilt cells, complete history.
  Db();

  // The empty value with `schema` plus the bootstrap attributes. Idents
  // arrive later, with with_naming.
  static Db with_schema(core::Schema schema);

  // A Current value at `basis_t` whose log starts with a snapshot's current
  // datoms (so history views show only what happens after it). Bootstrap
  // attributes and idents are installed; instants come from the datoms'
  // :db/txInstant assertions on their own transactions.
  static Db from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                                  std::shared_ptr<const core::KeywordInterner> interner,
                                  std::span<const core::Datom> datoms);

  // The same value with new ident and keyword tables (bootstrap attributes
  // and idents installed into them and into the schema).
  Db with_naming(core::Idents idents, std::shared_ptr<const core::KeywordInterner> interner) const;
  // The same value with the schema's protection classes replaced. Indexes do
  // not depend on classes, so the cells are kept.
  Db with_protection_classes(std::map<core::EntityId, core::ProtectionClass> classes) const;

  // The next value after transaction `t`: schema and naming derived from the
  // datoms, the datoms appended to the log, indexes updated incrementally
  // when this value's are built, its view is Current and the schema does not
  // change; otherwise they are built on first read. Planner statistics are
  // carried the same way when this value's are built and the schema's
  // attributes and protection stay as they are.
  Db apply_transaction(std::uint64_t t, std::span<const core::Datom> datoms) const;
  // apply_transaction, adding a :db/txInstant datom of `instant_ms` on the
  // transaction entity unless the datoms carry one, and recording the
  // transaction's instant.
  Db with_transaction_at(std::uint64_t t, std::int64_t instant_ms, std::span<const core::Datom> datoms) const;

  // The same value seen through `view`. A view with this value's effective
  // filter shares its cells; any other takes its cells from the lineage's
  // cache, where the same view of this value (or, for as-of views, of any
  // value of the lineage) may already be built.
  Db with_view(DbView view) const;
  Db as_of(std::uint64_t t) const { return with_view(DbView::as_of(t)); }
  Db since(std::uint64_t t) const { return with_view(DbView::since(t)); }
  Db history() const { return with_view(DbView::history()); }
  // The view at the t of the greatest recorded instant at or before `ms`
  // (t 0 when there is none).
  Db as_of_instant(std::int64_t ms) const { return as_of(instants_.t_at_or_before(ms)); }
  Db since_instant(std::int64_t ms) const { return since(instants_.t_at_or_before(ms)); }

  // The key prefix of the given leading components in `order`'s own
  // sequence, stopping at the first one not given; never a tx suffix.
  static core::ByteVec key_prefix(core::IndexOrder order, std::optional<core::EntityId> e,
                                  std::optional<core::EntityId> a, const core::Value* v);
  // The entries of index `order` of this view whose keys start with
  // `prefix` (any bytes), in key order. Builds the indexes if needed.
  DatomRange datoms_prefix(core::IndexOrder order, core::ByteSpan prefix) const;
  // The same scan for key_prefix(order, e, a, v), without the bytes.
  DatomRange datoms(core::IndexOrder order, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
                    const core::Value* v) const;
  // The same scan borrowed: valid while this value (or a copy sharing its
  // indexes) lives, and cheaper to find, as it takes no reference. For the
  // many short seeks of one read that holds the value throughout.
  IndexSpan seek(core::IndexOrder order, std::optional<core::EntityId> e, std::optional<core::EntityId> a,
                 const core::Value* v) const;

  // An entity holding `value` for `attr`: through avet when the attribute is
  // covered (the smallest such entity), else by scanning the attribute in aevt.
  std::optional<core::EntityId> lookup(core::EntityId attr, const core::Value& value) const;
  // The values of (e, a), in index order.
  std::vector<core::Value> values(core::EntityId e, core::EntityId a) const;

  DbStats stats() const;
  const PlannerStats& planner_stats() const;

  // Builds the index maps, then also the planner statistics, of this view
  // on the blocking pool of `rt`, unless they are built; a build in progress
  // elsewhere (sync or async) is joined, not repeated. True once they are
  // built; false when the task was cancelled while waiting for another
  // caller's build. The value is copied into the task, so the caller's copy
  // may go away meanwhile.
  runtime::Awaitable<bool> build_indexes_async(runtime::Runtime& rt = runtime::Runtime::global()) const;
  runtime::Awaitable<bool> build_planner_stats_async(runtime::Runtime& rt = runtime::Runtime::global()) const;

  // The same value with unbuilt cells of its own and a lineage of its own:
  // nothing it builds is shared with the values it came from. For
  // measurements and for checking a carried or cached result against a
  // fresh build.
  Db detached() const;

  std::uint64_t basis_t() const noexcept { return basis_t_; }
  const core::Schema& schema() const noexcept { return *schema_; }
  const DatomLog& recorded() const noexcept { return recorded_; }
  const core::Idents& idents() const noexcept { return *idents_; }
  const core::KeywordInterner& interner() const noexcept { return *interner_; }
  const std::shared_ptr<const core::KeywordInterner>& shared_interner() const noexcept { return interner_; }
  const std::shared_ptr<const core::Idents>& shared_idents() const noexcept { return idents_; }
  const std::shared_ptr<const core::Schema>& shared_schema() const noexcept { return schema_; }
  std::uint64_t schema_generation() const noexcept { return schema_generation_; }
  const DbView& view() const noexcept { return view_; }
  const TxInstants& instants() const noexcept { return instants_; }
  bool complete_history() const noexcept { return complete_history_; }

  // Which datoms this view's indexes hold (views with one filter share cells).
  IndexFilter effective_filter() const noexcept;
  // The index maps of this view, built on first use.
  std::shared_ptr<const Indexes> indexes() const;
  bool indexes_built() const { return indexes_->get_if_built() != nullptr; }
  bool stats_built() const { return stats_->get_if_built() != nullptr; }
  // True when both values share one index cell (and so one build).
  bool shares_indexes_with(const Db& o) const noexcept { return indexes_ == o.indexes_; }
  bool shares_stats_with(const Db& o) const noexcept { return stats_ == o.stats_; }

 private:
  void fresh_cells();
  // The index maps, built on first use; the reference lives as long as this
  // value's cell.
  const std::shared_ptr<const Indexes>& built_indexes() const;
  ViewCells cells() const { return {indexes_, stats_}; }
  void set_cells(const ViewCells& c) {
    indexes_ = c.indexes;
    stats_ = c.stats;
  }
  Lineage::Key cache_key() const { return Lineage::key(effective_filter(), schema_, recorded_.size()); }
  static runtime::Awaitable<bool> build_async(Db self, bool with_stats, runtime::Runtime& rt);

  std::uint64_t basis_t_ = 0;
  std::shared_ptr<const core::Schema> schema_;
  DatomLog recorded_;
  std::shared_ptr<const core::Idents> idents_;
  std::shared_ptr<const core::KeywordInterner> interner_;
  std::uint64_t schema_generation_ = 0;
  DbView view_;
  TxInstants instants_;
  std::shared_ptr<const OnceCell<Indexes>> indexes_;
  std::shared_ptr<const OnceCell<ViewStats>> stats_;
  std::shared_ptr<Lineage> lineage_;
  bool complete_history_ = true;
};

}  // namespace zetrel::db
