/*
 * Answers queries, insights, pulls, datom scans and statistics from one immutable database value.
 * Each public read hands a shared pointer to its backend and its arguments to a coroutine, which
 * obtains the hydrator where the read opens values and then runs the matching _now method on the
 * blocking pool. Those methods check their arguments against the viewed database first, report a
 * hydrator failure next, and evaluate last. Datoms from an index scan and datoms listed by the
 * change feed become rows through one template, so protected values are treated alike in both.
 */
#include "client/local_db_backend.h"

#include <array>
#include <limits>

#include "client/local_peer.h"
#include "client/resolve_eid.h"
#include "client/scan_key.h"
#include "query/ast.h"
#include "query/boundary.h"
#include "query/pull.h"
#include "query/run.h"

namespace zetrel::client {
namespace {

// query_now casts the engine's shape straight to FindShape, so the two enums must agree number by
// number. Reordering one of them stops the build here instead of mislabelling answers; a shape
// added later needs its own line.
static_assert(static_cast<int>(query::FindSpec::Shape::Rel) == static_cast<int>(FindShape::Relation) &&
              static_cast<int>(query::FindSpec::Shape::Coll) == static_cast<int>(FindShape::Collection) &&
              static_cast<int>(query::FindSpec::Shape::Tuple) == static_cast<int>(FindShape::Tuple) &&
              static_cast<int>(query::FindSpec::Shape::Scalar) == static_cast<int>(FindShape::Scalar));

// `hydrator` must hold a value, since dereferencing a failed result is undefined.
// with_query_inputs and pull_now both test it before they call this.
db::ReadContext read_context(const LocalDbBackend::HydratorResult& hydrator) {
  return db::ReadContext(*hydrator, nullptr);
}

// ---- datoms ----

inline constexpr char kAtMostThree[] = "at most three components";

// `shown` comes separately from the datom because for a protected attribute d.v() is the stored
// form, while the row must carry the opened one. The other columns are taken from the datom as
// they are.
DatomRow row_of(const core::Datom& d, const core::Value& shown, const core::KeywordInterner& interner,
               const core::Idents& idents) {
  return DatomRow{d.e(), d.a(), query::boundary::value_to_edn(&interner, &idents, shown), d.tx().value(), d.added()};
}

// The rows of the datoms `get` yields for [begin, end), at most `wanted`, in
// that order. The hydrator shows the values of unprotected attributes as
// stored, so when the schema protects nothing it is not asked at all.
template <class It, class Get>
ClientResult<std::vector<DatomRow>> rows_of(const db::Db& d, It begin, It end, Get get, std::uint64_t wanted,
                                            const db::Hydrator& hydrator) {
  const core::Schema& schema = d.schema();
  const core::KeywordInterner& interner = d.interner();
  const core::Idents& idents = d.idents();
  std::vector<DatomRow> rows;
  if (schema.protection_timelines.empty()) {
    // Without protection each datom gives exactly one row, so a first pass can count them and the
    // vector is allocated once. `wanted` itself can't be reserved: it may be the largest uint64
    // when there is no limit. Ten datoms with `wanted` 3 give n = 3. The range is walked twice, so
    // its iterators must allow a second pass.
    std::uint64_t n = 0;
    for (auto it = begin; it != end && n < wanted; ++it) ++n;
    rows.reserve(n);
    for (auto it = begin; it != end && rows.size() < n; ++it) {
      const core::Datom& datom = get(it);
      rows.push_back(row_of(datom, datom.v(), interner, idents));
    }
    return rows;
  }
  // The bound counts rows, not datoms visited. With `wanted` 2 and datoms that open as Show,
  // Hidden, Show, all three are visited and two rows come out. Nothing is reserved, as the number
  // of withheld values is unknown until they are opened.
  for (auto it = begin; it != end && rows.size() < wanted; ++it) {
    const core::Datom& datom = get(it);
    auto opened = hydrator.hydrate(schema, interner, datom.e(), datom.a(), datom.v());
    // One value that fails to open fails the whole read; the rows gathered so far are dropped, not
    // returned as a partial answer.
    if (!opened) return std::unexpected(ClientError::query(query::QueryError::type(opened.error().message())));
    switch (opened->kind()) {
      // `continue` acts on the enclosing loop, so a withheld value leaves no row and uses up none
      // of `wanted`.
      case db::Hydrated::Kind::Hidden:
        continue;
      case db::Hydrated::Kind::MissingKey:
        return std::unexpected(ClientError::query(query::QueryError::protected_(opened->class_id())));
      case db::Hydrated::Kind::Show:
        rows.push_back(row_of(datom, opened->value(), interner, idents));
        break;
    }
  }
  return rows;
}

// The rows of an index range, in key order.
ClientResult<std::vector<DatomRow>> scan(const db::Db& d, const db::DatomRange& range, std::uint64_t wanted,
                                         const db::Hydrator& hydrator) {
  // The lambda returns a reference reached through *it, so datom() must refer to storage that
  // outlasts that expression; one held inside a temporary would dangle.
  return rows_of(d, range.begin(), range.end(), [](const auto& it) -> const core::Datom& { return (*it).datom(); },
                 wanted, hydrator);
}

// ---- the asynchronous reads: hydrator first, then the work on the blocking pool ----

using HydratorResult = LocalDbBackend::HydratorResult;

// A free coroutine taking its parameters by value: the frame owns the backend, the query and the
// arguments, so the caller may drop its Db while the read is running. A hydrator failure isn't
// returned here but passed on, which lets query_now report a malformed query in preference to it.
runtime::Awaitable<ClientResult<QueryAnswer>> query_task(std::shared_ptr<const LocalDbBackend> self, View view,
                                                         edn::Edn query, std::vector<edn::Edn> args,
                                                         std::optional<std::uint64_t> fuel) {
  auto built = self->built_hydrator();  // once built, the hydrator costs a read no await
  const HydratorResult hydrator = built ? HydratorResult(std::move(built)) : co_await self->hydrator();
  // Capturing by reference works because all that is captured lives in this frame, which stays
  // suspended until the blocking work has finished.
  co_return co_await runtime::run_blocking([&] { return self->query_now(view, query, args, fuel, hydrator); });
}

// Obtains the hydrator for both kinds of insight, since insight_now prepares explain and profile
// through the same helper. A failed hydrator therefore fails an explain too.
runtime::Awaitable<ClientResult<edn::Edn>> insight_task(std::shared_ptr<const LocalDbBackend> self, View view,
                                                        Insight kind, edn::Edn query, std::vector<edn::Edn> args,
                                                        std::optional<std::uint64_t> fuel) {
  auto built = self->built_hydrator();  // once built, the hydrator costs a read no await
  const HydratorResult hydrator = built ? HydratorResult(std::move(built)) : co_await self->hydrator();
  co_return co_await runtime::run_blocking(
      [&] { return self->insight_now(view, kind, query, args, fuel, hydrator); });
}

runtime::Awaitable<ClientResult<edn::Edn>> pull_task(std::shared_ptr<const LocalDbBackend> self, View view,
                                                     edn::Edn pattern, edn::Edn entity) {
  auto built = self->built_hydrator();  // once built, the hydrator costs a read no await
  const HydratorResult hydrator = built ? HydratorResult(std::move(built)) : co_await self->hydrator();
  co_return co_await runtime::run_blocking([&] { return self->pull_now(view, pattern, entity, hydrator); });
}

runtime::Awaitable<ClientResult<std::vector<DatomRow>>> datoms_task(std::shared_ptr<const LocalDbBackend> self,
                                                                    View view, core::IndexOrder index,
                                                                    std::vector<edn::Edn> components,
                                                                    std::uint64_t limit) {
  // Tested before the hydrator is asked for, so a call with four components fails without waiting
  // on the connection. datoms_now repeats the test because it can be called directly.
  if (components.size() > 3) co_return std::unexpected(ClientError::invalid(kAtMostThree));
  auto built = self->built_hydrator();  // once built, the hydrator costs a read no await
  const HydratorResult hydrator = built ? HydratorResult(std::move(built)) : co_await self->hydrator();
  co_return co_await runtime::run_blocking(
      [&] { return self->datoms_now(view, index, components, limit, hydrator); });
}

// Statistics open no stored values, so this read asks for no hydrator and can't fail for want of
// one.
runtime::Awaitable<ClientResult<Stats>> stats_task(std::shared_ptr<const LocalDbBackend> self, View view) {
  co_return co_await runtime::run_blocking([&] { return self->stats_now(view); });
}

}  // namespace

// Returns a database by value, a copy of the snapshot for the current view; with_resolved handles
// that view itself to avoid the copy. `t` is read only for the basis kinds and `ms` only for the
// instant kinds.
db::Db LocalDbBackend::resolve(View view) const {
  switch (view.kind) {
    case View::Kind::Current: return snapshot_;
    case View::Kind::AsOf: return snapshot_.as_of(view.t);
    case View::Kind::Since: return snapshot_.since(view.t);
    case View::Kind::History: return snapshot_.history();
    case View::Kind::AsOfInstant: return snapshot_.as_of_instant(view.ms);
    case View::Kind::SinceInstant: return snapshot_.since_instant(view.ms);
  }
  // Reached only when `kind` holds a value outside the enumerators above; it then reads as the
  // current view.
  return snapshot_;
}

// The snapshot's schema selects the hydrator, not that of a view, so reads through different views
// of this backend look for the same one.
runtime::Awaitable<LocalDbBackend::HydratorResult> LocalDbBackend::hydrator() const {
  return peer_->hydrator(snapshot_.schema());
}

std::shared_ptr<const db::Hydrator> LocalDbBackend::built_hydrator() const {
  return peer_->built_hydrator(snapshot_.schema());
}

// shared_from_this needs this backend to be owned by a shared_ptr already and throws otherwise;
// LocalPeer::snapshot_db creates it that way.
runtime::Awaitable<ClientResult<QueryAnswer>> LocalDbBackend::query(View view, edn::Edn query,
                                                                    std::vector<edn::Edn> args,
                                                                    std::optional<std::uint64_t> fuel) const {
  return query_task(shared_from_this(), view, std::move(query), std::move(args), fuel);
}

runtime::Awaitable<ClientResult<edn::Edn>> LocalDbBackend::insight(View view, Insight kind, edn::Edn query,
                                                                   std::vector<edn::Edn> args,
                                                                   std::optional<std::uint64_t> fuel) const {
  return insight_task(shared_from_this(), view, kind, std::move(query), std::move(args), fuel);
}

runtime::Awaitable<ClientResult<edn::Edn>> LocalDbBackend::pull(View view, edn::Edn pattern, edn::Edn entity) const {
  return pull_task(shared_from_this(), view, std::move(pattern), std::move(entity));
}

runtime::Awaitable<ClientResult<std::vector<DatomRow>>> LocalDbBackend::datoms(View view, core::IndexOrder index,
                                                                               std::vector<edn::Edn> components,
                                                                               std::uint64_t limit) const {
  return datoms_task(shared_from_this(), view, index, std::move(components), limit);
}

runtime::Awaitable<ClientResult<Stats>> LocalDbBackend::stats(View view) const {
  return stats_task(shared_from_this(), view);
}

namespace {

// f(query, inputs, options) for a query with the inputs query_db gives it
// from `d`, run with the fuel and the hydrator's read context.
template <class T, class F>
ClientResult<T> with_query_inputs(const query::Query& query, const db::Db& d, std::span<const edn::Edn> args,
                                  std::optional<std::uint64_t> fuel, const HydratorResult& hydrator, F&& f) {
  // Inputs are bound before the hydrator is looked at, so a query with too few arguments gets its
  // own error even when the keys can't be obtained.
  auto inputs = query::single_db_inputs(query, d, args);
  if (!inputs) return std::unexpected(ClientError::query(std::move(inputs.error())));
  if (!hydrator) return std::unexpected(hydrator.error());
  query::ExecOptions options;
  options.fuel = fuel;
  options.read = read_context(hydrator);
  auto out = f(query, *inputs, options);
  if (!out) return std::unexpected(ClientError::query(std::move(out.error())));
  return std::move(*out);
}

}  // namespace

// Parsing comes before the view is resolved, so a malformed query costs no view. The inner lambda
// keeps the engine's error type; with_query_inputs turns it into a client error.
ClientResult<QueryAnswer> LocalDbBackend::query_now(View view, const edn::Edn& query, std::span<const edn::Edn> args,
                                                    std::optional<std::uint64_t> fuel,
                                                    const HydratorResult& hydrator) const {
  auto parsed = query::parse_query(query);
  if (!parsed) return std::unexpected(ClientError::query(std::move(parsed.error())));
  return with_resolved(view, [&](const db::Db& d) {
    return with_query_inputs<QueryAnswer>(
        *parsed, d, args, fuel, hydrator,
        [](const query::Query& q, std::span<const query::QInput> inputs,
           const query::ExecOptions& options) -> query::QueryResult<QueryAnswer> {
          auto out = query::run(q, inputs, options);
          if (!out) return std::unexpected(std::move(out.error()));
          return QueryAnswer{std::move(out->result), static_cast<FindShape>(out->shape)};
        });
  });
}

ClientResult<edn::Edn> LocalDbBackend::insight_now(View view, Insight kind, const edn::Edn& query,
                                                   std::span<const edn::Edn> args, std::optional<std::uint64_t> fuel,
                                                   const HydratorResult& hydrator) const {
  auto parsed = query::parse_query(query);
  if (!parsed) return std::unexpected(ClientError::query(std::move(parsed.error())));
  return with_resolved(view, [&](const db::Db& d) {
    return with_query_inputs<edn::Edn>(
        *parsed, d, args, fuel, hydrator,
        [kind](const query::Query& q, std::span<const query::QInput> inputs,
               const query::ExecOptions& options) -> query::QueryResult<edn::Edn> {
          if (kind == Insight::Explain) {
            auto explained = query::explain_run(q, inputs, options);
            if (!explained) return std::unexpected(std::move(explained.error()));
            return query::to_edn(*explained);
          }
          // Profiling really runs the query, so its answer is returned as well: the profile's
          // pairs are copied out and the answer joins them under the keyword `result`, in one flat
          // map.
          auto out = query::profile_run(q, inputs, options);
          if (!out) return std::unexpected(std::move(out.error()));
          edn::EdnMap pairs = query::to_edn(out->profile).pairs();
          pairs.emplace_back(edn::Edn::keyword("result"), std::move(out->output.result));
          return edn::Edn::map_sorted(std::move(pairs));
        });
  });
}

ClientResult<edn::Edn> LocalDbBackend::pull_now(View view, const edn::Edn& pattern, const edn::Edn& entity,
                                                const HydratorResult& hydrator) const {
  return with_resolved(view, [&](const db::Db& d) -> ClientResult<edn::Edn> {
    // The entity is resolved in the viewed database, not in the snapshot, and before the hydrator
    // is tested. The pattern goes to pull_with only afterwards, so a hydrator failure hides an
    // error that pull_with would find in it.
    auto e = resolve_eid(d, entity);
    if (!e) return std::unexpected(std::move(e.error()));
    if (!hydrator) return std::unexpected(hydrator.error());
    auto pulled = query::pull_with(d, pattern, *e, read_context(hydrator));
    if (!pulled) return std::unexpected(ClientError::query(std::move(pulled.error())));
    return std::move(*pulled);
  });
}

ClientResult<std::vector<DatomRow>> LocalDbBackend::datoms_now(View view, core::IndexOrder index,
                                                               std::span<const edn::Edn> components,
                                                               std::uint64_t limit,
                                                               const HydratorResult& hydrator) const {
  if (components.size() > 3) return std::unexpected(ClientError::invalid(kAtMostThree));
  return with_resolved(view, [&](const db::Db& d) -> ClientResult<std::vector<DatomRow>> {
    auto key = scan_key(d, index, components);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!hydrator) return std::unexpected(hydrator.error());
    // A limit of 0 means no limit and becomes the largest uint64; a limit of 5 stays 5.
    const std::uint64_t wanted = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
    // An absent value component is passed as null. Otherwise the pointer leads into `key`, which
    // lives until the scan has produced its rows.
    return scan(d, d.datoms(index, key->e, key->a, key->v ? &*key->v : nullptr), wanted, **hydrator);
  });
}

// Counts and basis are both asked of the viewed database. There is no failure to report, so the
// result is a plain Stats, which stats_task returns as a success.
Stats LocalDbBackend::stats_now(View view) const {
  return with_resolved(view, [](const db::Db& d) {
    const db::DbStats s = d.stats();
    return Stats{d.basis_t(), s.total_datoms, s.entity_count, s.attr_count};
  });
}

// `wanted` is the list's own length, so the list is never cut short; fewer rows than datoms means
// that some values were withheld. The pointers must be non-null and stay valid throughout the
// call.
ClientResult<std::vector<DatomRow>> datom_rows(const db::Db& d, std::span<const core::Datom* const> datoms,
                                               const db::Hydrator& hydrator) {
  return rows_of(d, datoms.begin(), datoms.end(), [](const auto& it) -> const core::Datom& { return **it; },
                 datoms.size(), hydrator);
}

}  // namespace zetrel::client
