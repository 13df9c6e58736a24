/*
 * Runs, explains or profiles a parsed query against its inputs. Inputs are first matched with the
 * :in forms, which yields the named databases, the rules and, when the query will be evaluated,
 * tuples of converted values. Those tuples are multiplied into start rows, the where clauses are
 * evaluated over them, and the surviving rows are shaped into the result. Explaining stops short
 * of this and works from the variables the inputs would bind. The entry points that take one
 * database and raw EDN parse through a small per-thread cache, pair the arguments with the :in
 * forms and then join the same path. The first error ends the work and is returned.
 */
#include "query/run.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/aggregate.h"
#include "query/boundary.h"

namespace zetrel::query {

using core::Value;
using edn::Edn;

std::string QInput::debug() const {
  // A database is shown by its basis t alone, which keeps error messages short whatever it
  // contains.
  if (const auto* d = std::get_if<db::Db>(&node)) return "Db(t " + std::to_string(d->basis_t()) + ")";
  return std::get<Edn>(node).debug();
}

namespace {

// Lists pass wherever the error messages below ask for a vector.
bool is_sequence(const Edn& e) { return e.kind() == Edn::Kind::Vector || e.kind() == Edn::Kind::List; }

// What one scalar, tuple, collection or relation input adds to the start
// rows: every row combined with every tuple, rows outer.
struct InputBinding {
  // vars[i] names the value at position i of each tuple, so every tuple must be as long as vars.
  std::vector<VarName> vars;
  std::vector<std::vector<Value>> tuples;
};

// Keeps a pointer and a reference to what it was given, so the database and the read context must
// outlive it. The database may be null, in which case lookup references cannot be resolved.
class InputBinder {
 public:
  InputBinder(const db::Db* db, const db::ReadContext& read) : db_(db), read_(read) {}

  QueryResult<Value> value(const Edn& e) const { return input_value(db_, read_, e); }

  // Converts each of `items` (exactly `vars.size()` of them) into one tuple.
  QueryResult<std::vector<Value>> tuple(const edn::EdnVec& items) const {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const Edn& item : items) {
      auto v = value(item);
      // One bad item fails the whole tuple, and the values converted so far are dropped.
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }

  // Checks the shape of the input before converting it, and turns each form into the same
  // vars-and-tuples layout. A database or rules form would fall through with no tuples, which
  // bind_rows would turn into no rows at all, so prepare deals with those two before calling this.
  QueryResult<InputBinding> bind(const InSpec& spec, const Edn& input) const {
    InputBinding out;
    if (const auto* s = std::get_if<InSpec::Scalar>(&spec.node)) {
      auto v = value(input);
      if (!v) return std::unexpected(std::move(v.error()));
      out.vars = {s->var};
      out.tuples.push_back({std::move(*v)});
    } else if (const auto* t = std::get_if<InSpec::Tuple>(&spec.node)) {
      if (!is_sequence(input)) return std::unexpected(QueryError::type("tuple input requires a vector, got " + input.to_string()));
      if (input.items().size() != t->vars.size()) return std::unexpected(QueryError::arity("tuple input arity mismatch"));
      auto tuple_values = tuple(input.items());
      if (!tuple_values) return std::unexpected(std::move(tuple_values.error()));
      out.vars = t->vars;
      out.tuples.push_back(std::move(*tuple_values));
    } else if (const auto* c = std::get_if<InSpec::Coll>(&spec.node)) {
      if (!is_sequence(input)) {
        return std::unexpected(QueryError::type("collection input requires a vector, got " + input.to_string()));
      }
      out.vars = {c->var};
      // Each item becomes a tuple of one value: [1 2 3] gives three tuples for the one variable.
      // Repeated items are kept, and an empty collection gives no tuples.
      for (const Edn& item : input.items()) {
        auto v = value(item);
        if (!v) return std::unexpected(std::move(v.error()));
        out.tuples.push_back({std::move(*v)});
      }
    } else if (const auto* r = std::get_if<InSpec::Rel>(&spec.node)) {
      if (!is_sequence(input)) {
        return std::unexpected(QueryError::type("relation input requires a vector, got " + input.to_string()));
      }
      out.vars = r->vars;
      for (const Edn& item : input.items()) {
        if (!is_sequence(item)) return std::unexpected(QueryError::type("relation input requires tuples"));
        // Checked for each tuple separately, because bind_rows indexes a tuple by the positions of
        // vars without a bounds check.
        if (item.items().size() != r->vars.size()) {
          return std::unexpected(QueryError::arity("relation input arity mismatch"));
        }
        auto tuple_values = tuple(item.items());
        if (!tuple_values) return std::unexpected(std::move(tuple_values.error()));
        out.tuples.push_back(std::move(*tuple_values));
      }
    }
    return out;
  }

 private:
  const db::Db* db_;
  const db::ReadContext& read_;
};

QueryError misfit(const InSpec& spec, const QInput& input) {
  return QueryError::type("input does not fit :in specification " + spec.debug() + ": " + input.debug());
}

// Builds the cross product one input at a time. From a single row, a collection of 3 items makes 3
// rows, and a relation of 2 tuples then makes 6. An input with no tuples leaves no rows, whatever
// the other inputs hold.
RowSet bind_rows(const ExecCtx& ctx, const std::vector<InputBinding>& bindings) {
  RowSet rows = ctx.unit_rows();
  for (const InputBinding& b : bindings) {
    std::vector<Slot> slots;
    for (const VarName& v : b.vars) slots.push_back(*ctx.layout().slot(v));  // query_vars declares every input
    RowSet next(rows.width());
    next.reserve(rows.size() * b.tuples.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (const std::vector<Value>& tuple : b.tuples) {
        // Each tuple gets its own copy of the row, so the values bound by earlier inputs carry
        // over and the tuples do not overwrite one another.
        const std::size_t at = next.add_copy(rows, r);
        for (std::size_t i = 0; i < slots.size(); ++i) next.bind(at, slots[i], tuple[i]);
      }
    }
    rows = std::move(next);
  }
  return rows;
}

}  // namespace

// Tries the plain conversion first, and reads the input as a lookup reference, [attribute value],
// just when that fails. Thus a vector that converts directly is not looked up. Without a database
// a lookup reference ends in the general conversion error.
QueryResult<Value> input_value(const db::Db* db, const db::ReadContext& read, const Edn& edn) {
  if (auto v = boundary::edn_to_value(db ? &db->interner() : nullptr, edn)) return std::move(*v);
  if (db && edn.kind() == Edn::Kind::Vector && edn.items().size() == 2 &&
      edn.items()[0].kind() == Edn::Kind::Keyword) {
    const core::Keyword& ident = edn.items()[0].as_keyword();
    const auto attr = db->idents().entid(ident);
    if (!attr) return std::unexpected(QueryError::unknown_ident(ident));
    auto v = boundary::edn_to_value(&db->interner(), edn.items()[1]);
    if (!v) return std::unexpected(QueryError::type("bad lookup ref value " + edn.items()[1].to_string()));
    // The index is searched with a value of the attribute's declared type, so the input is brought
    // to that type first. With no schema entry the value is used as converted.
    if (const core::Attribute* def = db->schema().get(*attr)) v = coerce_for_type(std::move(*v), def->value_type);
    // Tested before the index is read, so the error is the same whether or not some entity holds
    // the value.
    if (!read.visible(*attr)) {
      return std::unexpected(
          QueryError::type("lookup ref " + edn.to_string() + " names an attribute this reader cannot see"));
    }
    const auto e = db->lookup(*attr, *v);
    // A reference that matches no entity is an error here, not an empty result.
    if (!e) return std::unexpected(QueryError::type("lookup ref " + edn.to_string() + " did not resolve"));
    return Value::ref(*e);
  }
  return std::unexpected(QueryError::type("cannot convert input " + edn.to_string()));
}

namespace {

// What a run needs besides the query: the named databases, the rules and,
// once converted, the other inputs.
struct Prepared {
  Sources sources;
  std::vector<RuleDef> rules;
  // In the order of the :in forms; stays empty when prepare runs without converting.
  std::vector<InputBinding> bindings;
};

// Checks the inputs against the :in forms and sorts them out. Without
// `convert` the scalar, tuple, collection and relation inputs stay
// unconverted (converting a lookup reference reads an index).
QueryResult<Prepared> prepare(const Query& query, std::span<const QInput> inputs, const ExecOptions& options,
                              bool convert) {
  // Must come first: the loops below, and input_vars later, use one index for both lists.
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::arity("query takes " + std::to_string(query.in.size()) + " inputs, got " +
                                             std::to_string(inputs.size())));
  }
  Prepared out;
  // Databases are collected in a pass of their own because converting any other input may need the
  // default one, even if it is listed later. Mismatched pairs are skipped here and reported by the
  // second pass.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto* spec = std::get_if<InSpec::Db>(&query.in[i].node);
    const auto* db = std::get_if<db::Db>(&inputs[i].node);
    if (spec && db) out.sources.insert_or_assign(spec->source, *db);
  }
  // The source named $ serves lookup references if there is one, otherwise the first in the map's
  // order. The pointer leads into out.sources, which therefore must not change while the binder is
  // in use.
  const db::Db* default_db = nullptr;
  if (auto it = out.sources.find("$"); it != out.sources.end()) {
    default_db = &it->second;
  } else if (!out.sources.empty()) {
    default_db = &out.sources.begin()->second;
  }

  const InputBinder binder(default_db, options.read);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InSpec& spec = query.in[i];
    const bool db_spec = std::holds_alternative<InSpec::Db>(spec.node);
    // Both sides must be databases or neither. Once this holds, taking the Edn out of a
    // non-database input cannot throw.
    if (db_spec != inputs[i].is_db()) return std::unexpected(misfit(spec, inputs[i]));
    if (db_spec) continue;
    const Edn& input = std::get<Edn>(inputs[i].node);
    // Rules are parsed even without conversion, since explaining a query needs them too.
    if (std::holds_alternative<InSpec::Rules>(spec.node)) {
      if (!is_sequence(input)) return std::unexpected(QueryError::parse("rule set must be a vector"));
      auto parsed = parse_rules(input);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      out.rules = std::move(*parsed);
      continue;
    }
    // Skips the shape checks in bind as well, so explaining accepts a tuple of the wrong length
    // that a run would reject.
    if (!convert) continue;
    auto binding = binder.bind(spec, input);
    if (!binding) return std::unexpected(std::move(binding.error()));
    out.bindings.push_back(std::move(*binding));
  }
  return out;
}

// The variables every start row binds: those of the non-database inputs,
// or none when a collection or relation input is empty (no start row).
VarSet input_vars(const Query& query, std::span<const QInput> inputs) {
  VarSet out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Database and rules forms match neither branch and add no variables.
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, InSpec::Scalar> || std::is_same_v<S, InSpec::Coll>) out.insert(s.var);
          if constexpr (std::is_same_v<S, InSpec::Tuple> || std::is_same_v<S, InSpec::Rel>) {
            out.insert(s.vars.begin(), s.vars.end());
          }
        },
        query.in[i].node);
  }
  // A separate pass, because a single empty collection or relation cancels the variables of every
  // other input. The shape is tested again since an unconverted input has not been checked, and an
  // ill-shaped one does not count as empty.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const bool many = std::holds_alternative<InSpec::Coll>(query.in[i].node) ||
                      std::holds_alternative<InSpec::Rel>(query.in[i].node);
    const auto* edn = std::get_if<Edn>(&inputs[i].node);
    if (many && edn && is_sequence(*edn) && edn->items().empty()) return {};
  }
  return out;
}

// sink and profile go together: either both are null or both are set, as profile is written
// whenever sink is present. prepared is taken by value, so its rules live until ctx is gone.
QueryResult<RunOutput> execute(const Query& query, Prepared prepared, const ExecOptions& options,
                               ProfileSink* sink, Profile* profile) {
  ExecCtx ctx(std::move(prepared.sources), prepared.rules, &query);
  ctx.apply(options);
  ctx.profile = sink;
  // Taken once the options are applied and before anything is evaluated. The profile reports the
  // difference: 1000 at the start and 940 left means 60 spent.
  const std::uint64_t fuel = ctx.fuel;
  // Has to be set before the clauses are evaluated, as eval_clauses is handed this context.
  ctx.order_free_rows = order_free_find(query);
  auto rows = eval_clauses(ctx, query.where, bind_rows(ctx, prepared.bindings));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto result = shape_result(ctx, query, *rows);
  if (!result) return std::unexpected(std::move(result.error()));
  // Filled in after shape_result, so whatever shaping charges to the context is included. The row
  // count is that of the rows the clauses produced, not of the items in the shaped result.
  if (sink) {
    *profile = sink->result(ctx);
    profile->datoms = ctx.scanned;
    profile->fuel = fuel - ctx.fuel;
    profile->rows = rows->size();
  }
  return RunOutput{std::move(*result), ctx.scanned, query.find.shape};
}

}  // namespace

QueryResult<RunOutput> run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options) {
  auto prepared = prepare(query, inputs, options, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return execute(query, std::move(*prepared), options, nullptr, nullptr);
}

// Prepares without converting, so no lookup reference is resolved, and passes on which variables
// would be bound instead of actual rows. The options reach prepare alone and are not applied to
// this context.
QueryResult<Explain> explain_run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options) {
  auto prepared = prepare(query, inputs, options, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ExecCtx ctx(std::move(prepared->sources), prepared->rules, &query);
  return explain_clauses(ctx, query.where, input_vars(query, inputs));
}

QueryResult<ProfiledRun> profile_run(const Query& query, std::span<const QInput> inputs, const ExecOptions& options) {
  // Started before prepare, so the reported time covers converting the inputs as well as
  // evaluation and shaping. A steady clock keeps the difference from going negative when the
  // system time is changed.
  const auto start = std::chrono::steady_clock::now();
  auto prepared = prepare(query, inputs, options, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  ProfileSink sink;
  Profile profile;
  auto out = execute(query, std::move(*prepared), options, &sink, &profile);
  if (!out) return std::unexpected(std::move(out.error()));
  profile.ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return ProfiledRun{std::move(*out), std::move(profile)};
}

// Walks the :in forms in order, giving the database to the database form and the next argument to
// each other form, rules included. For a database form followed by two scalars, the result is the
// database, args[0] and args[1]. The database may stand at any position, but a second database
// form is an error.
QueryResult<std::vector<QInput>> single_db_inputs(const Query& query, const db::Db& db,
                                                  std::span<const Edn> args) {
  std::vector<QInput> inputs;
  inputs.reserve(query.in.size());
  bool db_given = false;
  std::size_t next_arg = 0;
  for (const InSpec& spec : query.in) {
    if (std::holds_alternative<InSpec::Db>(spec.node)) {
      if (db_given) return std::unexpected(QueryError::arity("the local fluent API binds a single database source"));
      db_given = true;
      inputs.push_back(QInput::db(db));
      continue;
    }
    // Tested before the argument is read, so a short argument list gives an error and not an
    // access past its end.
    if (next_arg == args.size()) return std::unexpected(QueryError::arity("query needs more arguments"));
    inputs.push_back(QInput::edn(args[next_arg++]));
  }
  return inputs;
}

namespace {

// The queries this thread parsed lately, by their exact EDN. Parsing reads
// nothing but the EDN, so an entry serves any database and any inputs; a
// query that fails to parse is not kept (it fails the same way again).
// Entries are shared read-only with the runs using them, so a run that
// starts another on its thread (a host function, a hydrator) may replace
// one in use.
struct ParsedQueries {
  static constexpr std::size_t kEntries = 8;
  // A null query pointer marks an entry that has not been filled yet.
  std::array<std::pair<Edn, std::shared_ptr<const Query>>, kEntries> entries;
  std::size_t next = 0;  // the entry to replace next (round robin)
};

QueryResult<std::shared_ptr<const Query>> parsed_query(const Edn& query) {
  // One cache per thread, so no lock is needed.
  thread_local ParsedQueries cache;
  for (const auto& [source, parsed] : cache.entries) {
    // The null test comes first so that the default Edn of an unfilled entry cannot pass for a
    // match. The returned pointer shares ownership with the cache.
    if (parsed && source == query) return parsed;
  }
  auto parsed = parse_query(query);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto shared = std::make_shared<const Query>(std::move(*parsed));
  // Reached just for a query that parsed, so a failing one evicts nothing. With 8 entries, the
  // ninth distinct query takes the place of the first.
  cache.entries[cache.next] = {query, shared};
  cache.next = (cache.next + 1) % ParsedQueries::kEntries;
  return shared;
}

// Carries the steps common to the three functions below; entry is run, explain_run or profile_run,
// and its return type becomes this one's.
template <class Entry>
auto on_single_db(const db::Db& db, const Edn& query, std::span<const Edn> args, const ExecOptions& options,
                  Entry entry) -> decltype(entry(std::declval<const Query&>(), std::span<const QInput>(), options)) {
  auto parsed = parsed_query(query);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The reference stays valid because parsed holds a share of the query until entry returns, even
  // if a nested run replaces the cache entry meanwhile.
  const Query& q = **parsed;
  auto inputs = single_db_inputs(q, db, args);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return entry(q, *inputs, options);
}

}  // namespace

QueryResult<RunOutput> query_db(const db::Db& db, const Edn& query, std::span<const Edn> args,
                                const ExecOptions& options) {
  return on_single_db(db, query, args, options, run);
}

// The arguments are not converted, yet there must be enough of them to fill the :in forms.
QueryResult<Explain> explain_db(const db::Db& db, const Edn& query, std::span<const Edn> args,
                                const ExecOptions& options) {
  return on_single_db(db, query, args, options, explain_run);
}

// Parsing and pairing the arguments happen before profile_run starts its clock, so the reported
// time leaves them out and does not depend on a cache hit.
QueryResult<ProfiledRun> profile_db(const db::Db& db, const Edn& query, std::span<const Edn> args,
                                    const ExecOptions& options) {
  return on_single_db(db, query, args, options, profile_run);
}

}  // namespace zetrel::query
