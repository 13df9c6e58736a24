/*
 * Implements the built-in functions and predicates of queries and the value comparison and display
 * text they rest on. A name is looked up in a hash table built once from a constant list, and the
 * handler found there checks its own arguments and returns a scalar, a truth value or an error.
 * Arithmetic runs on Num, which stays an integer until a double joins in, with overflow reported
 * as an error. Comparisons, equality, min and max all go through compare, and each decides for
 * itself what a sealed value or a type mismatch means. Apart from the lookup table there is no
 * shared state.
 */
#include "query/builtins.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zetrel::query {

// Values print through their own debug text. A relation prints one bracketed list for each row, so
// two rows look like Rel([[..], [..]]).
std::string CallResult::debug() const {
  switch (kind()) {
    case Kind::Test:
      return as_test() ? "Test(true)" : "Test(false)";
    case Kind::Scalar:
      return "Scalar(" + as_scalar().debug() + ")";
    case Kind::Coll:
      return "Coll(" + builtins::debug_args(as_coll()) + ")";
    case Kind::Rel: {
      std::string out = "Rel([";
      for (std::size_t i = 0; i < as_rel().size(); ++i) {
        if (i) out += ", ";
        out += builtins::debug_args(as_rel()[i]);
      }
      return out + "])";
    }
  }
  return {};
}

namespace builtins {

namespace {

using core::Value;
using Kind = Value::Kind;

constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

using Result = QueryResult<CallResult>;

Result scalar(Value v) { return CallResult::scalar(std::move(v)); }
Result test(bool b) { return CallResult::test(b); }
QueryError division_by_zero() { return QueryError::type("division by zero"); }

bool is_sealed(const Value& v) noexcept { return v.kind() == Kind::Sealed; }
// The pointer refers into the caller's arguments and lives no longer than they do; null means that
// none is sealed.
const Value* first_sealed(Args args) noexcept {
  for (const Value& v : args) {
    if (is_sealed(v)) return &v;
  }
  return nullptr;
}

// An integer for `compare`: Long, Instant, or a Ref that fits a long.
std::optional<std::int64_t> integer_of(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Long:
      return v.as_long();
    case Kind::Instant:
      return v.as_instant();
    case Kind::Ref:
      // A larger Ref would turn negative in the cast, so it counts as having no integer form.
      if (v.as_ref().value() <= static_cast<std::uint64_t>(kMaxLong)) {
        return static_cast<std::int64_t>(v.as_ref().value());
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::strong_ordering total_order(double a, double b) noexcept {
  // Comparing keys made from the bit patterns gives a strong ordering even for NaN, which the
  // ordinary double operators leave unordered.
  return core::double_order_key(std::bit_cast<std::uint64_t>(a)) <=>
         core::double_order_key(std::bit_cast<std::uint64_t>(b));
}

Value num_value(const Num& n) { return n.is_double ? Value::double_(n.d) : Value::long_(n.i); }

// The compiler's overflow functions return true on overflow; these wrappers turn that round, so
// true means that the result in out is exact.
bool add_op(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_add_overflow(a, b, out); }
bool sub_op(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_sub_overflow(a, b, out); }
bool mul_op(std::int64_t a, std::int64_t b, std::int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
double add_f(double a, double b) { return a + b; }
double sub_f(double a, double b) { return a - b; }
double mul_f(double a, double b) { return a * b; }

// One step of an arithmetic fold: integer with overflow check while both
// sides are integers, floating point otherwise.
QueryResult<Num> step(std::string_view name, const Num& acc, const Num& x, IntOp int_op, FloatOp float_op) {
  // Once a double has entered the fold, the accumulator stays a double. For 1, 2, 0.5 the first
  // step gives the integer 3 and the second 3.5. An integer overflow in an early step is an error
  // even if a double follows.
  Num out;
  if (!acc.is_double && !x.is_double) {
    if (!int_op(acc.i, x.i, &out.i)) return std::unexpected(overflow_error(name));
    return out;
  }
  out.is_double = true;
  out.d = float_op(acc.as_double(), x.as_double());
  return out;
}

// ---- arithmetic -------------------------------------------------------------

Result plus(std::string_view name, Args args) {
  // The sum runs its own fold because as_num accepts Instants, which fold_numeric refuses.
  if (args.empty()) return std::unexpected(arity_error(name));
  auto acc = as_num(name, args, args[0]);
  if (!acc) return std::unexpected(acc.error());
  // A single argument comes back unchanged, so an Instant remains an Instant. With two or more
  // arguments the result is a Long or a Double, even when an Instant took part.
  if (args.size() == 1) return scalar(args[0]);
  for (const Value& v : args.subspan(1)) {
    auto x = as_num(name, args, v);
    if (!x) return std::unexpected(x.error());
    acc = step(name, *acc, *x, add_op, add_f);
    if (!acc) return std::unexpected(acc.error());
  }
  return scalar(num_value(*acc));
}

Result minus(std::string_view name, Args args) {
  // An empty list also goes this way and gets its arity error from fold_numeric, which keeps the
  // args[0] below valid. With two or more arguments the fold runs from the left, so 10, 3, 2 gives
  // 5, and Instants are refused.
  if (args.size() != 1) {
    auto v = fold_numeric(name, args, sub_op, sub_f);
    if (!v) return std::unexpected(v.error());
    return scalar(std::move(*v));
  }
  // Negation is 0 - x over any number (an Instant negates as an integer), so
  // the smallest integer overflows and -(0.0) is 0.0.
  auto x = as_num(name, args, args[0]);
  if (!x) return std::unexpected(x.error());
  auto r = step(name, Num{}, *x, sub_op, sub_f);
  if (!r) return std::unexpected(r.error());
  return scalar(num_value(*r));
}

Result times(std::string_view name, Args args) {
  // A single argument is its own product; an empty list is an arity error, not 1.
  auto v = fold_numeric(name, args, mul_op, mul_f);
  if (!v) return std::unexpected(v.error());
  return scalar(std::move(*v));
}

// `/` alone also takes a Ref that fits a long as an integer.
std::optional<Num> divide_operand(const Value& v) {
  if (v.kind() == Kind::Double) return Num{true, 0, v.as_double()};
  if (auto i = integer_of(v)) return Num{false, *i, 0.0};
  return std::nullopt;
}

Result divide(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity_error(name));
  const auto a = divide_operand(args[0]);
  const auto b = divide_operand(args[1]);
  if (!a || !b) return std::unexpected(type_error(name, args));
  // Doubles are divided before the zero check, so 1 / 0.0 follows floating-point rules and gives
  // infinity, while the integer 1 / 0 below is an error.
  if (a->is_double || b->is_double) return scalar(Value::double_(a->as_double() / b->as_double()));
  if (b->i == 0) return std::unexpected(division_by_zero());
  // This quotient would be 2^63, one more than a long holds. The test must come before the %
  // below, which is undefined for this pair.
  if (a->i == kMinLong && b->i == -1) return std::unexpected(overflow_error(name));
  // An exact quotient stays an integer and any other becomes a double: 6 / 3 gives 2, 7 / 2 gives
  // 3.5.
  if (a->i % b->i == 0) return scalar(Value::long_(a->i / b->i));
  return scalar(Value::double_(static_cast<double>(a->i) / static_cast<double>(b->i)));
}

// Two Longs for quot / rem / mod, refusing a zero divisor and the one
// quotient that overflows.
QueryResult<std::pair<std::int64_t, std::int64_t>> division_operands(std::string_view name, Args args) {
  auto ab = two_longs(name, args);
  if (!ab) return ab;
  if (ab->second == 0) return std::unexpected(division_by_zero());
  // The pair is refused for rem and mod too, although their mathematical result would be 0,
  // because % is undefined in C++ when the quotient does not fit.
  if (ab->first == kMinLong && ab->second == -1) return std::unexpected(overflow_error(name));
  return ab;
}

Result quot(std::string_view name, Args args) {
  auto ab = division_operands(name, args);
  if (!ab) return std::unexpected(ab.error());
  // Truncates toward zero: -7 by 2 gives -3.
  return scalar(Value::long_(ab->first / ab->second));
}

Result rem(std::string_view name, Args args) {
  auto ab = division_operands(name, args);
  if (!ab) return std::unexpected(ab.error());
  // The remainder takes the sign of the dividend: -7 by 2 gives -1.
  return scalar(Value::long_(ab->first % ab->second));
}

Result mod(std::string_view name, Args args) {
  auto ab = division_operands(name, args);
  if (!ab) return std::unexpected(ab.error());
  // The result lies between 0 and |divisor| - 1 whatever the signs. For -7 and 2, r is -1 and
  // adding 2 gives 1; for -7 and -2 it is also 1; 7 and -2 gives 1 at once.
  const std::int64_t r = ab->first % ab->second;
  if (r >= 0) return scalar(Value::long_(r));
  // |divisor| may be 2^63; r + |divisor| always fits, computed unsigned.
  const std::uint64_t magnitude =
      ab->second < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ab->second) : static_cast<std::uint64_t>(ab->second);
  return scalar(Value::long_(static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + magnitude)));
}

Result inc(std::string_view name, Args args) {
  auto x = one_long(name, args);
  if (!x) return std::unexpected(x.error());
  // Tested before the addition, since signed overflow is undefined.
  if (*x == kMaxLong) return std::unexpected(QueryError::type("inc overflowed"));
  return scalar(Value::long_(*x + 1));
}

Result dec(std::string_view name, Args args) {
  auto x = one_long(name, args);
  if (!x) return std::unexpected(x.error());
  if (*x == kMinLong) return std::unexpected(QueryError::type("dec overflowed"));
  return scalar(Value::long_(*x - 1));
}

Result abs_(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(type_error(name, args));
  const Value& x = args[0];
  if (x.kind() == Kind::Double) {
    // Clearing the sign bit needs no comparison, so it also turns -0.0 into 0.0 and leaves a NaN a
    // NaN.
    return scalar(Value::double_(std::bit_cast<double>(std::bit_cast<std::uint64_t>(x.as_double()) &
                                                       ~(std::uint64_t{1} << 63))));
  }
  if (x.kind() != Kind::Long) return std::unexpected(type_error(name, args));
  // The smallest long has no positive counterpart, so negating it would overflow.
  if (x.as_long() == kMinLong) return std::unexpected(overflow_error(name));
  return scalar(Value::long_(x.as_long() < 0 ? -x.as_long() : x.as_long()));
}

// ---- comparison ---------------------------------------------------------------

template <bool kMax>
Result extreme(std::string_view name, Args args) {
  if (args.empty()) return std::unexpected(arity_error(name));
  // Looked for up front because the loop never compares a lone argument, and a sealed one must not
  // be returned by it.
  if (const Value* s = first_sealed(args)) return std::unexpected(QueryError::protected_(s->as_sealed().class_));
  std::size_t best = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only the position of the best argument is kept, so the result has its original kind: the
    // larger of 1 and 2.0 is the Double 2.0. Arguments that cannot be compared end the call with
    // an error.
    auto c = compare(args[best], args[i]);
    if (!c) return std::unexpected(c.error());
    if (kMax ? *c < 0 : *c > 0) best = i;  // ties keep the earlier argument
  }
  return scalar(args[best]);
}

Result equal(std::string_view, Args args) {
  // Fewer than two arguments are equal by definition, whatever they hold, so this comes before the
  // look for sealed values.
  if (args.size() < 2) return test(true);
  if (first_sealed(args)) return test(false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Values that cannot be compared count as unequal instead of failing: 1 and "a" give false.
    // Numbers are compared across kinds, so 1 and 1.0 are equal.
    auto c = compare(args[i - 1], args[i]);
    if (!c || *c != 0) return test(false);
  }
  return test(true);
}

Result not_equal(std::string_view, Args args) {
  // A sealed value makes this false just as it does for equal, so the two are not opposites there
  // and neither reveals anything about the hidden content.
  if (args.size() < 2 || first_sealed(args)) return test(false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i - 1], args[i]);
    // One differing neighbour is enough: 1, 1, 2 gives true.
    if (!c || *c != 0) return test(true);
  }
  return test(false);
}

// Every adjacent pair in the relation; stops at the first pair that is not.
// A pair with a sealed value is simply not in it; other compare errors abort.
template <Relation kRel>
Result chain(std::string_view, Args args) {
  // With no argument or one there is no pair to fail and the result is true. The early stop can
  // hide a later type mismatch: 2, 1, "a" under < is false and not an error, because the second
  // pair is never compared.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i - 1], args[i]);
    if (!c) {
      if (c.error().kind() == QueryError::Kind::Protected) return test(false);
      return std::unexpected(c.error());
    }
    if (!kRel(*c)) return test(false);
  }
  return test(true);
}

// These are named functions so that they can serve as template arguments of chain and be handed
// out by comparison.
bool lt(std::strong_ordering c) { return c < 0; }
bool le(std::strong_ordering c) { return c <= 0; }
bool gt(std::strong_ordering c) { return c > 0; }
bool ge(std::strong_ordering c) { return c >= 0; }

// ---- predicates on one value ------------------------------------------------------

using LongTest = bool (*)(std::int64_t);

template <LongTest kTest>
Result long_test(std::string_view name, Args args) {
  // Only a Long is accepted, so testing the Double 0.0 for zero is a type error.
  auto x = one_long(name, args);
  if (!x) return std::unexpected(x.error());
  return test(kTest(*x));
}

bool is_zero(std::int64_t x) { return x == 0; }
bool is_pos(std::int64_t x) { return x > 0; }
bool is_neg(std::int64_t x) { return x < 0; }
// The lowest bit also tells odd from even for negative numbers, where x % 2 would give -1 for odd
// ones.
bool is_even(std::int64_t x) { return (x & 1) == 0; }
bool is_odd(std::int64_t x) { return (x & 1) != 0; }

template <bool kWant>
Result bool_test(std::string_view, Args args) {
  // A wrong number of arguments or a value that is not a Bool gives false, never an error.
  return test(args.size() == 1 && args[0] == Value::boolean(kWant));
}

Result identity(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(arity_error(name));
  return scalar(args[0]);
}

// ---- text ---------------------------------------------------------------------

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Number of code points of valid UTF-8.
std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // Each code point has exactly one byte that is not a continuation byte, so counting those is
  // enough: the two bytes of "é" count as 1.
  for (const char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offset of the code point with index `chars`, or the text's size when
// it has fewer.
std::size_t byte_offset(std::string_view text, std::uint64_t chars) noexcept {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Only the first byte of a code point uses up the count, so the offset never falls inside a
    // character. In "aéb", index 2 gives byte offset 3.
    if (is_continuation(text[i])) continue;
    if (chars == 0) return i;
    --chars;
  }
  return text.size();
}

Result str(std::string_view, Args args) {
  std::string out;
  // No arguments give an empty string, and a sealed value adds only its fixed marker.
  for (const Value& v : args) out += value_to_display(v);
  return scalar(Value::str(out));
}

Result count(std::string_view name, Args args) {
  auto text = string_arg(name, args, 0);
  if (!text) return std::unexpected(text.error());
  const std::size_t n = char_count(*text);
  if (n > static_cast<std::size_t>(kMaxLong)) return std::unexpected(QueryError::type("count overflowed"));
  return scalar(Value::long_(static_cast<std::int64_t>(n)));
}

Result subs(std::string_view name, Args args) {
  auto text = string_arg(name, args, 0);
  if (!text) return std::unexpected(text.error());
  auto start = long_arg(name, args);
  if (!start) return std::unexpected(start.error());
  std::optional<std::int64_t> end;
  if (args.size() >= 3) {
    if (args[2].kind() != Kind::Long) return std::unexpected(type_error(name, args));
    end = args[2].as_long();
  }
  if (*start < 0 || (end && *end < 0)) return std::unexpected(type_error(name, args));
  const auto first = static_cast<std::uint64_t>(*start);
  // Without an end the text runs to its last code point. Both bounds count code points, not bytes.
  const std::uint64_t last = end ? static_cast<std::uint64_t>(*end) : char_count(*text);
  // An end at or before the start gives an empty string, not an error, and the test keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t take = last > first ? last - first : 0;
  // The second offset is counted from the start of rest, not of the whole text. For "aébc" from 1
  // to 3, from is 1, rest is "ébc", two code points take 3 bytes, and the result is "éb". A start
  // past the end gives the text's size, which substr accepts.
  const std::size_t from = byte_offset(*text, first);
  const std::string_view rest = text->substr(from);
  return scalar(Value::str(rest.substr(0, byte_offset(rest, take))));
}

template <bool kUpper>
Result change_case(std::string_view name, Args args) {
  auto text = string_arg(name, args, 0);
  if (!text) return std::unexpected(text.error());
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text->data(), static_cast<std::int32_t>(text->size())));
  if (kUpper) {
    // The root locale keeps the result independent of the machine's language settings. Full case
    // mapping may change the length: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return scalar(Value::str(out));
}

using TextTest = bool (*)(std::string_view, std::string_view);

template <TextTest kTest>
Result text_test(std::string_view name, Args args) {
  auto a = string_arg(name, args, 0);
  if (!a) return std::unexpected(a.error());
  auto b = string_arg(name, args, 1);
  if (!b) return std::unexpected(b.error());
  // The tests compare bytes, so they are case-sensitive and do not treat differently composed
  // forms of a letter as equal.
  return test(kTest(*a, *b));
}

bool starts_with(std::string_view a, std::string_view b) { return a.starts_with(b); }
bool ends_with(std::string_view a, std::string_view b) { return a.ends_with(b); }
// An empty second string is found in every text, as it also is at the start and the end.
bool includes(std::string_view a, std::string_view b) { return a.find(b) != std::string_view::npos; }

// ---- the table ------------------------------------------------------------------

struct Entry {
  std::string_view name;
  Handler handler;
};

// Aliases such as = and == share a handler. The ordering rows must remain the same chain instances
// that comparison checks for, or it will no longer recognise them.
constexpr Entry kBuiltins[] = {
    {"+", plus},
    {"-", minus},
    {"*", times},
    {"/", divide},
    {"quot", quot},
    {"rem", rem},
    {"mod", mod},
    {"inc", inc},
    {"dec", dec},
    {"abs", abs_},
    {"min", extreme<false>},
    {"max", extreme<true>},
    {"=", equal},
    {"==", equal},
    {"not=", not_equal},
    {"!=", not_equal},
    {"<", chain<lt>},
    {"<=", chain<le>},
    {">", chain<gt>},
    {">=", chain<ge>},
    {"zero?", long_test<is_zero>},
    {"pos?", long_test<is_pos>},
    {"neg?", long_test<is_neg>},
    {"even?", long_test<is_even>},
    {"odd?", long_test<is_odd>},
    {"true?", bool_test<true>},
    {"false?", bool_test<false>},
    {"identity", identity},
    {"str", str},
    {"count", count},
    {"subs", subs},
    {"upper-case", change_case<true>},
    {"lower-case", change_case<false>},
    {"starts-with?", text_test<starts_with>},
    {"ends-with?", text_test<ends_with>},
    {"includes?", text_test<includes>},
};

Handler find_handler(std::string_view name) {
  // Built on the first lookup, and C++ makes that initialisation happen once even with several
  // threads. The keys are views of string literals, which live as long as the program. If a name
  // were listed twice, emplace would keep the first row.
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> t;
    for (const Entry& e : kBuiltins) t.emplace(e.name, e.handler);
    return t;
  }();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

void append_hex(std::uint64_t v, std::string& out) {
  // Sixteen digits hold any 64-bit number, so the conversion cannot run out of room. Leading zeros
  // are not written, and 0 gives a single "0".
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(buf, end);
}

std::string display_double(double d) {
  // NaN and the infinities are spelled out here, so a NaN prints the same whatever its sign bit.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `d`, in positional notation: at
  // most about 330 characters for the extremes of the range.
  char buf[400];
  // A whole number gets no decimal point, so the Double 1.0 shows as "1", just like the Long 1.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

bool is_native(std::string_view name) noexcept { return find_handler(name) != nullptr; }

// Null means that the name is not a built-in. A handler still needs the name on each call, for its
// error messages.
Handler find(std::string_view name) noexcept { return find_handler(name); }

// Recognises the four ordering handlers by address and returns the test to apply to a result of
// compare. Every other handler, equality included, gives null.
Relation comparison(Handler h) noexcept {
  if (h == &chain<lt>) return &lt;
  if (h == &chain<le>) return &le;
  if (h == &chain<gt>) return &gt;
  if (h == &chain<ge>) return &ge;
  return nullptr;
}

QueryResult<CallResult> call(std::string_view name, Args args) {
  const Handler h = find_handler(name);
  if (!h) return std::unexpected(QueryError::unsupported("unknown function or predicate " + std::string(name)));
  return h(name, args);
}

QueryResult<std::strong_ordering> compare(const Value& a, const Value& b) {
  // Sealed values are refused before anything else looks at them, so their text cannot reach the
  // mismatch message at the end. If both are sealed, the error carries the class of the first.
  if (is_sealed(a)) return std::unexpected(QueryError::protected_(a.as_sealed().class_));
  if (is_sealed(b)) return std::unexpected(QueryError::protected_(b.as_sealed().class_));
  const auto ia = integer_of(a);
  const auto ib = integer_of(b);
  const bool da = a.kind() == Kind::Double;
  const bool db = b.kind() == Kind::Double;
  // Long, Instant and Ref compare with one another by number alone, so Instant 5 equals Long 5.
  // Two integers stay exact and never pass through a double.
  if (ia && ib) return *ia <=> *ib;
  if ((ia || da) && (ib || db)) {
    // The integer side is converted to double and is rounded beyond 2^53: the Long 2^53 + 1
    // compares equal to the Double 2^53.
    return total_order(da ? a.as_double() : static_cast<double>(*ia), db ? b.as_double() : static_cast<double>(*ib));
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::Bool:
      case Kind::Uuid:
      case Kind::Keyword:
      case Kind::Str:
      case Kind::Bytes:
        return a <=> b;  // the value order within one of these variants
      default:
        break;
    }
  }
  return std::unexpected(QueryError::type("cannot compare " + a.debug() + " with " + b.debug()));
}

std::string value_to_display(const Value& value) {
  switch (value.kind()) {
    case Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case Kind::Long:
      return std::to_string(value.as_long());
    case Kind::Double:
      return display_double(value.as_double());
    case Kind::Instant:
      return std::to_string(value.as_instant());
    case Kind::Uuid: {
      // The 128-bit number in hex without leading zeros.
      const core::Uuid u = value.as_uuid();
      std::string out;
      // With an empty high half, the low half alone gives the number: 255 shows as "ff". Otherwise
      // the low half is padded to sixteen digits to keep its place: hi = 1, lo = 255 gives "1",
      // fourteen zeros and "ff".
      if (u.hi == 0) {
        append_hex(u.lo, out);
        return out;
      }
      append_hex(u.hi, out);
      std::string lo;
      append_hex(u.lo, lo);
      out.append(16 - lo.size(), '0');
      return out + lo;
    }
    case Kind::Keyword:
      // No keyword table is at hand here, so the text shows the number and not the name.
      return ":kw" + std::to_string(value.as_keyword());
    case Kind::Str:
      return std::string(value.as_str());
    case Kind::Bytes: {
      std::string out = "[";
      const core::ByteSpan bytes = value.as_bytes();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
      }
      return out + "]";
    }
    case Kind::Ref:
      // Printed as the full unsigned number, without the clamping that a conversion to a long
      // would need.
      return std::to_string(value.as_ref().value());
    case Kind::Sealed:
      return "#zetrel/redacted";
  }
  return {};
}

std::string debug_args(Args args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i].debug();
  }
  return out + "]";
}

QueryError type_error(std::string_view name, Args args) {
  // The message lists all the arguments, not just the one that did not fit.
  return QueryError::type(std::string(name) + " cannot be applied to " + debug_args(args));
}

QueryError arity_error(std::string_view name) {
  return QueryError::arity("wrong number of arguments to " + std::string(name));
}

QueryError overflow_error(std::string_view name) { return QueryError::type(std::string(name) + " overflowed"); }

QueryResult<std::int64_t> one_long(std::string_view name, Args args) {
  // The count is checked first, so reading args[0] afterwards is valid.
  if (args.size() != 1) return std::unexpected(arity_error(name));
  if (args[0].kind() != Kind::Long) return std::unexpected(type_error(name, args));
  return args[0].as_long();
}

QueryResult<std::pair<std::int64_t, std::int64_t>> two_longs(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity_error(name));
  if (args[0].kind() != Kind::Long || args[1].kind() != Kind::Long) return std::unexpected(type_error(name, args));
  return std::pair{args[0].as_long(), args[1].as_long()};
}

QueryResult<std::int64_t> long_arg(std::string_view name, Args args) {
  // Reads the second argument. Too few arguments are a type error here, not an arity error, and
  // further ones are left to the caller.
  if (args.size() < 2 || args[1].kind() != Kind::Long) return std::unexpected(type_error(name, args));
  return args[1].as_long();
}

QueryResult<std::string_view> string_arg(std::string_view name, Args args, std::size_t index) {
  // The result is a view of the argument's text, not a copy, so it must not outlive the argument.
  if (index >= args.size() || args[index].kind() != Kind::Str) return std::unexpected(type_error(name, args));
  return args[index].as_str();
}

// An Instant counts as a plain integer, while a Ref is refused. The argument list serves only the
// error message.
QueryResult<Num> as_num(std::string_view name, Args args, const Value& value) {
  switch (value.kind()) {
    case Kind::Long:
      return Num{false, value.as_long(), 0.0};
    case Kind::Instant:
      return Num{false, value.as_instant(), 0.0};
    case Kind::Double:
      return Num{true, 0, value.as_double()};
    default:
      return std::unexpected(type_error(name, args));
  }
}

QueryResult<Value> fold_numeric(std::string_view name, Args args, IntOp int_op, FloatOp float_op) {
  if (args.empty()) return std::unexpected(arity_error(name));
  // Stricter than as_num: an Instant is a type error here, which is why times and the subtracting
  // form of minus do not accept one.
  auto operand = [&](const Value& v) -> QueryResult<Num> {
    if (v.kind() == Kind::Long) return Num{false, v.as_long(), 0.0};
    if (v.kind() == Kind::Double) return Num{true, 0, v.as_double()};
    return std::unexpected(type_error(name, args));
  };
  auto acc = operand(args[0]);
  if (!acc) return std::unexpected(acc.error());
  // Folds from the left, which matters for subtraction, and stops at the first bad operand or
  // overflow. A single argument skips the loop and comes back with its own kind and number.
  for (const Value& v : args.subspan(1)) {
    auto x = operand(v);
    if (!x) return std::unexpected(x.error());
    acc = step(name, *acc, *x, int_op, float_op);
    if (!acc) return std::unexpected(acc.error());
  }
  return num_value(*acc);
}

}  // namespace builtins
}  // namespace zetrel::query
