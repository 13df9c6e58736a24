#pragma once

// The functions and predicates that expression clauses call by name. Every
// built-in is pure: it reads only its argument values and returns a
// CallResult or a QueryError that aborts the query.
//
// Integer arithmetic never wraps: every result a signed 64-bit integer cannot
// hold fails as a Type error "{name} overflowed". That covers the smallest
// integer divided by -1 in `/`, `quot`, `rem` and `mod` (the remainder is
// refused too, so that the four division operations agree on which inputs
// they accept), its negation in unary `-` and its absolute value in `abs`.

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.h"
#include "query/error.h"

namespace zetrel::query {

// The result of calling a function by name. Built-ins return Test or Scalar;
// Coll and Rel come only from a host function hook.
struct CallResult {
  enum class Kind : std::uint8_t { Test = 0, Scalar, Coll, Rel };
  std::variant<bool, core::Value, std::vector<core::Value>, std::vector<std::vector<core::Value>>> data;

  static CallResult test(bool b) { return CallResult{b}; }
  static CallResult scalar(core::Value v) { return CallResult{std::move(v)}; }
  static CallResult coll(std::vector<core::Value> values) { return CallResult{std::move(values)}; }
  static CallResult rel(std::vector<std::vector<core::Value>> tuples) { return CallResult{std::move(tuples)}; }

  Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
  bool as_test() const { return std::get<0>(data); }
  const core::Value& as_scalar() const { return std::get<1>(data); }
  const std::vector<core::Value>& as_coll() const { return std::get<2>(data); }
  const std::vector<std::vector<core::Value>>& as_rel() const { return std::get<3>(data); }

  // Diagnostics only: Test(true), Scalar(Long(1)), Coll([Long(1)]), Rel([[...]]).
  std::string debug() const;

  bool operator==(const CallResult&) const = default;
};

namespace builtins {

using Args = std::span<const core::Value>;

// True exactly for the names `call` defines.
bool is_native(std::string_view name) noexcept;

using Handler = QueryResult<CallResult> (*)(std::string_view name, Args args);
// The handler `call` uses for a name, nullptr for a name it does not define
// (for callers that resolve a name once and call it many times).
Handler find(std::string_view name) noexcept;

// The relation a comparison built-in (<, <=, >, >=) tests on the ordering
// of each adjacent pair of its arguments, nullptr for any other handler.
// A pair that fails `compare` as Protected is not in the relation; any
// other failure of `compare` is the call's.
using Relation = bool (*)(std::strong_ordering);
Relation comparison(Handler h) noexcept;

// Calls a built-in; a name it does not define fails as Unsupported
// "unknown function or predicate {name}".
QueryResult<CallResult> call(std::string_view name, Args args);

// The ordering of the comparison built-ins and of `min` / `max`:
//  - a Sealed operand fails as Protected with its class;
//  - Long, Instant and a Ref of at most the largest long are integers and
//    compare as signed numbers; against a Double the integer converts to
//    double; doubles compare by the IEEE total order (-0.0 < 0.0, NaNs ordered);
//  - otherwise both must be the same variant among Bool, Uuid, Keyword (by
//    interned number), Str and Bytes (byte-wise); anything else fails as Type
//    "cannot compare {a} with {b}".
QueryResult<std::strong_ordering> compare(const core::Value& a, const core::Value& b);

// The text form used by `str`: integers in decimal, doubles as the shortest
// round-trip decimal without exponent (3.0 is "3"), UUIDs as lowercase hex,
// keywords as ":kw" and their interned number, texts as themselves, bytes as
// their debug list, sealed values as "#zetrel/redacted".
std::string value_to_display(const core::Value& value);

// "[Long(1), Str(\"a\")]": the argument list inside error messages.
std::string debug_args(Args args);

// Argument checks with the fixed errors of the built-ins. `name` is the
// function name the errors report.
QueryError type_error(std::string_view name, Args args);    // "{name} cannot be applied to {args}"
QueryError arity_error(std::string_view name);               // "wrong number of arguments to {name}"
QueryError overflow_error(std::string_view name);            // "{name} overflowed"
// Exactly one Long: arity error for another count, type error for another kind.
QueryResult<std::int64_t> one_long(std::string_view name, Args args);
// Exactly two Longs: arity error for another count, type error for another kind.
QueryResult<std::pair<std::int64_t, std::int64_t>> two_longs(std::string_view name, Args args);
// The second argument as a Long; fewer than two arguments or another kind is
// a type error.
QueryResult<std::int64_t> long_arg(std::string_view name, Args args);
// The argument at `index` as a text; missing or another kind is a type error.
QueryResult<std::string_view> string_arg(std::string_view name, Args args, std::size_t index);

// A number as the arithmetic sees it: Long and Instant are integers, Double
// is floating point.
struct Num {
  bool is_double = false;
  std::int64_t i = 0;
  double d = 0.0;
  double as_double() const noexcept { return is_double ? d : static_cast<double>(i); }
};
// Long, Instant or Double as a Num; anything else is a type error over `args`.
QueryResult<Num> as_num(std::string_view name, Args args, const core::Value& value);

// Left fold for `*` and binary `-`: the first argument starts the accumulator;
// every argument must be a Long or Double; integer steps use `int_op`, which
// reports overflow by returning false; from the first Double on the fold runs
// in floating point with `float_op`.
using IntOp = bool (*)(std::int64_t, std::int64_t, std::int64_t*);
using FloatOp = double (*)(double, double);
QueryResult<core::Value> fold_numeric(std::string_view name, Args args, IntOp int_op, FloatOp float_op);

}  // namespace builtins
}  // namespace zetrel::query
