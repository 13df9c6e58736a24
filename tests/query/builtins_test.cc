/*
 * Runs the query language's built-in functions and predicates through tables of inputs and
 * expected outcomes. The short builders at the top turn C++ numbers and strings into values,
 * results and errors, so a table row reads as a call followed by its answer. `check` sends each
 * row through `builtins::call` and compares either the result or the error. The later tests go
 * past `call` to `is_native`, `compare`, `value_to_display` and the debug text of `CallResult`.
 * The tests share no mutable state and need no particular order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "query/builtins.h"

namespace zetrel::query {
namespace {

using core::EntityId;
using core::Value;

// The two ends are not symmetric: -kMin would be 2^63, one more than kMax. Negating kMin, taking
// its `abs` or dividing it by -1 therefore has no 64-bit answer, which the overflow rows rely on.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value L(std::int64_t v) { return Value::long_(v); }
Value D(double v) { return Value::double_(v); }
Value S(std::string_view s) { return Value::str(s); }
Value B(bool b) { return Value::boolean(b); }
Value I(std::int64_t ms) { return Value::instant(ms); }
Value R(std::uint64_t e) { return Value::ref(EntityId(e)); }
// Only the class id varies between rows, because it is what a protected error reports; the payload
// is left empty.
Value Sealed(std::uint64_t klass) {
  return Value::sealed(core::Sealed{EntityId(klass), 0, core::ValueType::Long, core::SharedBytes()});
}

// Functions such as `+` answer with a scalar and predicates such as `<` with a test. The two are
// separate kinds of `CallResult`, so a true predicate is written `Pass(true)` and not
// `Scalar(B(true))`.
CallResult Scalar(Value v) { return CallResult::scalar(std::move(v)); }
CallResult Pass(bool b) { return CallResult::test(b); }

QueryError TypeErr(std::string m) { return QueryError::type(std::move(m)); }
QueryError ArityErr(std::string_view name) {
  return QueryError::arity("wrong number of arguments to " + std::string(name));
}
// The message carries the whole argument list, not just the value that was refused: `+` on 1 and
// "a" reports both. The list is rendered by `debug_args` itself, so these rows do not pin how a
// value is spelled; the comparison rows with literal messages do that.
QueryError Cannot(std::string_view name, const std::vector<Value>& args) {
  return TypeErr(std::string(name) + " cannot be applied to " + builtins::debug_args(args));
}

// `want` holds a result or an error, never both. A result converts to it implicitly, while an
// error must be wrapped by `Err`.
struct Case {
  const char* name;
  std::vector<Value> args;
  std::expected<CallResult, QueryError> want;
};

// An ASSERT returns from this function, so a row that succeeds where an error was due, or the
// reverse, ends its table; reading `*got` or `got.error()` in the wrong state would be undefined.
// A row with the right state but the wrong content is reported and the loop goes on.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = builtins::call(c.name, c.args);
    // Rows have no label of their own, so the call is spelled out to tell which one failed among
    // many with the same name.
    const std::string where = std::string(c.name) + " " + builtins::debug_args(c.args);
    if (c.want) {
      ASSERT_TRUE(got) << where << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << where << ": got " << got->debug();
    } else {
      ASSERT_FALSE(got) << where << ": got " << got->debug();
      EXPECT_EQ(got.error(), c.want.error()) << where << ": got " << got.error().message();
    }
  }
}

// `std::expected` does not take a bare error value; `std::unexpected` marks it as the error side.
std::unexpected<QueryError> Err(QueryError e) { return std::unexpected(std::move(e)); }

// Instants and refs count as integers in `+` and `/`: instant 10 over ref 5 is long 2. A lone
// argument to `+` keeps its variant, so instant 5 stays an instant, while instant 5 plus 1 is long
// 6. The all-ones ref is above the signed range and is refused. `abs` reports a wrong argument
// count as a type error, unlike `inc` and `dec`, which report arity.
TEST(Builtins, Arithmetic) {
  // Division of longs stays a long only when exact: 6/3 is 2, but 7/2 is 3.5. `quot` cuts toward
  // zero and `rem` follows the dividend, so -7 and 2 give -3 and -1. `mod` is never negative here,
  // whatever the signs: -7 mod 2 is -7 + 4 * 2 = 1, and -1 mod kMin is -1 + 2^63 = kMax. A zero
  // divisor is an error between longs, but gives an infinity once either side is a double.
  check({
      {"+", {L(1), D(2.5)}, Scalar(D(3.5))},
      {"+", {L(1), L(2), L(3)}, Scalar(L(6))},
      {"+", {D(0.5), L(1)}, Scalar(D(1.5))},
      {"+", {L(kMax), L(1)}, Err(TypeErr("+ overflowed"))},
      // Once a double is met the sum is floating point, so no overflow.
      {"+", {L(kMax), D(0.0), L(1)}, Scalar(D(static_cast<double>(kMax) + 1.0))},
      {"+", {}, Err(ArityErr("+"))},
      {"+", {I(5)}, Scalar(I(5))},
      {"+", {I(5), L(1)}, Scalar(L(6))},
      {"+", {S("a")}, Err(Cannot("+", {S("a")}))},
      {"+", {L(1), S("a")}, Err(Cannot("+", {L(1), S("a")}))},
      {"-", {L(5)}, Scalar(L(-5))},
      {"-", {D(0.0)}, Scalar(D(0.0))},  // 0 - x, not a sign flip
      {"-", {L(kMin)}, Err(TypeErr("- overflowed"))},
      {"-", {L(10), L(3), L(2)}, Scalar(L(5))},
      {"-", {L(1), D(0.5)}, Scalar(D(0.5))},
      {"-", {L(kMin), L(1)}, Err(TypeErr("- overflowed"))},
      {"-", {}, Err(ArityErr("-"))},
      {"-", {I(1), L(1)}, Err(Cannot("-", {I(1), L(1)}))},
      {"*", {L(2), L(3), L(4)}, Scalar(L(24))},
      {"*", {L(7)}, Scalar(L(7))},
      {"*", {L(kMax), L(2)}, Err(TypeErr("* overflowed"))},
      {"*", {L(kMin), L(-1)}, Err(TypeErr("* overflowed"))},
      {"*", {L(2), D(1.5)}, Scalar(D(3.0))},
      {"*", {}, Err(ArityErr("*"))},
      {"*", {L(2), B(true)}, Err(Cannot("*", {L(2), B(true)}))},
      {"/", {L(6), L(3)}, Scalar(L(2))},
      {"/", {L(7), L(2)}, Scalar(D(3.5))},
      {"/", {L(-7), L(2)}, Scalar(D(-3.5))},
      {"/", {L(1), L(0)}, Err(TypeErr("division by zero"))},
      {"/", {D(1.0), L(0)}, Scalar(D(kInf))},
      {"/", {L(-1), D(0.0)}, Scalar(D(-kInf))},
      {"/", {I(10), R(5)}, Scalar(L(2))},
      {"/", {L(kMin), L(-1)}, Err(TypeErr("/ overflowed"))},
      {"/", {L(1)}, Err(ArityErr("/"))},
      {"/", {L(1), L(2), L(3)}, Err(ArityErr("/"))},
      {"/", {L(1), S("2")}, Err(Cannot("/", {L(1), S("2")}))},
      {"/", {L(1), R(~std::uint64_t{0})}, Err(Cannot("/", {L(1), R(~std::uint64_t{0})}))},
      {"quot", {L(-7), L(2)}, Scalar(L(-3))},
      {"rem", {L(-7), L(2)}, Scalar(L(-1))},
      {"rem", {L(7), L(-2)}, Scalar(L(1))},
      {"mod", {L(-7), L(2)}, Scalar(L(1))},
      {"mod", {L(7), L(-2)}, Scalar(L(1))},
      {"mod", {L(-7), L(-2)}, Scalar(L(1))},
      {"mod", {L(-1), L(kMin)}, Scalar(L(kMax))},
      {"quot", {L(1), L(0)}, Err(TypeErr("division by zero"))},
      {"rem", {L(1), L(0)}, Err(TypeErr("division by zero"))},
      {"mod", {L(1), L(0)}, Err(TypeErr("division by zero"))},
      {"quot", {L(kMin), L(-1)}, Err(TypeErr("quot overflowed"))},
      {"rem", {L(kMin), L(-1)}, Err(TypeErr("rem overflowed"))},
      {"mod", {L(kMin), L(-1)}, Err(TypeErr("mod overflowed"))},
      {"quot", {L(1)}, Err(ArityErr("quot"))},
      {"mod", {L(1), D(2.0)}, Err(Cannot("mod", {L(1), D(2.0)}))},
      {"inc", {L(41)}, Scalar(L(42))},
      {"inc", {L(kMax)}, Err(TypeErr("inc overflowed"))},
      {"dec", {L(kMin)}, Err(TypeErr("dec overflowed"))},
      {"dec", {}, Err(ArityErr("dec"))},
      {"inc", {D(1.0)}, Err(Cannot("inc", {D(1.0)}))},
      {"abs", {L(-4)}, Scalar(L(4))},
      {"abs", {D(-0.0)}, Scalar(D(0.0))},
      {"abs", {D(-2.5)}, Scalar(D(2.5))},
      {"abs", {L(kMin)}, Err(TypeErr("abs overflowed"))},
      {"abs", {}, Err(Cannot("abs", {}))},
      {"abs", {L(1), L(2)}, Err(Cannot("abs", {L(1), L(2)}))},
      {"abs", {I(-1)}, Err(Cannot("abs", {I(-1)}))},
  });
}

// Comparison predicates look at neighbouring pairs, so no argument or a single one passes `<` with
// nothing to compare. A sealed value makes a predicate fail without an error, in `not=` as well as
// in `=`, so `not=` is not simply the opposite of `=`. `min` and `max` must return a value and so
// report the class of the first sealed argument instead.
TEST(Builtins, ComparisonsAndMinMax) {
  // Doubles follow a total order: -0.0 is below 0.0, and the NaN used here is above infinity. That
  // is also why `=` tells the two zeros apart, although C++ `==` would not. Different types make
  // `<` an error but only make `=` false. `max` returns the winning argument in its own variant,
  // so 1, 5 and 3.0 give long 5, not 5.0.
  check({
      {"<", {L(1), L(2), L(3)}, Pass(true)},
      {"<", {L(1), L(3), L(2)}, Pass(false)},
      {"<", {L(1)}, Pass(true)},
      {"<", {}, Pass(true)},
      {"<", {L(1), S("a")}, Err(TypeErr("cannot compare Long(1) with Str(\"a\")"))},
      // The chain stops at the first pair out of order.
      {"<", {L(2), L(1), S("a")}, Pass(false)},
      {"<", {Sealed(7), L(5)}, Pass(false)},
      {"<", {L(1), D(1.5)}, Pass(true)},
      {"<=", {L(1), L(1), D(1.0)}, Pass(true)},
      {">", {S("b"), S("ab"), S("a")}, Pass(true)},
      {">=", {I(3), L(3), R(2)}, Pass(true)},
      {"<", {D(-0.0), D(0.0)}, Pass(true)},
      {"<", {D(kInf), D(std::nan(""))}, Pass(true)},
      {"<", {B(false), B(true)}, Pass(true)},
      {"<", {Value::keyword(9), Value::keyword(10)}, Pass(true)},
      {"<", {Value::uuid({0, 5}), Value::uuid({1, 0})}, Pass(true)},
      {"=", {L(1), D(1.0)}, Pass(true)},
      {"=", {L(1), S("1")}, Pass(false)},
      {"=", {L(1)}, Pass(true)},
      {"==", {R(4), L(4), I(4)}, Pass(true)},
      {"=", {Sealed(7), Sealed(7)}, Pass(false)},
      {"=", {D(0.0), D(-0.0)}, Pass(false)},
      {"not=", {L(1), L(2)}, Pass(true)},
      {"not=", {L(1), S("a")}, Pass(true)},
      {"!=", {L(1), L(1)}, Pass(false)},
      {"!=", {L(1)}, Pass(false)},
      {"not=", {L(1), Sealed(3)}, Pass(false)},
      {"max", {L(1), L(5), D(3.0)}, Scalar(L(5))},
      {"min", {L(2), D(2.0), L(3)}, Scalar(L(2))},  // ties keep the earlier argument
      {"max", {D(2.0), L(2)}, Scalar(D(2.0))},
      {"min", {S("b"), S("a")}, Scalar(S("a"))},
      {"max", {Sealed(7), L(5)}, Err(QueryError::protected_(EntityId(7)))},
      {"min", {L(5), Sealed(8), Sealed(9)}, Err(QueryError::protected_(EntityId(8)))},
      {"max", {}, Err(ArityErr("max"))},
      {"min", {L(1), B(true)}, Err(TypeErr("cannot compare Long(1) with Bool(true)"))},
  });
}

// The numeric predicates take exactly one long; a double is refused even when it is 0.0. `true?`
// and `false?` are lenient instead: a wrong type or a wrong argument count is just a false answer.
TEST(Builtins, PredicatesOnOneValue) {
  // The negative odd row matters because -3 % 2 is -1 in C++, so a parity check that looks for a
  // remainder of 1 would miss it.
  check({
      {"zero?", {L(0)}, Pass(true)},
      {"zero?", {L(2), L(0)}, Err(ArityErr("zero?"))},
      {"zero?", {D(0.0)}, Err(Cannot("zero?", {D(0.0)}))},
      {"pos?", {L(1)}, Pass(true)},
      {"pos?", {L(0)}, Pass(false)},
      {"neg?", {L(-1)}, Pass(true)},
      {"neg?", {}, Err(ArityErr("neg?"))},
      {"even?", {L(-4)}, Pass(true)},
      {"odd?", {L(kMin)}, Pass(false)},
      {"odd?", {L(-3)}, Pass(true)},
      {"even?", {S("2")}, Err(Cannot("even?", {S("2")}))},
      {"true?", {B(true)}, Pass(true)},
      {"true?", {L(1)}, Pass(false)},
      {"true?", {B(true), B(true)}, Pass(false)},
      {"false?", {B(false)}, Pass(true)},
      {"false?", {}, Pass(false)},
      {"identity", {S("x")}, Scalar(S("x"))},
      {"identity", {}, Err(ArityErr("identity"))},
  });
}

TEST(Builtins, Text) {
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, `b`, `c` and `d` would be read as part of `\xA9`. Other rows split their literals for
  // the same reason.
  const std::string five = "a\xC3\xA9" "bcd";  // a é b c d: five characters, six bytes
  // `count` and `subs` work in characters, not bytes: from 1 to 3 selects the é and the b, which
  // take three bytes. An index past the end is cut to the length and a start beyond the end index
  // gives an empty string, but a negative index is refused. `count` ignores arguments after the
  // first.
  check({
      {"str", {S("n="), L(1), B(true)}, Scalar(S("n=1true"))},
      {"str", {D(3.0)}, Scalar(S("3"))},
      {"str", {}, Scalar(S(""))},
      {"str", {Value::keyword(12)}, Scalar(S(":kw12"))},
      {"count", {S(five)}, Scalar(L(5))},
      {"count", {S("")}, Scalar(L(0))},
      {"count", {S("ab"), L(1)}, Scalar(L(2))},
      {"count", {}, Err(Cannot("count", {}))},
      {"count", {L(3)}, Err(Cannot("count", {L(3)}))},
      {"subs", {S(five), L(1), L(3)}, Scalar(S("\xC3\xA9" "b"))},
      {"subs", {S(five), L(1)}, Scalar(S("\xC3\xA9" "bcd"))},
      {"subs", {S(five), L(9)}, Scalar(S(""))},
      {"subs", {S(five), L(3), L(99)}, Scalar(S("cd"))},
      {"subs", {S(five), L(3), L(1)}, Scalar(S(""))},
      {"subs", {S(five), L(0), L(0)}, Scalar(S(""))},
      {"subs", {S(five), L(-1)}, Err(Cannot("subs", {S(five), L(-1)}))},
      {"subs", {S(five), L(0), L(-1)}, Err(Cannot("subs", {S(five), L(0), L(-1)}))},
      {"subs", {S(five)}, Err(Cannot("subs", {S(five)}))},
      {"subs", {S(five), D(1.0)}, Err(Cannot("subs", {S(five), D(1.0)}))},
      {"subs", {S(five), L(0), S("x")}, Err(Cannot("subs", {S(five), L(0), S("x")}))},
      {"subs", {L(1), L(0)}, Err(Cannot("subs", {L(1), L(0)}))},
      // Full case mapping: one character may become several, and the root
      // locale maps the final sigma by context.
      {"upper-case", {S("stra\xC3\x9F" "e")}, Scalar(S("STRASSE"))},
      {"upper-case", {S("\xEF\xAC\x81")}, Scalar(S("FI"))},  // the fi ligature
      {"lower-case", {S("\xCE\xA3\xCE\x91\xCE\xA3")}, Scalar(S("\xCF\x83\xCE\xB1\xCF\x82"))},
      {"lower-case", {S("\xC4\xB0")}, Scalar(S("i\xCC\x87"))},  // İ: i and a combining dot
      {"lower-case", {S("MiXeD 1")}, Scalar(S("mixed 1"))},
      {"upper-case", {L(1)}, Err(Cannot("upper-case", {L(1)}))},
      {"starts-with?", {S("hello"), S("he")}, Pass(true)},
      {"starts-with?", {S("he"), S("hello")}, Pass(false)},
      {"ends-with?", {S("hello"), S("llo")}, Pass(true)},
      {"includes?", {S("hello"), S("ell")}, Pass(true)},
      {"includes?", {S("hello"), S("")}, Pass(true)},
      {"includes?", {S("hello"), S("xyz")}, Pass(false)},
      {"includes?", {S("hello")}, Err(Cannot("includes?", {S("hello")}))},
      {"ends-with?", {S("a"), L(1)}, Err(Cannot("ends-with?", {S("a"), L(1)}))},
  });
}

TEST(Builtins, NamesOutsideTheTable) {
  // An unknown name is reported as unsupported, with the name in the message, whether or not
  // arguments are given.
  check({{"missing?", {}, Err(QueryError::unsupported("unknown function or predicate missing?"))},
         {"nope", {L(1)}, Err(QueryError::unsupported("unknown function or predicate nope"))}});
  // This list is kept by hand; a newly added builtin is not covered until its name is put here.
  const char* const natives[] = {
      "+",     "-",        "*",      "/",     "quot",    "rem",   "mod",        "inc",        "dec",
      "abs",   "min",      "max",    "=",     "==",      "not=",  "!=",         "<",          "<=",
      ">",     ">=",       "zero?",  "pos?",  "neg?",    "even?", "odd?",       "true?",      "false?",
      "identity", "str",   "count",  "subs",  "upper-case", "lower-case", "starts-with?", "ends-with?",
      "includes?",
  };
  for (const char* name : natives) EXPECT_TRUE(builtins::is_native(name)) << name;
  // Lookup is exact, so a capital letter or a trailing space is enough to miss. `missing?`,
  // `get-else` and `ground` must not be claimed as native.
  for (const char* name : {"missing?", "get-else", "ground", "", "Count", "count "}) {
    EXPECT_FALSE(builtins::is_native(name)) << name;
  }
}

// Calls `compare` directly, which returns an ordering or an error, where the predicates above only
// show true or false.
TEST(Builtins, CompareOrdersAcrossNumericVariants) {
  using O = std::strong_ordering;
  // A long, an instant and a ref with the same number are equal to each other, and a long is also
  // ordered against doubles: 2 is greater than 1.5.
  const struct {
    Value a, b;
    O want;
  } ordered[] = {
      {L(-1), I(0), O::less},
      {R(5), L(5), O::equal},
      {L(2), D(1.5), O::greater},
      {D(-0.0), L(0), O::less},  // 0 becomes +0.0, and -0.0 sorts first
      {D(std::nan("")), L(kMax), O::greater},
      {S("ab"), S("abc"), O::less},
      {Value::bytes(core::ByteSpan()), Value::bytes(core::ByteSpan()), O::equal},
  };
  // The ASSERT must come before `*got`, since an error holds no ordering to read.
  for (const auto& c : ordered) {
    auto got = builtins::compare(c.a, c.b);
    ASSERT_TRUE(got) << c.a.debug() << " " << c.b.debug();
    EXPECT_EQ(*got, c.want) << c.a.debug() << " " << c.b.debug();
  }
  // A sealed operand is reported before types are considered, and when both are sealed the left
  // one's class is named. The all-ones ref lies beyond the signed 64-bit range and cannot be
  // compared even with itself. Keywords compare with each other but not with longs.
  const struct {
    Value a, b;
    QueryError want;
  } failures[] = {
      {L(1), Sealed(3), QueryError::protected_(EntityId(3))},
      {Sealed(4), Sealed(3), QueryError::protected_(EntityId(4))},
      {R(~std::uint64_t{0}), R(~std::uint64_t{0}), TypeErr("cannot compare Ref(EntityId(18446744073709551615)) with "
                                                           "Ref(EntityId(18446744073709551615))")},
      {Value::keyword(1), L(1), TypeErr("cannot compare Keyword(1) with Long(1)")},
      {S("a"), Value::bytes(core::ByteSpan()), TypeErr("cannot compare Str(\"a\") with Bytes([])")},
  };
  for (const auto& f : failures) {
    auto got = builtins::compare(f.a, f.b);
    ASSERT_FALSE(got) << f.a.debug() << " " << f.b.debug();
    EXPECT_EQ(got.error(), f.want) << got.error().message();
  }
}

// Display text is for reading and loses type information: long 3 and double 3.0 both print as "3".
// Doubles are written without an exponent, however long that gets. A UUID drops its leading zeros,
// but the low half is padded once the high half is not zero: {1, 2} is a 1 followed by sixteen
// digits ending in 2. A sealed value shows neither its class nor its type.
TEST(Builtins, ValueToDisplay) {
  // 255 makes sure that bytes are printed as unsigned numbers and not as -1.
  const std::uint8_t raw[] = {1, 255};
  const struct {
    Value value;
    const char* want;
  } cases[] = {
      {B(true), "true"},
      {L(-12), "-12"},
      {I(-5), "-5"},
      {D(3.0), "3"},
      {D(-0.0), "-0"},
      {D(0.1), "0.1"},
      {D(1e20), "100000000000000000000"},
      {D(1.5e-7), "0.00000015"},
      {D(kInf), "inf"},
      {D(-kInf), "-inf"},
      {D(std::nan("")), "NaN"},
      {Value::uuid({0, 0xabc}), "abc"},
      {Value::uuid({1, 2}), "10000000000000002"},
      {Value::keyword(7), ":kw7"},
      {S("plain \"text\""), "plain \"text\""},
      {Value::bytes(core::ByteSpan(raw, 2)), "[1, 255]"},
      {R(~std::uint64_t{0}), "18446744073709551615"},
      {Sealed(1), "#zetrel/redacted"},
  };
  for (const auto& c : cases) EXPECT_EQ(builtins::value_to_display(c.value), c.want) << c.value.debug();
}

// Pins the nested forms, including a relation with an empty row, which must still appear as `[]`.
TEST(CallResult, DebugRendering) {
  EXPECT_EQ(CallResult::test(true).debug(), "Test(true)");
  EXPECT_EQ(CallResult::scalar(L(1)).debug(), "Scalar(Long(1))");
  EXPECT_EQ(CallResult::coll({L(1), S("a")}).debug(), "Coll([Long(1), Str(\"a\")])");
  EXPECT_EQ(CallResult::rel({{L(1)}, {}}).debug(), "Rel([[Long(1)], []])");
  EXPECT_EQ(CallResult::rel({}).kind(), CallResult::Kind::Rel);
}

}  // namespace
}  // namespace zetrel::query
