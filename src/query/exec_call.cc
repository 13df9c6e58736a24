// Expression clauses: predicates, function clauses and their binding forms,
// and the special forms `missing?`, `get-else` and `ground`.

#include "query/boundary.h"
#include "query/exec_internal.h"

namespace zetrel::query::detail {

using core::EntityId;
using core::Value;
using edn::Edn;

namespace {

// The default database may be absent; a null interner is then passed on to edn_to_value, so its
// absence is no error at this point.
const core::KeywordInterner* keywords_of(const db::Db* db) { return db ? &db->interner() : nullptr; }

// Argument slots and constants, converted once per run against the default
// database (without one, keywords convert to the number no keyword has).
CompiledCall& compiled_call(ExecCtx& ctx, const Clause& clause, const std::vector<Term>& args,
                            const Binding* binding, QueryResult<void>& status) {
  auto& cache = ctx.compiled().calls;
  // The key is the clause's address, so a clause must stay where it is for as long as the compiled
  // cache is in use.
  if (auto it = cache.find(&clause); it != cache.end()) return it->second;
  CompiledCall call;
  const core::KeywordInterner* keywords = keywords_of(ctx.default_db());
  for (const Term& t : args) {
    CallArg arg;
    arg.kind = t.kind;
    if (t.is_var()) {
      auto s = slot_of(ctx, t.name);
      if (!s && status) status = std::unexpected(s.error());
      arg.slot = s.value_or(0);
    } else if (t.is_const()) {
      // A constant that does not convert leaves the value empty and raises nothing here. call_args
      // and call_arg report it when a row is evaluated, so a clause over no rows passes.
      arg.value = boundary::edn_to_value(keywords, t.value);
    }
    call.args.push_back(std::move(arg));
  }
  if (binding) call.binding = binding_slots(ctx, *binding, status);
  // The handler is looked up once here and stays null for a name that is not built in, which sends
  // call_function on to the host hook.
  if (const auto* p = std::get_if<Clause::Pred>(&clause.node)) call.builtin = builtins::find(p->name);
  if (const auto* f = std::get_if<Clause::Fn>(&clause.node)) call.builtin = builtins::find(f->name);
  // References to unordered_map elements survive later insertions, so the evaluators can hold the
  // returned call through their row loops.
  return cache.emplace(&clause, std::move(call)).first->second;
}

// The argument values of one row, in argument order.
QueryResult<void> call_args(CompiledCall& call, const std::vector<Term>& terms, const RowSet& rows, std::size_t row) {
  // The buffer belongs to the compiled call and is refilled for each row to reuse its storage. A
  // span over it from an earlier row no longer holds that row's values.
  call.scratch.clear();
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const CallArg& arg = call.args[i];
    switch (arg.kind) {
      case Term::Kind::Var: {
        const Value* v = rows.find(row, arg.slot);
        // terms must be the list the call was compiled from: its entries run parallel to
        // call.args, and the name for the error is kept only there.
        if (!v) return std::unexpected(QueryError::unbound(terms[i].name));
        call.scratch.push_back(*v);
        break;
      }
      case Term::Kind::Const:
        if (!arg.value) return std::unexpected(QueryError::type("bad call argument " + terms[i].value.to_string()));
        call.scratch.push_back(*arg.value);
        break;
      case Term::Kind::Blank:
        return std::unexpected(QueryError::parse("call arguments cannot be _"));
    }
  }
  return {};
}

// Keeps the rows whose entity has no value for the attribute. db_context_args takes the source
// off, so `(missing? $ ?e :a)` leaves the two arguments `?e` and `:a`. An entity argument that
// resolves to no entity counts as missing too, and its row is kept.
QueryResult<RowSet> eval_missing(ExecCtx& ctx, const Clause::Pred& pred, const RowSet& in) {
  auto context = db_context_args(ctx, pred.args);
  if (!context) return std::unexpected(std::move(context.error()));
  const auto [db, args] = *context;
  if (args.size() != 2) return std::unexpected(QueryError::arity("missing? takes a source, entity, and attribute"));
  // The attribute is resolved before the loop, so a bad one fails the clause even when there are
  // no rows.
  const auto attr = attr_const(*db, args[1]);
  if (!attr) return std::unexpected(attr.error());
  RowSet out(in.width());
  // Declared outside the loop so that what entity_arg stores in it carries over from one row to
  // the next.
  std::optional<QueryResult<std::optional<EntityId>>> entity_cache;
  for (std::size_t r = 0; r < in.size(); ++r) {
    const auto e = entity_arg(ctx, *db, in, r, args[0], entity_cache);
    if (!e) return std::unexpected(e.error());
    bool missing = true;
    if (*e) {
      auto v = ctx.first_value(*db, **e, *attr);
      if (!v) return std::unexpected(std::move(v.error()));
      missing = !v->has_value();
    }
    if (missing) out.add_copy(in, r);
  }
  return out;
}

// Looks up the attribute's value for each row's entity, takes the default when there is no entity
// or no value, and hands the outcome to bind_result as a scalar. A target the row already binds
// therefore filters rows, and a binding form other than scalar is a type error once a row is
// reached.
QueryResult<RowSet> eval_get_else(ExecCtx& ctx, const Clause::Fn& fn, const BindingSlots& binding,
                                  const RowSet& in) {
  auto context = db_context_args(ctx, fn.args);
  if (!context) return std::unexpected(std::move(context.error()));
  const auto [db, args] = *context;
  if (args.size() != 3) {
    return std::unexpected(QueryError::arity("get-else takes a source, entity, attribute, and default"));
  }
  const auto attr = attr_const(*db, args[1]);
  if (!attr) return std::unexpected(attr.error());
  std::optional<core::ValueType> type;
  // An attribute without a schema entry leaves the type empty, and the default is then bound as it
  // stands.
  if (const core::Attribute* def = db->schema().get(*attr)) type = def->value_type;
  const Term& fallback = args[2];
  std::optional<Slot> fallback_slot;
  if (fallback.is_var()) {
    auto s = slot_of(ctx, fallback.name);
    if (!s) return std::unexpected(s.error());
    // Set exactly when the default is a variable, which is what lets the Var case below
    // dereference it unchecked.
    fallback_slot = *s;
  }
  // The outer optional tells whether conversion was tried, the inner one whether it worked. A
  // default that cannot be converted fails the clause only when some row needs it.
  std::optional<std::optional<Value>> fallback_const;  // converted on first use

  RowSet out(in.width());
  std::optional<QueryResult<std::optional<EntityId>>> entity_cache;
  for (std::size_t r = 0; r < in.size(); ++r) {
    const auto e = entity_arg(ctx, *db, in, r, args[0], entity_cache);
    if (!e) return std::unexpected(e.error());
    std::optional<Value> value;
    if (*e) {
      auto v = ctx.first_value(*db, **e, *attr);
      if (!v) return std::unexpected(std::move(v.error()));
      value = std::move(*v);
    }
    if (!value) {
      switch (fallback.kind) {
        case Term::Kind::Var: {
          const Value* v = in.find(r, *fallback_slot);
          if (!v) return std::unexpected(QueryError::unbound(fallback.name));
          value = *v;
          break;
        }
        case Term::Kind::Blank:
          return std::unexpected(QueryError::parse("get-else default cannot be _"));
        case Term::Kind::Const:
          if (!fallback_const) fallback_const = boundary::edn_to_value(&db->interner(), fallback.value);
          if (!*fallback_const) {
            return std::unexpected(QueryError::type("bad get-else default " + fallback.value.to_string()));
          }
          value = **fallback_const;
          break;
      }
      // Placed after the switch so that variable and constant defaults are both coerced; a value
      // found in the database skips this.
      if (type) value = coerce_for_type(std::move(*value), *type);
    }
    auto bound = bind_result(out, in, r, binding, CallResult::scalar(std::move(*value)));
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return out;
}

QueryResult<Value> ground_value(const core::KeywordInterner* keywords, const Edn& c) {
  if (auto v = boundary::edn_to_value(keywords, c)) return std::move(*v);
  return std::unexpected(QueryError::type("cannot ground " + c.to_string()));
}

// The kinds whose items() `ground` walks as a collection or tuple; any other kind is refused
// before items() is called.
bool is_sequence(const Edn& e) { return e.kind() == Edn::Kind::List || e.kind() == Edn::Kind::Vector; }

// Stops at the first element that does not convert, so the result is complete or an error. An
// empty sequence gives an empty vector, which a collection binding turns into no rows.
QueryResult<std::vector<Value>> ground_elements(const core::KeywordInterner* keywords, const Edn& c) {
  if (!is_sequence(c)) return std::unexpected(QueryError::type("cannot ground " + c.to_string()));
  std::vector<Value> out;
  for (const Edn& item : c.items()) {
    auto v = ground_value(keywords, item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// The constant of `ground` as the result its binding form takes.
QueryResult<CallResult> ground_result(const ExecCtx& ctx, const Edn& c, BindingSlots::Form form) {
  const core::KeywordInterner* keywords = keywords_of(ctx.default_db());
  // The binding form decides how the same constant is read. `[1 2 3]` is converted whole for
  // Scalar, gives three values for Tuple and Coll, and fails for Rel because 1 is not itself a
  // sequence.
  switch (form) {
    case BindingSlots::Form::Scalar: {
      auto v = ground_value(keywords, c);
      if (!v) return std::unexpected(std::move(v.error()));
      return CallResult::scalar(std::move(*v));
    }
    // Both forms produce the same result kind; bind_result tells them apart by the form, binding
    // by position for Tuple and giving a row per value for Coll.
    case BindingSlots::Form::Tuple:
    case BindingSlots::Form::Coll: {
      auto values = ground_elements(keywords, c);
      if (!values) return std::unexpected(std::move(values.error()));
      return CallResult::coll(std::move(*values));
    }
    case BindingSlots::Form::Rel: {
      if (!is_sequence(c)) return std::unexpected(QueryError::type("cannot ground " + c.to_string()));
      std::vector<std::vector<Value>> tuples;
      for (const Edn& tuple : c.items()) {
        // Checked ahead of ground_elements, which would refuse the same input with a message that
        // does not mention tuples.
        if (!is_sequence(tuple)) return std::unexpected(QueryError::type("ground relation requires tuples"));
        auto values = ground_elements(keywords, tuple);
        if (!values) return std::unexpected(std::move(values.error()));
        tuples.push_back(std::move(*values));
      }
      return CallResult::rel(std::move(tuples));
    }
  }
  // Each form returns from the switch; this only gives the function a value on the path after it.
  return CallResult::test(false);
}

// Converts the constant once and combines it with each row: two rows and a collection of three
// values give six rows when the target is unbound, fewer when the rows already bind it to
// something else. A constant that cannot be converted fails even over no rows.
QueryResult<RowSet> eval_ground(ExecCtx& ctx, const Clause::Fn& fn, const BindingSlots& binding,
                                const RowSet& in) {
  if (fn.args.size() != 1 || !fn.args[0].is_const()) {
    return std::unexpected(QueryError::arity("ground takes one constant"));
  }
  auto result = ground_result(ctx, fn.args[0].value, binding.form);
  if (!result) return std::unexpected(std::move(result.error()));
  RowSet out(in.width());
  for (std::size_t r = 0; r < in.size(); ++r) {
    auto bound = bind_result(out, in, r, binding, *result);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return out;
}

// Binds one tuple of values to the targets by position; false when a target
// that the row already binds does not match.
bool bind_tuple(RowSet& out, std::size_t at, const std::vector<std::optional<Slot>>& targets,
                const std::vector<Value>& values) {
  // The shorter side sets the length: targets `[?a ?b ?c]` against the values 1 and 2 bind `?a`
  // and `?b` and leave `?c` unbound, and surplus values are ignored.
  const std::size_t n = std::min(targets.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Blank targets are skipped. A variable repeated among the targets is bound by its first
    // position and compared at the next, so `[?x ?x]` rejects 1 and 2. On false the row keeps the
    // bindings made so far, so the caller has to drop it.
    if (targets[i] && !bind_or_match(out, at, *targets[i], values[i])) return false;
  }
  return true;
}

}  // namespace

QueryResult<CallResult> call_function(const ExecCtx& ctx, const std::string& name, std::span<const Value> args) {
  return call_function(ctx, builtins::find(name), name, args);
}

QueryResult<CallResult> call_function(const ExecCtx& ctx, builtins::Handler builtin, const std::string& name,
                                      std::span<const Value> args) {
  // A built-in handler wins, so the host hook cannot replace a built-in name.
  if (builtin) return builtin(name, args);
  if (ctx.functions && *ctx.functions) {
    // An empty answer means the host did not take the call, which then falls through to
    // builtins::call.
    if (auto answer = (*ctx.functions)(name, args)) return std::move(*answer);
  }
  return builtins::call(name, args);
}

// Each candidate row is appended to out first, then bound or matched in place, and popped when a
// target disagrees. The pop must come before the next append, since it removes whatever row is
// last. A form and kind that do not fit append nothing and return an error.
QueryResult<void> bind_result(RowSet& out, const RowSet& in, std::size_t row, const BindingSlots& binding,
                              const CallResult& result) {
  using Form = BindingSlots::Form;
  using Kind = CallResult::Kind;
  const Kind kind = result.kind();
  if (binding.form == Form::Scalar && (kind == Kind::Test || kind == Kind::Scalar)) {
    // A test result bound to a scalar target becomes a boolean value, so a predicate can also be
    // used as a function.
    const Value v = kind == Kind::Test ? Value::boolean(result.as_test()) : result.as_scalar();
    const std::size_t at = out.add_copy(in, row);
    if (binding.targets[0] && !bind_or_match(out, at, *binding.targets[0], v)) out.pop_back();
    return {};
  }
  if (binding.form == Form::Tuple && kind == Kind::Coll) {
    const std::size_t at = out.add_copy(in, row);
    if (!bind_tuple(out, at, binding.targets, result.as_coll())) out.pop_back();
    return {};
  }
  if (binding.form == Form::Coll && kind == Kind::Coll) {
    const auto& target = binding.targets[0];
    if (!target) {
      // A blank collection target asks only whether there are values: three values keep the row
      // once, none drop it.
      if (!result.as_coll().empty()) out.add_copy(in, row);
      return {};
    }
    // With the target unbound, the values 1, 2 and 3 give three rows; with it already bound to 2,
    // just the matching one stays. Repeated values give repeated rows, as nothing is deduplicated
    // here.
    for (const Value& v : result.as_coll()) {
      const std::size_t at = out.add_copy(in, row);
      if (!bind_or_match(out, at, *target, v)) out.pop_back();
    }
    return {};
  }
  if (binding.form == Form::Rel && kind == Kind::Rel) {
    for (const auto& tuple : result.as_rel()) {
      const std::size_t at = out.add_copy(in, row);
      if (!bind_tuple(out, at, binding.targets, tuple)) out.pop_back();
    }
    return {};
  }
  return std::unexpected(QueryError::type("binding form does not fit result " + result.debug()));
}

// One argument of a row, where call_args would copy it from.
QueryResult<const Value*> call_arg(const CompiledCall& call, const std::vector<Term>& terms, const RowSet& rows,
                                   std::size_t row, std::size_t i) {
  // The pointer returned leads into rows or into the compiled call, so it is good only while both
  // stay unchanged. The errors must stay the same as those of call_args, since eval_comparison
  // stands in for the general path.
  const CallArg& arg = call.args[i];
  switch (arg.kind) {
    case Term::Kind::Var:
      if (const Value* v = rows.find(row, arg.slot)) return v;
      return std::unexpected(QueryError::unbound(terms[i].name));
    case Term::Kind::Const:
      if (arg.value) return &*arg.value;
      return std::unexpected(QueryError::type("bad call argument " + terms[i].value.to_string()));
    case Term::Kind::Blank:
      break;
  }
  return std::unexpected(QueryError::parse("call arguments cannot be _"));
}

// A two-argument comparison built-in, tested on the row's values in place:
// the same answers and errors as calling it, without copying the arguments
// or building a call result per row.
QueryResult<RowSet> eval_comparison(const CompiledCall& call, builtins::Relation rel, const Clause::Pred& pred,
                                    const RowSet& in) {
  RowSet out(in.width());
  // Each argument is a constant or a slot of the row; anything else (and an
  // unbound slot) goes to call_arg for its error.
  const auto constant = [&](std::size_t i) -> const Value* {
    const CallArg& arg = call.args[i];
    // A constant that failed to convert also yields null here, which routes it to call_arg for its
    // error.
    return arg.kind == Term::Kind::Const && arg.value ? &*arg.value : nullptr;
  };
  const Value* const fixed[2] = {constant(0), constant(1)};
  const auto arg = [&](std::size_t r, std::size_t i) -> QueryResult<const Value*> {
    if (fixed[i]) return fixed[i];
    if (call.args[i].kind == Term::Kind::Var) {
      if (const Value* v = in.find(r, call.args[i].slot)) return v;
    }
    return call_arg(call, pred.args, in, r, i);
  };
  for (std::size_t r = 0; r < in.size(); ++r) {
    // The first argument is resolved before the second, so when both are bad the error is the one
    // call_args would give.
    auto x = arg(r, 0);
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = arg(r, 1);
    if (!y) return std::unexpected(std::move(y.error()));
    // Two longs, the usual case, compare as numbers: what compare answers
    // for them, without building its result.
    if ((*x)->kind() == Value::Kind::Long && (*y)->kind() == Value::Kind::Long) {
      // The relation judges an ordering, not the values: 3 against 5 orders as less, which a
      // less-than relation accepts.
      if (rel((*x)->as_long() <=> (*y)->as_long())) out.add_copy(in, r);
      continue;
    }
    const auto c = builtins::compare(**x, **y);
    if (!c) {
      // A comparison refused as Protected drops the row and the query goes on; any other error
      // ends the clause.
      if (c.error().kind() == QueryError::Kind::Protected) continue;
      return std::unexpected(c.error());
    }
    if (rel(*c)) out.add_copy(in, r);
  }
  return out;
}

QueryResult<RowSet> eval_pred(ExecCtx& ctx, const Clause& clause, const RowSet& in) {
  const auto& pred = std::get<Clause::Pred>(clause.node);
  // Taken before compiling, because this form reads its source, entity and attribute from the
  // clause's own terms.
  if (pred.name == "missing?") return eval_missing(ctx, pred, in);
  QueryResult<void> status;
  CompiledCall& call = compiled_call(ctx, clause, pred.args, nullptr, status);
  RowSet out(in.width());
  if (in.empty()) return out;
  if (!status) return std::unexpected(status.error());
  // Any other argument count, and a built-in that is not a comparison, goes through the general
  // loop below.
  if (const builtins::Relation rel = builtins::comparison(call.builtin); rel && call.args.size() == 2)
    return eval_comparison(call, rel, pred, in);
  for (std::size_t r = 0; r < in.size(); ++r) {
    auto args = call_args(call, pred.args, in, r);
    if (!args) return std::unexpected(std::move(args.error()));
    // Relies on call_args having just filled scratch with this row's values.
    auto result = call_function(ctx, call.builtin, pred.name, call.scratch);
    if (!result) return std::unexpected(std::move(result.error()));
    bool keep;
    if (result->kind() == CallResult::Kind::Test) {
      keep = result->as_test();
    } else if (result->kind() == CallResult::Kind::Scalar && result->as_scalar().kind() == Value::Kind::Bool) {
      keep = result->as_scalar().as_bool();
    } else {
      // There is no truthiness: a result that is neither a test nor a boolean scalar, such as the
      // number 0, is an error and not a false.
      return std::unexpected(QueryError::type(pred.name + " is not a predicate"));
    }
    if (keep) out.add_copy(in, r);
  }
  return out;
}

QueryResult<RowSet> eval_fn(ExecCtx& ctx, const Clause& clause, const RowSet& in) {
  const auto& fn = std::get<Clause::Fn>(clause.node);
  QueryResult<void> status;
  CompiledCall& call = compiled_call(ctx, clause, fn.args, &fn.binding, status);
  if (!status) return std::unexpected(status.error());
  // The special forms come after compiling because they need the binding's slots, and after the
  // status check because those slots must have resolved.
  if (fn.name == "get-else") return eval_get_else(ctx, fn, *call.binding, in);
  if (fn.name == "ground") return eval_ground(ctx, fn, *call.binding, in);
  RowSet out(in.width());
  for (std::size_t r = 0; r < in.size(); ++r) {
    auto args = call_args(call, fn.args, in, r);
    if (!args) return std::unexpected(std::move(args.error()));
    auto result = call_function(ctx, call.builtin, fn.name, call.scratch);
    if (!result) return std::unexpected(std::move(result.error()));
    // One input row may give no row, one or several, depending on the binding form and on which
    // targets the row already binds.
    auto bound = bind_result(out, in, r, *call.binding, *result);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return out;
}

}  // namespace zetrel::query::detail
