/*
 * Builds typed query, rule and clause records from an EDN tree, then runs the checks that need no
 * data. A vector query is first rewritten as a map, so both forms share one path: find, with, in
 * and where are read in that order, and validate sees the finished record. Clause parsing passes
 * an output vector down the recursion and fills nested bodies inside the element just appended.
 * The first QueryError stops the work and is handed up unchanged. Rule sets and single clauses
 * come back without validate_or having run on them; only a whole query gets that here.
 */
#include "query/ast.h"

#include <span>
#include <string_view>

namespace zetrel::query {

namespace {

using edn::Edn;
using edn::EdnVec;

// The single-character U+2026 ellipsis of two messages.
constexpr std::string_view kEllipsis = "\u2026";

QueryError parse_error(std::string message) { return QueryError::parse(std::move(message)); }
// The value is printed straight after the prefix, so a prefix has to end in its own space, as "bad
// clause " does.
QueryError parse_error(std::string_view prefix, const Edn& value) {
  return QueryError::parse(std::string(prefix) + value.to_string());
}

// The kind test comes first, so as_symbol is reached only for symbols; a string or keyword with
// the same text does not match.
bool is_symbol(const Edn& e, std::string_view text) {
  return e.kind() == Edn::Kind::Symbol && e.as_symbol() == text;
}
bool symbol_starting_with(const Edn& e, char first) {
  // front() on an empty string is undefined, hence the emptiness test before it.
  return e.kind() == Edn::Kind::Symbol && !e.as_symbol().empty() && e.as_symbol().front() == first;
}
bool is_var_symbol(const Edn& e) { return symbol_starting_with(e, '?'); }
// A lone $ qualifies, which matters because it is also the default source name.
bool is_source_symbol(const Edn& e) { return symbol_starting_with(e, '$'); }

// The elements of a list or vector; null for anything else.
const EdnVec* sequence(const Edn& e) {
  // The pointer borrows from e and lives no longer than it does. An empty list gives a non-null
  // pointer to an empty vector, so callers test for null (wrong kind) and for emptiness
  // separately.
  return e.kind() == Edn::Kind::List || e.kind() == Edn::Kind::Vector ? &e.items() : nullptr;
}
bool is_vector(const Edn& e) { return e.kind() == Edn::Kind::Vector; }
// A vector whose last element is the symbol `...`.
bool is_ellipsis_vector(const Edn& e) {
  // The match is on three ASCII dots, not on the single character in kEllipsis. A vector holding
  // nothing but the dots also qualifies, and both users of this test then refuse it by its size.
  return is_vector(e) && !e.items().empty() && is_symbol(e.items().back(), "...");
}
// A vector holding exactly one element, itself a vector.
bool is_nested_vector(const Edn& e) {
  return is_vector(e) && e.items().size() == 1 && is_vector(e.items().front());
}

using Span = std::span<const Edn>;

// The vector shapes shared by :in specifications and function bindings:
// [x ...] is a collection (exactly one element before the `...`), [[x ...]] a
// relation, any other vector a tuple.
enum class VectorShape : std::uint8_t { Coll, Rel, Tuple };
// elems borrows from the Edn given to shape_of, so that tree must outlive this record.
struct ShapedVector {
  VectorShape shape;
  Span elems;
};

// For example [?x ...] gives Coll over ?x, [[?a ?b]] gives Rel over ?a and ?b, and [?a ?b] gives
// Tuple over both. The element kinds are not checked here. A Coll result holds exactly one
// element, and callers rely on that when they take front().
QueryResult<ShapedVector> shape_of(const Edn& vec, const char* coll_arity_message) {
  const EdnVec& items = vec.items();
  if (is_ellipsis_vector(vec)) {
    if (items.size() != 2) return std::unexpected(parse_error(coll_arity_message));
    return ShapedVector{VectorShape::Coll, Span(items.data(), 1)};
  }
  // Exactly one inner vector makes a relation. [[?a] [?b]] has two, so it falls through to Tuple,
  // and the caller then fails on [?a] because a vector is neither a variable nor a binding target.
  if (is_nested_vector(vec)) return ShapedVector{VectorShape::Rel, items.front().items()};
  return ShapedVector{VectorShape::Tuple, items};
}

// Stops at the first item that is not a variable; the blank _ is refused too. Empty input gives an
// empty list, and duplicates are kept.
QueryResult<std::vector<VarName>> expect_vars(Span items) {
  std::vector<VarName> vars;
  vars.reserve(items.size());
  for (const Edn& item : items) {
    auto v = expect_var(item);
    if (!v) return std::unexpected(std::move(v.error()));
    vars.push_back(std::move(*v));
  }
  return vars;
}

// Cannot fail, since Term::parse accepts any value: a nested list or vector simply becomes a
// constant.
std::vector<Term> parse_terms(Span items) {
  std::vector<Term> terms;
  terms.reserve(items.size());
  for (const Edn& item : items) terms.push_back(Term::parse(item));
  return terms;
}

// The recursive core of clause parsing appends each parsed clause to `out`
// and builds nested bodies and branches in place, so that a level of nesting
// costs one small stack frame rather than a clause-sized temporary. On failure
// `out` may hold a partial clause; every caller then discards it.
QueryResult<void> append_clause(const Edn& edn, std::vector<Clause>& out);

QueryResult<void> append_clauses(Span items, std::vector<Clause>& out) {
  // A successfully parsed item adds exactly one clause, so this reservation is enough for the
  // whole sequence.
  out.reserve(out.size() + items.size());
  for (const Edn& item : items) {
    if (auto ok = append_clause(item, out); !ok) return ok;
  }
  return {};
}

// Owns the vector the recursion appends to, so a partial clause left by a failure is dropped here
// with it.
QueryResult<std::vector<Clause>> parse_clauses(Span items) {
  std::vector<Clause> clauses;
  if (auto ok = append_clauses(items, clauses); !ok) return std::unexpected(std::move(ok.error()));
  return clauses;
}

// ---- :find ----------------------------------------------------------------

QueryResult<FindElem> parse_find_call(const EdnVec& call) {
  if (call.empty()) return std::unexpected(parse_error("empty find call"));
  if (call.front().kind() != Edn::Kind::Symbol) {
    return std::unexpected(parse_error("find call must start with a symbol"));
  }
  const std::string& head = call.front().as_symbol();
  // Tested before the aggregate forms, because (pull ?e) has two items and would otherwise become
  // an aggregate named pull.
  if (head == "pull") {
    if (call.size() != 3) return std::unexpected(parse_error("pull takes an entity variable and a pattern"));
    auto var = expect_var(call[1]);
    if (!var) return std::unexpected(std::move(var.error()));
    return FindElem{FindElem::Pull{std::move(*var), call[2]}};
  }
  // Size tells the aggregate forms apart: (count ?x) has two items and carries no count, (max 3
  // ?x) has three and carries 3.
  if (call.size() == 2) {
    auto var = expect_var(call[1]);
    if (!var) return std::unexpected(std::move(var.error()));
    return FindElem{FindElem::Agg{head, std::nullopt, std::move(*var)}};
  }
  // Only a Long is taken as the count, so (max 2.5 ?x) ends in the malformed aggregate error. The
  // size of the number is not checked here.
  if (call.size() == 3 && call[1].kind() == Edn::Kind::Long) {
    auto var = expect_var(call[2]);
    if (!var) return std::unexpected(std::move(var.error()));
    return FindElem{FindElem::Agg{head, call[1].as_long(), std::move(*var)}};
  }
  return std::unexpected(parse_error("malformed aggregate (" + head + " " + std::string(kEllipsis) + ")"));
}

QueryResult<FindSpec> parse_find_spec(const Edn& find) {
  const EdnVec* items = sequence(find);
  if (!items) return std::unexpected(parse_error(":find must be a vector"));
  FindSpec spec;
  auto take = [&](FindSpec::Shape shape, Span elems) -> QueryResult<FindSpec> {
    spec.shape = shape;
    spec.elements.reserve(elems.size());
    for (const Edn& e : elems) {
      auto elem = parse_find_elem(e);
      if (!elem) return std::unexpected(std::move(elem.error()));
      spec.elements.push_back(std::move(*elem));
    }
    // spec belongs to the enclosing function, so without the move it would be copied. The move
    // also leaves spec emptied, which is why take is good for one call and each path below returns
    // its result at once.
    return std::move(spec);
  };
  // Has to come before the Rel case, where the dot would be parsed as a find element and rejected.
  // The span of one leaves the dot out.
  if (items->size() == 2 && is_symbol((*items)[1], ".")) {
    return take(FindSpec::Shape::Scalar, Span(items->data(), 1));
  }
  // A single inner vector is either a collection, [[?x ...]], or a tuple, [[?x ?y]]. The size test
  // also keeps front() from being called on an empty vector.
  if (items->size() == 1 && is_vector(items->front())) {
    const EdnVec& inner = items->front().items();
    if (is_ellipsis_vector(items->front())) {
      if (inner.size() != 2) return std::unexpected(parse_error("collection find takes one element"));
      return take(FindSpec::Shape::Coll, Span(inner.data(), 1));
    }
    return take(FindSpec::Shape::Tuple, inner);
  }
  if (items->empty()) return std::unexpected(parse_error(":find requires at least one element"));
  return take(FindSpec::Shape::Rel, *items);
}

// ---- clauses --------------------------------------------------------------

QueryResult<BindTarget> parse_bind_target(const Edn& e) {
  if (is_var_symbol(e)) return BindTarget(e.as_symbol());
  // A blank becomes an empty optional, which add_binding_vars skips, so an ignored position never
  // counts as a bound variable.
  if (is_symbol(e, "_")) return BindTarget();
  return std::unexpected(parse_error("bad binding target ", e));
}

QueryResult<std::vector<BindTarget>> parse_bind_targets(Span items) {
  std::vector<BindTarget> targets;
  targets.reserve(items.size());
  for (const Edn& item : items) {
    auto t = parse_bind_target(item);
    if (!t) return std::unexpected(std::move(t.error()));
    targets.push_back(std::move(*t));
  }
  return targets;
}

// For example ?x is Scalar, [?a _] is a Tuple whose second target is blank, and [[?a ?b]] is Rel.
// A bare _ is refused: blanks are accepted only inside a vector.
QueryResult<Binding> parse_binding(const Edn& e) {
  if (is_var_symbol(e)) return Binding{Binding::Scalar{e.as_symbol()}};
  if (!is_vector(e)) return std::unexpected(parse_error("bad binding form ", e));
  auto shaped = shape_of(e, "collection binding takes one target");
  if (!shaped) return std::unexpected(std::move(shaped.error()));
  auto targets = parse_bind_targets(shaped->elems);
  if (!targets) return std::unexpected(std::move(targets.error()));
  switch (shaped->shape) {
    case VectorShape::Coll:
      // shape_of gave exactly one element and parse_bind_targets returns one target for each, so
      // front() exists.
      return Binding{Binding::Coll{std::move(targets->front())}};
    case VectorShape::Rel:
      return Binding{Binding::Rel{std::move(*targets)}};
    case VectorShape::Tuple:
      break;
  }
  return Binding{Binding::Tuple{std::move(*targets)}};
}

// [(name arg ...)] or [(name arg ...) binding]. Not recursive; kept out of
// line so that its temporaries stay off the recursive frames.
[[gnu::noinline]] QueryResult<void> append_expression_clause(const EdnVec& items, std::vector<Clause>& out) {
  // Needs a first item that is a list; append_clause tests that before calling.
  const EdnVec& call = items.front().items();
  if (call.empty()) return std::unexpected(parse_error("empty call clause"));
  if (call.front().kind() != Edn::Kind::Symbol) {
    return std::unexpected(parse_error("call must start with a symbol"));
  }
  if (items.size() > 2) return std::unexpected(parse_error("function clause takes one binding form"));
  std::string name = call.front().as_symbol();
  std::vector<Term> args = parse_terms(Span(call).subspan(1));
  // The item count decides the kind: [(< ?a 5)] has one item and is a Pred, while [(+ ?a 1) ?b]
  // has two and is a Fn binding the scalar ?b.
  if (items.size() == 1) {
    out.push_back(Clause{Clause::Pred{std::move(name), std::move(args)}});
    return {};
  }
  auto binding = parse_binding(items[1]);
  if (!binding) return std::unexpected(std::move(binding.error()));
  out.push_back(Clause{Clause::Fn{std::move(name), std::move(args), std::move(*binding)}});
  return {};
}

// For example [$h ?e :age] takes $h as its source and leaves two positions, so terms 0 and 1 are
// filled and the other three keep their default, Blank.
[[gnu::noinline]] QueryResult<void> append_pattern(const EdnVec& items, std::vector<Clause>& out) {
  Span positions(items);
  std::string source = "$";
  if (!positions.empty() && is_source_symbol(positions.front())) {
    source = positions.front().as_symbol();
    positions = positions.subspan(1);
  }
  // Counted after the source is removed, so [$h] alone fails. The upper limit matches the size of
  // the terms array; without it the loop below would write past the end.
  if (positions.empty() || positions.size() > 5) {
    return std::unexpected(parse_error("data pattern takes one to five positions"));
  }
  // emplace_back() builds a Clause holding the variant's first alternative, which is Pattern. If
  // another alternative were moved to the front, std::get would throw here.
  Clause::Pattern& pattern = std::get<Clause::Pattern>(out.emplace_back().node);
  pattern.source = std::move(source);
  for (std::size_t i = 0; i < positions.size(); ++i) pattern.terms[i] = Term::parse(positions[i]);
  return {};
}

// Receives lists whose head is none of or, or-join, not, not-join and and. Whether a rule of that
// name exists, or takes this many arguments, is not checked here.
[[gnu::noinline]] void append_rule_call(const std::string& name, Span args, std::vector<Clause>& out) {
  out.push_back(Clause{Clause::RuleCall{name, parse_terms(args)}});
}

// Each branch of an `or`: (and c ...) is a conjunction, anything else a
// one-clause branch.
QueryResult<void> append_branches(Span items, std::vector<std::vector<Clause>>& branches) {
  branches.reserve(items.size());
  for (const Edn& item : items) {
    // The and has to be recognized here, since append_list_clause rejects it. For example (or [?e
    // :a ?x] (and [?e :b ?y] [?y :c ?x])) yields branches of one and two clauses.
    const bool conjunction =
        item.kind() == Edn::Kind::List && !item.items().empty() && is_symbol(item.items().front(), "and");
    std::vector<Clause>& branch = branches.emplace_back();
    auto ok = conjunction ? append_clauses(Span(item.items()).subspan(1), branch) : append_clause(item, branch);
    if (!ok) return ok;
  }
  return {};
}

// The join vector of (not-join [?v ...] ...) or (or-join [?v ...] ...).
[[gnu::noinline]] QueryResult<void> parse_join_vars(Span rest, const char* missing,
                                                   std::optional<std::vector<VarName>>& join_vars) {
  // Null covers both a missing join vector and a first item of the wrong kind, so both give the
  // caller's message. A list is accepted as well as a vector.
  const EdnVec* vars = rest.empty() ? nullptr : sequence(rest.front());
  if (!vars) return std::unexpected(parse_error(missing));
  auto parsed = expect_vars(*vars);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // An empty join vector still sets the optional. That differs from leaving it unset: the variable
  // checks then take no variables from the clause instead of the union over its body.
  join_vars = std::move(*parsed);
  return {};
}

QueryResult<void> append_list_clause(const EdnVec& items, std::vector<Clause>& out) {
  Span rest(items);
  const std::string* source = nullptr;
  if (!rest.empty() && is_source_symbol(rest.front())) {
    // Held as a pointer into the tree, null when absent, so the recursive frame carries no string;
    // the name is copied only once an Or or Not clause exists.
    source = &rest.front().as_symbol();
    rest = rest.subspan(1);
  }
  // Catches both () and a list holding nothing but a source.
  if (rest.empty()) return std::unexpected(parse_error("empty list clause"));
  if (rest.front().kind() != Edn::Kind::Symbol) {
    return std::unexpected(parse_error("list clause must start with a symbol"));
  }
  const std::string& head = rest.front().as_symbol();
  rest = rest.subspan(1);
  const bool or_join = head == "or-join";
  const bool not_join = head == "not-join";
  if (head == "or" || or_join) {
    // The reference points at the last element of out. It stays valid because the recursion below
    // appends to this clause's own branches and never to out, so out cannot reallocate meanwhile.
    auto& clause = out.emplace_back().node.emplace<Clause::Or>();
    // The source is recorded on this clause alone and is not passed down, so a nested pattern
    // without a source of its own still gets $.
    clause.source = source ? *source : "$";
    if (or_join) {
      if (auto ok = parse_join_vars(rest, "or-join requires a variable vector", clause.join_vars); !ok) return ok;
      // parse_join_vars succeeded, so rest has a first element to drop.
      rest = rest.subspan(1);
    }
    return append_branches(rest, clause.branches);
  }
  if (head == "not" || not_join) {
    auto& clause = out.emplace_back().node.emplace<Clause::Not>();
    clause.source = source ? *source : "$";
    if (not_join) {
      if (auto ok = parse_join_vars(rest, "not-join requires a variable vector", clause.join_vars); !ok) return ok;
      rest = rest.subspan(1);
    }
    // As with or, nested clauses go into this clause's own body, which keeps the reference into
    // out valid.
    return append_clauses(rest, clause.body);
  }
  if (head == "and") {
    // append_branches strips just the and that heads a branch. One placed directly in :where, in a
    // not body or inside another and arrives here.
    return std::unexpected(parse_error("(and " + std::string(kEllipsis) + ") is only valid inside or"));
  }
  // A leading source on a rule call is accepted and has no effect.
  append_rule_call(head, rest, out);
  return {};
}

QueryResult<void> append_clause(const Edn& edn, std::vector<Clause>& out) {
  if (is_vector(edn)) {
    const EdnVec& items = edn.items();
    // A leading list always means a call, so a pattern cannot start with one: [(f ?x) :a ?v] is
    // read as a function clause and fails for having more than one binding form.
    if (!items.empty() && items.front().kind() == Edn::Kind::List) return append_expression_clause(items, out);
    return append_pattern(items, out);
  }
  if (edn.kind() == Edn::Kind::List) return append_list_clause(edn.items(), out);
  return std::unexpected(parse_error("bad clause ", edn));
}

// ---- query forms ------------------------------------------------------------

// A vector query as the map it stands for: each namespace-less keyword opens
// a section holding the elements up to the next one. Only the first
// occurrence of a section is read, which is what a stable sort by key and a
// first-match lookup give.
QueryResult<Edn> normalize_to_map(const EdnVec& items) {
  // Keys are borrowed from items, while elements are copied into their section.
  std::vector<std::pair<const Edn*, EdnVec>> sections;
  for (const Edn& item : items) {
    // Only top-level items are examined, and a keyword with a namespace counts as an element. For
    // example [:find ?x . :where [?x :a/b]] gives :find [?x .] and :where [[?x :a/b]].
    if (item.kind() == Edn::Kind::Keyword && !item.as_keyword().has_namespace()) {
      sections.emplace_back(&item, EdnVec{});
    } else if (sections.empty()) {
      return std::unexpected(parse_error("vector query must start with a keyword"));
    } else {
      sections.back().second.push_back(item);
    }
  }
  edn::EdnMap pairs;
  pairs.reserve(sections.size());
  for (auto& [key, elems] : sections) pairs.emplace_back(*key, Edn::vector(std::move(elems)));
  // An empty vector passes as an empty map, and parse_query then reports the missing :find.
  return Edn::map_sorted(std::move(pairs));
}

}  // namespace

// ---- public entry points ------------------------------------------------------

Term Term::parse(const Edn& edn) {
  if (is_var_symbol(edn)) return Term::var(edn.as_symbol());
  if (is_symbol(edn, "_")) return Term::blank();
  return Term::constant(edn);
}

const VarName& FindElem::var() const noexcept {
  return std::visit([](const auto& e) -> const VarName& {
    // Var calls its field name, while Agg and Pull call theirs var; a new alternative must have a
    // var field or get its own branch. The returned reference points into this element.
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, FindElem::Var>) {
      return e.name;
    } else {
      return e.var;
    }
  }, node);
}

std::vector<VarName> RuleDef::params() const {
  std::vector<VarName> all = required;
  all.insert(all.end(), vars.begin(), vars.end());
  return all;
}

QueryResult<VarName> expect_var(const Edn& edn) {
  if (is_var_symbol(edn)) return edn.as_symbol();
  return std::unexpected(parse_error("expected variable, got ", edn));
}

QueryResult<FindElem> parse_find_elem(const Edn& edn) {
  if (is_var_symbol(edn)) return FindElem{FindElem::Var{edn.as_symbol()}};
  // Only a list is a call here; a vector in this place is a bad find element.
  if (edn.kind() == Edn::Kind::List) return parse_find_call(edn.items());
  return std::unexpected(parse_error("bad find element ", edn));
}

QueryResult<InSpec> parse_in_spec(const Edn& edn) {
  if (is_source_symbol(edn)) return InSpec{InSpec::Db{edn.as_symbol()}};
  if (is_symbol(edn, "%")) return InSpec{InSpec::Rules{}};
  if (is_var_symbol(edn)) return InSpec{InSpec::Scalar{edn.as_symbol()}};
  if (!is_vector(edn)) return std::unexpected(parse_error("bad :in binding ", edn));
  auto shaped = shape_of(edn, "collection binding takes one variable");
  if (!shaped) return std::unexpected(std::move(shaped.error()));
  // The vector shapes are those of a function binding, but each element must be a variable, so _
  // is refused here though a binding accepts it.
  auto vars = expect_vars(shaped->elems);
  if (!vars) return std::unexpected(std::move(vars.error()));
  switch (shaped->shape) {
    case VectorShape::Coll:
      return InSpec{InSpec::Coll{std::move(vars->front())}};
    case VectorShape::Rel:
      return InSpec{InSpec::Rel{std::move(*vars)}};
    case VectorShape::Tuple:
      break;
  }
  return InSpec{InSpec::Tuple{std::move(*vars)}};
}

QueryResult<Clause> parse_clause(const Edn& edn) {
  std::vector<Clause> out;
  if (auto ok = append_clause(edn, out); !ok) return std::unexpected(std::move(ok.error()));
  // Success means append_clause added exactly one clause, so front() exists.
  return std::move(out.front());
}

QueryResult<Query> parse_query(const Edn& edn) {
  // Declared at function level because map, and the section pointers taken from it below, refer
  // into this value for a vector query. A map query is read in place without a copy.
  Edn normalized;
  const Edn* map = &edn;
  if (edn.kind() == Edn::Kind::Vector) {
    auto m = normalize_to_map(edn.items());
    if (!m) return std::unexpected(std::move(m.error()));
    normalized = std::move(*m);
    map = &normalized;
  } else if (edn.kind() != Edn::Kind::Map) {
    return std::unexpected(parse_error("query must be a map or vector"));
  }

  Query query;
  const Edn* find = map->get(Edn::keyword("find"));
  if (!find) return std::unexpected(parse_error("query requires :find"));
  auto spec = parse_find_spec(*find);
  if (!spec) return std::unexpected(std::move(spec.error()));
  query.find = std::move(*spec);

  if (const Edn* with = map->get(Edn::keyword("with"))) {
    const EdnVec* items = sequence(*with);
    if (!items) return std::unexpected(parse_error(":with must be a vector"));
    auto vars = expect_vars(*items);
    if (!vars) return std::unexpected(std::move(vars.error()));
    query.with = std::move(*vars);
  }

  if (const Edn* in = map->get(Edn::keyword("in"))) {
    const EdnVec* items = sequence(*in);
    if (!items) return std::unexpected(parse_error(":in must be a vector"));
    query.in.reserve(items->size());
    for (const Edn& item : *items) {
      auto spec_in = parse_in_spec(item);
      if (!spec_in) return std::unexpected(std::move(spec_in.error()));
      query.in.push_back(std::move(*spec_in));
    }
  } else {
    // The default applies only when :in is absent; an empty :in vector leaves the query with no
    // inputs.
    query.in.push_back(InSpec{InSpec::Db{"$"}});
  }

  if (const Edn* where = map->get(Edn::keyword("where"))) {
    const EdnVec* items = sequence(*where);
    if (!items) return std::unexpected(parse_error(":where must be a vector"));
    auto clauses = parse_clauses(*items);
    if (!clauses) return std::unexpected(std::move(clauses.error()));
    query.where = std::move(*clauses);
  }

  // Runs last because it compares find and with against the variables of both in and where.
  if (auto ok = validate(query); !ok) return std::unexpected(std::move(ok.error()));
  return query;
}

QueryResult<std::vector<RuleDef>> parse_rules(const Edn& edn) {
  const EdnVec* defs = sequence(edn);
  if (!defs) return std::unexpected(parse_error("rule set must be a vector"));
  std::vector<RuleDef> rules;
  rules.reserve(defs->size());
  for (const Edn& def : *defs) {
    const EdnVec* items = sequence(def);
    if (!items) return std::unexpected(parse_error("rule definition must be a vector"));
    if (items->empty()) return std::unexpected(parse_error("rule definition requires a head"));
    const Edn& head = items->front();
    if (head.kind() != Edn::Kind::List) return std::unexpected(parse_error("rule head must be a list"));
    Span head_items(head.items());
    if (head_items.empty()) return std::unexpected(parse_error("rule head requires a name"));
    if (head_items.front().kind() != Edn::Kind::Symbol) {
      return std::unexpected(parse_error("rule name must be a symbol"));
    }
    RuleDef rule;
    rule.name = head_items.front().as_symbol();
    head_items = head_items.subspan(1);
    // Only a vector directly after the name is the required list: (reach [?a] ?b) gives required
    // ?a and vars ?b. A vector further along fails in expect_vars as a non-variable.
    if (!head_items.empty() && is_vector(head_items.front())) {
      auto required = expect_vars(head_items.front().items());
      if (!required) return std::unexpected(std::move(required.error()));
      rule.required = std::move(*required);
      head_items = head_items.subspan(1);
    }
    auto vars = expect_vars(head_items);
    if (!vars) return std::unexpected(std::move(vars.error()));
    rule.vars = std::move(*vars);
    // items is known to be non-empty here, so dropping the head is valid; a definition with
    // nothing after its head gets an empty body.
    auto body = parse_clauses(Span(*items).subspan(1));
    if (!body) return std::unexpected(std::move(body.error()));
    rule.body = std::move(*body);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// ---- variables and checks ---------------------------------------------------

namespace {

// Looks at top-level terms only. In (f [?x 1]) the argument is one constant, so the ?x inside it
// is not collected.
void add_term_vars(const std::vector<Term>& terms, VarSet& out) {
  for (const Term& t : terms) {
    if (t.is_var()) out.insert(t.name);
  }
}

void add_binding_vars(const Binding& binding, VarSet& out) {
  auto add_target = [&](const BindTarget& t) {
    if (t) out.insert(*t);
  };
  std::visit([&](const auto& form) {
    using F = std::decay_t<decltype(form)>;
    if constexpr (std::is_same_v<F, Binding::Scalar>) {
      out.insert(form.var);
    } else if constexpr (std::is_same_v<F, Binding::Coll>) {
      add_target(form.target);
    } else {
      for (const BindTarget& t : form.targets) add_target(t);
    }
  }, binding.form);
}

// validate_or over `clause` and everything nested in it, adding the clause's
// clause_vars to `vars` on the way: one bottom-up walk, so that deeply nested
// `or` / `not` trees are checked in time linear in their size.
QueryResult<void> check_or_collect(const Clause& clause, VarSet& vars);

// Serves or branches and not bodies alike, and leaves in vars the union over the clauses.
QueryResult<void> check_branch(const std::vector<Clause>& branch, VarSet& vars) {
  for (const Clause& c : branch) {
    if (auto ok = check_or_collect(c, vars); !ok) return ok;
  }
  return {};
}

QueryResult<void> check_or_collect(const Clause& clause, VarSet& vars) {
  if (const auto* n = std::get_if<Clause::Not>(&clause.node)) {
    // Collected apart from vars so that names private to a not-join body stay out of the enclosing
    // clause's set. The body is walked either way, because an or nested in it still needs
    // checking.
    VarSet body_vars;
    if (auto ok = check_branch(n->body, body_vars); !ok) return ok;
    if (n->join_vars) {
      vars.insert(n->join_vars->begin(), n->join_vars->end());
    } else {
      vars.merge(body_vars);
    }
    return {};
  }
  if (const auto* o = std::get_if<Clause::Or>(&clause.node)) {
    std::optional<VarSet> first;
    VarSet all;
    for (const auto& branch : o->branches) {
      VarSet branch_vars;
      if (auto ok = check_branch(branch, branch_vars); !ok) return ok;
      // With join variables the branches may differ, as only the join variables leave the clause.
      // Without them, (or [?e :a ?x] [?e :b ?y]) compares {?e ?x} with {?e ?y} and fails.
      if (!o->join_vars) {
        if (!first) {
          // This must be a copy: the merge below moves nodes out of branch_vars, so the comparison
          // also has to happen before it.
          first = branch_vars;
        } else if (branch_vars != *first) {
          return std::unexpected(parse_error("or branches must bind the same variables"));
        }
      }
      all.merge(branch_vars);
    }
    if (o->join_vars) {
      vars.insert(o->join_vars->begin(), o->join_vars->end());
    } else {
      vars.merge(all);
    }
    return {};
  }
  // The kinds left over hold no nested clauses, so this call does not walk any subtree a second
  // time.
  add_clause_vars(clause, vars);
  return {};
}

// Db and Rules bind no variables and match neither branch. A new kind of input that binds
// variables needs a branch here, or validate will treat them as unbound.
void add_in_vars(const InSpec& spec, VarSet& out) {
  std::visit([&](const auto& s) {
    using S = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<S, InSpec::Scalar> || std::is_same_v<S, InSpec::Coll>) {
      out.insert(s.var);
    } else if constexpr (std::is_same_v<S, InSpec::Tuple> || std::is_same_v<S, InSpec::Rel>) {
      out.insert(s.vars.begin(), s.vars.end());
    }
  }, spec.node);
}

}  // namespace

// Must follow the same rules for not and or as check_or_collect: validate takes its bound set from
// here, while branch comparison uses the other walk.
void add_clause_vars(const Clause& clause, VarSet& out) {
  std::visit([&](const auto& c) {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, Clause::Pattern>) {
      for (const Term& t : c.terms) {
        if (t.is_var()) out.insert(t.name);
      }
    } else if constexpr (std::is_same_v<C, Clause::Pred> || std::is_same_v<C, Clause::RuleCall>) {
      add_term_vars(c.args, out);
    } else if constexpr (std::is_same_v<C, Clause::Fn>) {
      add_term_vars(c.args, out);
      add_binding_vars(c.binding, out);
    } else if constexpr (std::is_same_v<C, Clause::Not>) {
      if (c.join_vars) {
        out.insert(c.join_vars->begin(), c.join_vars->end());
      } else {
        for (const Clause& b : c.body) add_clause_vars(b, out);
      }
    } else {
      // The last alternative is Or. Plain branches are united rather than intersected; that they
      // agree is checked separately by validate_or.
      if (c.join_vars) {
        out.insert(c.join_vars->begin(), c.join_vars->end());
      } else {
        for (const auto& branch : c.branches) {
          for (const Clause& b : branch) add_clause_vars(b, out);
        }
      }
    }
  }, clause.node);
}

VarSet clause_vars(const Clause& clause) {
  VarSet out;
  add_clause_vars(clause, out);
  return out;
}

QueryResult<void> validate_or(const Clause& clause) {
  // The collected names are discarded here, but the walk has to gather them to compare branches.
  VarSet unused;
  return check_or_collect(clause, unused);
}

QueryResult<void> validate(const Query& query) {
  // Gathered from all inputs and clauses before any test, so clause order does not matter. It
  // records that a name is mentioned, not that each row will have a value for it; shape_result
  // reports that case.
  VarSet bound;
  for (const InSpec& spec : query.in) add_in_vars(spec, bound);
  for (const Clause& c : query.where) add_clause_vars(c, bound);
  // With only [?e :name ?n] in :where and the default input, the set is {?e ?n}, so finding ?x
  // fails as Unbound. These tests precede the or check, so a query failing both reports the
  // unbound variable.
  for (const FindElem& elem : query.find.elems()) {
    if (!bound.contains(elem.var())) return std::unexpected(QueryError::unbound(elem.var()));
  }
  for (const VarName& var : query.with) {
    if (!bound.contains(var)) return std::unexpected(QueryError::unbound(var));
  }
  for (const Clause& c : query.where) {
    if (auto ok = validate_or(c); !ok) return ok;
  }
  return {};
}

// ---- diagnostics ----------------------------------------------------------------

namespace {

// Names are quoted but not escaped, and an empty list prints as [].
std::string debug_names(const std::vector<VarName>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

}  // namespace

std::string InSpec::debug() const {
  return std::visit([](const auto& s) -> std::string {
    using S = std::decay_t<decltype(s)>;
    // Each alternative must return from its own branch; one without a branch would run off the end
    // of a function that has to return a string.
    if constexpr (std::is_same_v<S, Db>) return "Db(\"" + s.source + "\")";
    if constexpr (std::is_same_v<S, Rules>) return "Rules";
    if constexpr (std::is_same_v<S, Scalar>) return "Scalar(\"" + s.var + "\")";
    if constexpr (std::is_same_v<S, Tuple>) return "Tuple(" + debug_names(s.vars) + ")";
    if constexpr (std::is_same_v<S, Coll>) return "Coll(\"" + s.var + "\")";
    if constexpr (std::is_same_v<S, Rel>) return "Rel(" + debug_names(s.vars) + ")";
  }, node);
}

}  // namespace zetrel::query
