#pragma once

// The query entry: from a parsed query, its inputs and the execution options
// to the shaped EDN result and the number of datoms examined.
//
//   inputs --bind--> start rows --eval_clauses--> rows --shape_result--> EDN
//
// A run borrows the database values and options for its duration and shares
// nothing mutable, so runs over the same values may proceed on separate
// threads. Every failure is one QueryError; a run never returns part of a
// result.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/value.h"
#include "db/db.h"
#include "db/read_context.h"
#include "edn/edn.h"
#include "query/ast.h"
#include "query/error.h"
#include "query/exec.h"
#include "query/insight.h"

namespace zetrel::query {

// One query input: a database value (cheap to copy, shared) or an EDN value.
struct QInput {
  std::variant<db::Db, edn::Edn> node;

  static QInput db(db::Db value) { return QInput{std::move(value)}; }
  static QInput edn(edn::Edn value) { return QInput{std::move(value)}; }
  bool is_db() const noexcept { return node.index() == 0; }
  // Diagnostics only: Db(t 12), or the EDN input's debug form.
  std::string debug() const;
};

struct RunOutput {
  edn::Edn result;
  std::uint64_t scanned = 0;  // datoms examined by data patterns
  FindSpec::Shape shape = FindSpec::Shape::Rel;  // of the query's :find
};

// Runs `query` over one input per :in binding form, in order.
QueryResult<RunOutput> run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options);

// One scalar input as a stored value: a convertible constant, or (with a
// default database `db`) a lookup reference [attr-ident value] resolved to the
// Ref of its entity.
QueryResult<core::Value> input_value(const db::Db* db, const db::ReadContext& read, const edn::Edn& edn);

// The entry for one database value: parses `query`, gives `db` to its one
// database source (a second source fails as Arity "the local fluent API binds
// a single database source") and the elements of `args`, in order, to the
// other :in binding forms (too few fail as Arity "query needs more
// arguments"; extra ones are ignored), then runs it. A query without :in takes
// `db` alone. Pulls go through pull_with (query/pull.h).
QueryResult<RunOutput> query_db(const db::Db& db, const edn::Edn& query, std::span<const edn::Edn> args,
                                const ExecOptions& options);

// A profiled run: what run returns, and how it got there.
struct ProfiledRun {
  RunOutput output;
  Profile profile;
};

// What run would do with `query` and `inputs`: the clause order and scans
// for the variables the inputs bind. Reads the sources' statistics, schema
// and idents only; the inputs are checked against :in and the rule set
// parsed, but no input value is converted. Fails as run fails on those.
QueryResult<Explain> explain_run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options);

// run, measured: the same output, fuel and failures, and the profile.
QueryResult<ProfiledRun> profile_run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options);

// explain_run and profile_run with the inputs of query_db.
QueryResult<Explain> explain_db(const db::Db& db, const edn::Edn& query, std::span<const edn::Edn> args,
                                const ExecOptions& options);
QueryResult<ProfiledRun> profile_db(const db::Db& db, const edn::Edn& query, std::span<const edn::Edn> args,
                                    const ExecOptions& options);

// The inputs query_db gives a parsed query: `db` for its one database
// source, the elements of `args` in order for the other :in binding forms.
// The same Arity failures as query_db.
QueryResult<std::vector<QInput>> single_db_inputs(const Query& query, const db::Db& db,
                                                  std::span<const edn::Edn> args);

}  // namespace zetrel::query
