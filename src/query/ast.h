#pragma once

// The syntax of a Datalog query: typed records for a query given as an EDN
// tree, the parsers that build them, and the purely syntactic checks run
// before any data is read.
//
// Roles are carried by a symbol's first character: `?x` is a variable, `_` a
// blank, `$name` a database source, `%` the rule-set input; anything else is a
// constant. Variable names keep their `?` and source names their `$`.
//
// Every parser returns the first failure as a QueryError (kind Parse, or
// Unbound for find and :with variables that nothing binds) and never a
// partial record. Parsing recurses once per level of clause nesting at a few
// hundred bytes of stack a level: the deepest tree the payload codec lets
// through (1024 levels) parses within 1 MiB of stack.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "edn/edn.h"
#include "query/error.h"

namespace zetrel::query {

using VarName = std::string;
using VarSet = std::set<VarName>;

// One position of a data pattern or one argument of a call.
struct Term {
  enum class Kind : std::uint8_t { Var, Blank, Const };

  Kind kind = Kind::Blank;
  VarName name;     // Var only
  edn::Edn value;   // Const only

  static Term var(VarName name) { return Term{Kind::Var, std::move(name), {}}; }
  static Term blank() { return Term{}; }
  static Term constant(edn::Edn value) { return Term{Kind::Const, {}, std::move(value)}; }
  // Never fails: `?...` (the lone `?` included) is Var, `_` is Blank, every
  // other value (other symbols included) is a Const copy.
  static Term parse(const edn::Edn& edn);

  bool is_var() const noexcept { return kind == Kind::Var; }
  bool is_blank() const noexcept { return kind == Kind::Blank; }
  bool is_const() const noexcept { return kind == Kind::Const; }

  bool operator==(const Term&) const = default;
};

// A target of a function clause's binding form; nothing is the blank `_`.
using BindTarget = std::optional<VarName>;

// The binding form of a function clause.
struct Binding {
  struct Scalar {
    VarName var;
    bool operator==(const Scalar&) const = default;
  };
  struct Tuple {
    std::vector<BindTarget> targets;
    bool operator==(const Tuple&) const = default;
  };
  struct Coll {
    BindTarget target;
    bool operator==(const Coll&) const = default;
  };
  struct Rel {
    std::vector<BindTarget> targets;
    bool operator==(const Rel&) const = default;
  };
  std::variant<Scalar, Tuple, Coll, Rel> form;

  bool operator==(const Binding&) const = default;
};

// The positions of a data pattern, in datom order.
enum class Position : std::uint8_t { Entity = 0, Attribute, Value, Tx, Added };

// One clause of a :where list, a rule body, a `not` body or an `or` branch.
struct Clause {
  // [$src? e a v tx added]; absent trailing positions are blanks.
  struct Pattern {
    std::string source;
    std::array<Term, 5> terms;  // indexed by Position
    const Term& at(Position p) const noexcept { return terms[static_cast<std::size_t>(p)]; }
    bool operator==(const Pattern&) const = default;
  };
  // [(name arg ...)]
  struct Pred {
    std::string name;
    std::vector<Term> args;
    bool operator==(const Pred&) const = default;
  };
  // [(name arg ...) binding]
  struct Fn {
    std::string name;
    std::vector<Term> args;
    Binding binding;
    bool operator==(const Fn&) const = default;
  };
  // (not c ...) or (not-join [?v ...] c ...)
  struct Not {
    std::string source;
    std::optional<std::vector<VarName>> join_vars;
    std::vector<Clause> body;
    bool operator==(const Not&) const;
  };
  // (or b ...) or (or-join [?v ...] b ...); a branch is a conjunction.
  struct Or {
    std::string source;
    std::vector<std::vector<Clause>> branches;
    std::optional<std::vector<VarName>> join_vars;
    bool operator==(const Or&) const;
  };
  // (name arg ...)
  struct RuleCall {
    std::string name;
    std::vector<Term> args;
    bool operator==(const RuleCall&) const = default;
  };

  std::variant<Pattern, Pred, Fn, Not, Or, RuleCall> node;

  bool operator==(const Clause&) const = default;
};

inline bool Clause::Not::operator==(const Not&) const = default;
inline bool Clause::Or::operator==(const Or&) const = default;

// One element of :find.
struct FindElem {
  struct Var {
    VarName name;
    bool operator==(const Var&) const = default;
  };
  // (name ?x) or (name N ?x); the name is not checked until aggregation.
  struct Agg {
    std::string name;
    std::optional<std::int64_t> count;
    VarName var;
    bool operator==(const Agg&) const = default;
  };
  // (pull ?e pattern); the pattern stays unparsed until pulling.
  struct Pull {
    VarName var;
    edn::Edn pattern;
    bool operator==(const Pull&) const = default;
  };
  std::variant<Var, Agg, Pull> node;

  // The variable the element reads: the Var itself, the aggregated variable,
  // or the pulled entity variable.
  const VarName& var() const noexcept;
  bool is_aggregate() const noexcept { return std::holds_alternative<Agg>(node); }

  bool operator==(const FindElem&) const = default;
};

// The shape of the result. Coll and Scalar hold exactly one element.
struct FindSpec {
  enum class Shape : std::uint8_t { Rel, Coll, Tuple, Scalar };
  Shape shape = Shape::Rel;
  std::vector<FindElem> elements;

  // The elements of any shape, in order.
  const std::vector<FindElem>& elems() const noexcept { return elements; }

  bool operator==(const FindSpec&) const = default;
};

// One :in binding form, in the order of the query's inputs.
struct InSpec {
  struct Db {
    std::string source;
    bool operator==(const Db&) const = default;
  };
  struct Rules {
    bool operator==(const Rules&) const = default;
  };
  struct Scalar {
    VarName var;
    bool operator==(const Scalar&) const = default;
  };
  struct Tuple {
    std::vector<VarName> vars;
    bool operator==(const Tuple&) const = default;
  };
  struct Coll {
    VarName var;
    bool operator==(const Coll&) const = default;
  };
  struct Rel {
    std::vector<VarName> vars;
    bool operator==(const Rel&) const = default;
  };
  std::variant<Db, Rules, Scalar, Tuple, Coll, Rel> node;

  // Diagnostics only: Db("$"), Rules, Scalar("?x"), Tuple(["?a", "?b"]), ...
  std::string debug() const;

  bool operator==(const InSpec&) const = default;
};

struct Query {
  FindSpec find;
  std::vector<VarName> with;
  std::vector<InSpec> in;      // a single Db "$" when :in is absent
  std::vector<Clause> where;   // source order; empty when :where is absent

  bool operator==(const Query&) const = default;
};

// One definition of a rule; definitions sharing a name are alternatives.
struct RuleDef {
  std::string name;
  std::vector<VarName> required;  // the head's leading [?v ...], bound on every call
  std::vector<VarName> vars;
  std::vector<Clause> body;

  // Required variables followed by the other variables.
  std::vector<VarName> params() const;

  bool operator==(const RuleDef&) const = default;
};

// The whole of parsing a query (a map, or a vector of sections), including
// validate.
QueryResult<Query> parse_query(const edn::Edn& edn);
// A rule set: a list or vector of definitions, kept in order.
QueryResult<std::vector<RuleDef>> parse_rules(const edn::Edn& edn);
QueryResult<Clause> parse_clause(const edn::Edn& edn);
QueryResult<FindElem> parse_find_elem(const edn::Edn& edn);
QueryResult<InSpec> parse_in_spec(const edn::Edn& edn);
// The name of a `?` symbol; anything else fails with "expected variable, got {}".
QueryResult<VarName> expect_var(const edn::Edn& edn);

// The variables a clause makes available to the clauses after it: every
// variable position or argument, a function's binding targets, the join
// variables of `not-join` / `or-join`, and otherwise the union over the body or
// over every branch.
VarSet clause_vars(const Clause& clause);
// Adds clause_vars(clause) to `out`.
void add_clause_vars(const Clause& clause, VarSet& out);

// Checks after parsing: find and :with variables must be bound by an input or
// a clause (Unbound otherwise), then validate_or on every :where clause.
QueryResult<void> validate(const Query& query);
// A plain `or` must bind the same variables in every branch; applied through
// `or` branches and `not` bodies at any depth.
QueryResult<void> validate_or(const Clause& clause);

}  // namespace zetrel::query
