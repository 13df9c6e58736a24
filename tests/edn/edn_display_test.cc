/*
 * Pins the exact text that Edn values print as. The readable form comes from to_string and
 * display, the form that names variants from debug, and display_double and display_quoted are also
 * called directly because their formatting has the most edge cases. Most tests walk a table of
 * inputs and expected texts. Doubles are also drawn at random from a fixed seed, printed, parsed
 * back and compared bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "edn/edn.h"

namespace zetrel::edn {
namespace {

Edn L(std::int64_t v) { return Edn::long_(v); }
Edn S(std::string s) { return Edn::str(std::move(s)); }
Edn K(std::string_view text) { return Edn::keyword(text); }

// display_double writes into the caller's string, so starting from an empty one yields the
// number's text alone, ready to be compared or parsed whole.
std::string dbl(double v) {
  std::string out;
  display_double(v, out);
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out;
  display_quoted(text, out);
  return out;
}

TEST(EdnDisplay, EveryVariant) {
  struct Case {
    Edn value;
    const char* text;
  };
  // Map pairs are separated by a comma and a space, the items of other collections by a space
  // only. A tag is followed by one space and then its value, so nested tags chain as in "#a #b
  // #{:k}".
  const Case cases[] = {
      {Edn::nil(), "nil"},
      {Edn::boolean(true), "true"},
      {Edn::boolean(false), "false"},
      {L(0), "0"},
      {L(-42), "-42"},
      {L(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Edn::double_(1.5), "1.5"},
      {S("hi"), "\"hi\""},
      {S("a\"b\n"), "\"a\\\"b\\n\""},
      {K("a"), ":a"},
      {K("db/ident"), ":db/ident"},
      {K("a/b/c"), ":a/b/c"},
      {K("/x"), ":/x"},
      {Edn::symbol("a/b"), "a/b"},
      {Edn::list({}), "()"},
      {Edn::vector({}), "[]"},
      {Edn::map({}), "{}"},
      {Edn::set({}), "#{}"},
      {Edn::list({L(1), Edn::symbol("x"), S("y")}), "(1 x \"y\")"},
      {Edn::vector({L(1), Edn::vector({Edn::nil()}), Edn::double_(2.0)}), "[1 [nil] 2.0]"},
      {Edn::map({{K("a"), L(1)}, {K("b"), L(2)}}), "{:a 1, :b 2}"},
      {Edn::map({{Edn::vector({L(1)}), Edn::map({{L(2), L(3)}})}}), "{[1] {2 3}}"},
      {Edn::set({L(1), L(2)}), "#{1 2}"},
      {Edn::tagged("inst", L(0)), "#inst 0"},
      {Edn::tagged("uuid", S("0b3f52a4-2a1c-4c8b-9a5e-6a7f1d2c3b4a")),
       "#uuid \"0b3f52a4-2a1c-4c8b-9a5e-6a7f1d2c3b4a\""},
      {Edn::tagged("a", Edn::tagged("b", Edn::set({K("k")}))), "#a #b #{:k}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_string(), c.text);
    // display has to append and leave what is already there: nil after "prefix" gives "prefixnil".
    std::string appended = "prefix";
    c.value.display(appended);
    EXPECT_EQ(appended, std::string("prefix") + c.text);
  }
}

TEST(EdnDisplay, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Magnitudes from 1e-4 up to just below 1e16 print positionally, others with an exponent: 0.0001
  // stays as it is but 0.00001 becomes 1e-5, and 9999999999999998.0 stays but 1e16 switches. Whole
  // numbers in positional form keep ".0", which tells 1.0 from the long 1. Zero keeps its sign,
  // NaN loses it.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {-0.00012, "-0.00012"},
      {0.00001, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-2.5e-300, "-2.5e-300"},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    // The bits go into the message because the two NaN rows expect the same text and differ only
    // in their sign bit.
    EXPECT_EQ(dbl(c.value), c.text) << "bits " << std::bit_cast<std::uint64_t>(c.value);
    EXPECT_EQ(Edn::double_(c.value).to_string(), c.text);
  }
}

// Expects a finite value, since the text "NaN" cannot carry a payload back. A failed ASSERT leaves
// only this helper, so the calling loop goes on with its next value.
void expect_round_trip(double v) {
  const std::string text = dbl(v);
  double back = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(res.ec, std::errc()) << text;
  // The parser stops quietly at the first character it cannot use, so the end pointer shows
  // whether the whole text was a number.
  ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
  // Comparing bits catches a lost sign on zero, which == on doubles would accept.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  // from_chars also reads "1e+16", so the parse alone would not notice a plus sign in the
  // exponent.
  ASSERT_EQ(text.find('+'), std::string::npos) << text;
}

TEST(EdnDisplay, DoublesRoundTrip) {
  std::mt19937_64 rng(2024);
  // Uniform bit patterns: mostly far outside the positional range.
  for (int i = 0; i < 3000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // An exponent field of all ones means infinity or NaN; about one draw in 2048 is skipped here.
    if (!std::isfinite(v)) continue;
    expect_round_trip(v);
  }
  // Log-uniform magnitudes around and inside the positional range.
  std::uniform_real_distribution<double> exp10(-8.0, 20.0);
  for (int i = 0; i < 3000; ++i) {
    // The exponents span 28 decades: the 20 from 1e-4 to 1e16 print positionally and the other 8
    // with an exponent, so both notations are exercised often.
    const double v = std::pow(10.0, exp10(rng)) * (rng() % 2 ? 1 : -1);
    expect_round_trip(v);
  }
}

TEST(EdnDisplay, StringEscapes) {
  struct Case {
    const char* what;
    std::string text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain", "hello world", "\"hello world\""},
      {"empty", "", "\"\""},
      {"quote and newline", "a\"b\n", "\"a\\\"b\\n\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"cr and tab", "\r\t", "\"\\r\\t\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other control", "\x01\x1f", "\"\\u{1}\\u{1f}\""},
      {"delete", "\x7f", "\"\\u{7f}\""},
      {"c1 control", "\xC2\x85", "\"\\u{85}\""},
      {"single quote", "it's", "\"it's\""},
      {"printable letter", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"cjk and emoji", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"combining mark", "e\xCC\x81", "\"e\\u{301}\""},
      {"zero width space (format)", "a\xE2\x80\x8B", "\"a\\u{200b}\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"no-break space (separator)", "a\xC2\xA0z", "\"a\\u{a0}z\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u{3000}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"unassigned", "\xCD\xB8", "\"\\u{378}\""},
      {"noncharacter", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
      {"spacing mark that extends", "\xE0\xA6\xBE", "\"\\u{9be}\""},
      {"private use is printable", "\xEE\x80\x80", "\"\xEE\x80\x80\""},
      // Malformed UTF-8: one U+FFFD per maximal ill-formed prefix.
      {"stray byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"truncated before ascii", "\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above max", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.text), c.shown) << c.what;
  }
  // The example from the rules: eight characters.
  EXPECT_EQ(quote_text("a\"b\n").size(), 8u);
}

TEST(EdnDisplay, Debug) {
  struct Case {
    Edn value;
    const char* text;
  };
  // Sequences are all shown in square brackets, so only the variant name tells a list from a
  // vector or set. Strings, symbols and tags are quoted with escapes, while a keyword keeps its
  // colon form.
  const Case cases[] = {
      {Edn::nil(), "Nil"},
      {Edn::boolean(true), "Bool(true)"},
      {L(1), "Long(1)"},
      {Edn::double_(-0.0), "Double(-0.0)"},
      {S("a\n"), "Str(\"a\\n\")"},
      {K("a/b"), "Keyword(:a/b)"},
      {Edn::symbol("x"), "Symbol(\"x\")"},
      {Edn::list({}), "List([])"},
      {Edn::vector({L(1), S("a")}), "Vector([Long(1), Str(\"a\")])"},
      {Edn::map({{K("a"), L(1)}, {L(2), Edn::nil()}}), "Map([(Keyword(:a), Long(1)), (Long(2), Nil)])"},
      {Edn::set({L(1)}), "Set([Long(1)])"},
      {Edn::tagged("inst", L(0)), "Tagged(\"inst\", Long(0))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug(), c.text);
}

}  // namespace
}  // namespace zetrel::edn
