/*
 * Checks read_edn with tables of texts: good ones paired with the tree each must give, bad ones
 * paired with the reason, line and column each must report, and deep ones around the limit of 512
 * levels. The good texts all go through expect_reads, which compares the whole tree at once. The
 * last test leaves read_edn and asks the three text predicates directly. The tests share no state,
 * so a new case is usually just a new row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "edn/edn_reader.h"
#include "tests/edn/edn_builders.h"

namespace zetrel::edn {
namespace {

using namespace test;

// Joins the copies without a separator, so a space between them has to be part of the piece:
// repeat("#t ", 2) gives "#t #t ".
std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(part);
  return out;
}

struct FormCase {
  const char* text;
  Edn expected;
};

// An ASSERT in a helper returns from the helper alone. A row that fails to read is reported, *got
// is not touched without a value, and the caller's loop goes on to the next row.
void expect_reads(const FormCase& c) {
  auto got = read_edn(c.text);
  ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
  EXPECT_EQ(*got, c.expected) << c.text << " read as " << got->debug();
}

TEST(EdnReader, ScalarsAndNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The text decides between integer and float: -0 is the Long 0, while -0.0, 1. and +1E3 are
  // doubles. The smallest Long must read although 9223372036854775808 without its sign is out of
  // range, so the range check has to know the sign. The ##NaN row needs an Edn equality that
  // treats NaN as equal to itself, unlike == on double.
  const FormCase cases[] = {
      {"nil", Edn::nil()},
      {"true", Edn::boolean(true)},
      {"false", Edn::boolean(false)},
      {"0", L(0)},
      {"-0", L(0)},
      {"+42", L(42)},
      {"42N", L(42)},
      {"9223372036854775807", L(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", L(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775808N", L(std::numeric_limits<std::int64_t>::min())},
      {"1.5", D(1.5)},
      {"-2e10", D(-2e10)},
      {"1.", D(1.0)},
      {"+1E3", D(1000.0)},
      {"1.5e-5", D(1.5e-5)},
      {"0.1", D(0.1)},
      {"-0.0", D(-0.0)},
      {"4.9e-324", D(4.9e-324)},
      {"1.7976931348623157e308", D(1.7976931348623157e308)},
      {"##Inf", D(kInf)},
      {"##-Inf", D(-kInf)},
      {"##NaN", D(std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& c : cases) expect_reads(c);
}

TEST(EdnReader, StringsAndCharacters) {
  const FormCase cases[] = {
      {R"("")", S("")},
      {R"("plain text")", S("plain text")},
      {R"("\t\r\n\b\f\\\"")", S("\t\r\n\b\f\\\"")},
      {R"("caf\u00e9 \u00E9")", S("caf\xC3\xA9 \xC3\xA9")},
      {R"("\u0000")", S(std::string(1, '\0'))},
      {R"("\ud83d\ude00")", S("\xF0\x9F\x98\x80")},  // a surrogate pair is one character
      {"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", S("h\xC3\xA9llo \xF0\x9F\x98\x80")},
      {"\"two\nlines\"", S("two\nlines")},
      {R"(\a)", S("a")},
      {R"(\u)", S("u")},
      {R"(\newline)", S("\n")},
      {R"(\space)", S(" ")},
      {R"(\tab)", S("\t")},
      {R"(\return)", S("\r")},
      {R"(\u00e9)", S("\xC3\xA9")},
      {"\\\xC3\xA9", S("\xC3\xA9")},
      {R"(\()", S("(")},
      {R"([\( \)])", Edn::vector({S("("), S(")")})},
      {R"(\")", S("\"")},
  };
  for (const auto& c : cases) expect_reads(c);
}

TEST(EdnReader, KeywordsAndSymbols) {
  // A keyword is split at its first slash, so :a/b/c has the namespace a and the name b/c. After a
  // colon, nil and 1 are ordinary names. A leading sign starts a number only when a digit comes
  // next, so -a and +.5 are symbols.
  const FormCase cases[] = {
      {":a", K("a")},
      {":db/ident", K("db/ident")},
      {":db.type/long", K("db.type/long")},
      {":a/b/c", Edn::keyword(core::Keyword("a", "b/c"))},
      {":nil", K("nil")},
      {":1", K("1")},
      {":person/\xD0\xB8\xD0\xBC\xD1\x8F", K("person/\xD0\xB8\xD0\xBC\xD1\x8F")},
      {"sym", Sym("sym")},
      {"ns/sym", Sym("ns/sym")},
      {"/", Sym("/")},
      {"+", Sym("+")},
      {"-", Sym("-")},
      {"-a", Sym("-a")},
      {"+.5", Sym("+.5")},
      {"?e", Sym("?e")},
      {"a:b#c", Sym("a:b#c")},
      {"<=>", Sym("<=>")},
      {"nil/x", Sym("nil/x")},
      {"truthy", Sym("truthy")},
  };
  for (const auto& c : cases) expect_reads(c);
}

TEST(EdnReader, CollectionsTagsAndSpace) {
  // Maps and sets come back sorted, so {:b 2, :a 1} must equal the tree that lists :a first. In #_
  // #_ 1 2 3 the inner discard takes 1, the outer one takes 2, and 3 is left. Commas count as
  // space, which is why [1,2,,3] has three elements.
  const FormCase cases[] = {
      {"()", Edn::list({})},
      {"[]", Edn::vector({})},
      {"{}", Edn::map({})},
      {"#{}", Edn::set({})},
      {"(1 (2) [3])", Edn::list({L(1), Edn::list({L(2)}), Edn::vector({L(3)})})},
      {"[1,2,,3]", Edn::vector({L(1), L(2), L(3)})},
      {"{:b 2, :a 1}", Edn::map({{K("a"), L(1)}, {K("b"), L(2)}})},
      {"{[1] {2 3} nil 0}", Edn::map({{Edn::nil(), L(0)}, {Edn::vector({L(1)}), Edn::map({{L(2), L(3)}})}})},
      {"#{3 1 2}", Edn::set({L(1), L(2), L(3)})},
      {"#{1 1.0 \"1\"}", Edn::set({L(1), D(1.0), S("1")})},
      {"#my/tag [1]", T("my/tag", Edn::vector({L(1)}))},
      {"#a #b 1", T("a", T("b", L(1)))},
      {"#inst\"2020-01-02T03:04:05.123Z\"", T("inst", L(1577934245123))},
      {"[1 #_ 2 3]", Edn::vector({L(1), L(3)})},
      {"#_ #_ 1 2 3", L(3)},
      {"[#_[nested (form)] 1 #_x]", Edn::vector({L(1)})},
      {"{:a #_ :ignored 1}", Edn::map({{K("a"), L(1)}})},
      {" ; leading comment\n[1 ; one\n 2] ; trailing", Edn::vector({L(1), L(2)})},
      {"\t\r\n 7 ,", L(7)},
      {"[a[b]c]", Edn::vector({Sym("a"), Edn::vector({Sym("b")}), Sym("c")})},
      {"[\"a\"\"b\"]", Edn::vector({S("a"), S("b")})},
  };
  for (const auto& c : cases) expect_reads(c);
}

TEST(EdnReader, ReservedForms) {
  // Payloads of reserved tags are brought to one normal form. A timestamp becomes UTC milliseconds
  // since 1970 with its offset taken off: 23:59:59.9 on 29 February at -05:30 is 05:29:59.9 on 1
  // March, or 1583040599900. UUIDs lose their hyphens, and hex digits become lowercase.
  const FormCase cases[] = {
      {R"(#inst "2020-01-02T03:04:05.123Z")", T("inst", L(1577934245123))},
      {R"(#inst "2020-01-02T04:04:05+01:00")", T("inst", L(1577934245000))},
      {R"(#inst "2020-02-29T23:59:59.9-05:30")", T("inst", L(1583040599900))},
      {R"(#inst "2020-01-02t03:04:05.1239999z")", T("inst", L(1577934245123))},  // cut, not rounded
      {R"(#inst "1970-01-01T00:00:00Z")", T("inst", L(0))},
      {R"(#inst "1969-12-31T23:59:59.999Z")", T("inst", L(-1))},
      {R"(#inst "0000-01-01T00:00:00Z")", T("inst", L(-62167219200000))},
      {R"(#inst "9999-12-31T23:59:59.999Z")", T("inst", L(253402300799999))},
      {R"(#uuid "6BA7B810-9dad-11D1-80b4-00c04fd430c8")", T("uuid", S("6ba7b8109dad11d180b400c04fd430c8"))},
      {"#eid 123", T("eid", L(123))},
      {"#eid 0", T("eid", L(0))},
      {R"(#bytes "00FFa0")", T("bytes", S("00ffa0"))},
      {R"(#bytes "")", T("bytes", S(""))},
      {"#instant 5", T("instant", L(5))},  // only the exact tags are reserved
  };
  for (const auto& c : cases) expect_reads(c);
}

struct ErrorCase {
  std::string text;
  const char* reason;
  std::size_t line;
  std::size_t column;
};

TEST(EdnReader, ErrorsCarryReasonAndPosition) {
  // The position depends on the kind of error. An unclosed collection or string points to its
  // opener, a stray closer or a repeated key to itself, so {:a 1 :b 2 :a 3} gives column 12, the
  // second :a. A missing value points just past the text. Duplicates are found on converted
  // values: 00:00 in UTC and 01:00 at +01:00 are both instant 0, so a set with both is refused.
  const ErrorCase cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"  \n ", "unexpected end of input", 2, 2},
      {"; only a comment", "unexpected end of input", 1, 17},
      {")", "unexpected )", 1, 1},
      {"[1 2)", "unexpected )", 1, 5},
      {"{:a [1\n  2\n    }", "unexpected }", 3, 5},
      {"[1] ]", "unexpected ]", 1, 5},
      {"1 2", "unexpected text after the value", 1, 3},
      {"(1 2", "unclosed (", 1, 1},
      {"  [", "unclosed [", 1, 3},
      {"{:a 1", "unclosed {", 1, 1},
      {"x #{1", "unexpected text after the value", 1, 3},
      {"#{1", "unclosed #{", 1, 1},
      {"[\"\xC3\xA9\" )", "unexpected )", 1, 6},  // columns count characters, not bytes
      {"{:a 1 :b}", "map has an odd number of forms", 1, 1},
      {"{:a 1 :b 2 :a 3}", "duplicate map key", 1, 12},
      {"{[1 #{2}] 0\n [1 #{2}] 0}", "duplicate map key", 2, 2},
      {"#{1 2 1}", "duplicate set element", 1, 7},
      {"#{:x #inst \"1970-01-01T00:00:00Z\" #inst \"1970-01-01T01:00:00+01:00\"}", "duplicate set element", 1, 35},
      {"9223372036854775808", "integer out of range", 1, 1},
      {"[-9223372036854775809]", "integer out of range", 1, 2},
      {"99999999999999999999N", "integer out of range", 1, 1},
      {"012", "invalid number", 1, 1},
      {"1.5N", "invalid number", 1, 1},
      {"1e", "invalid number", 1, 1},
      {"1x", "invalid number", 1, 1},
      {"1/2", "invalid number", 1, 1},
      {"0x10", "invalid number", 1, 1},
      {"1.5M", "exact decimal numbers (M) are not supported", 1, 1},
      {"1e400", "float out of range", 1, 1},
      {"-1e-400", "float out of range", 1, 1},
      {"\"abc", "unterminated string", 1, 1},
      {"\"abc\\", "unterminated string", 1, 1},
      {"\"a\\qb\"", "invalid string escape", 1, 3},
      {"\"\\u12\"", "invalid \\u escape", 1, 2},
      {"\"\\ud800\"", "unpaired surrogate in \\u escape", 1, 2},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape", 1, 2},
      {"\"x\\udc00\"", "unpaired surrogate in \\u escape", 1, 3},
      {"\"a\xFF\"", "invalid UTF-8", 1, 3},
      {"\"\xED\xA0\x80\"", "invalid UTF-8", 1, 2},  // an encoded surrogate
      {"\\", "invalid character literal", 1, 1},
      {"\\ ", "invalid character literal", 1, 1},
      {"\\abc", "invalid character literal", 1, 1},
      {"\\ud800", "invalid character literal", 1, 1},
      {":", "invalid keyword", 1, 1},
      {"::a", "invalid keyword", 1, 1},
      {":a/", "invalid keyword", 1, 1},
      {":/a", "invalid keyword", 1, 1},
      {"a/", "invalid symbol", 1, 1},
      {"/a", "invalid symbol", 1, 1},
      {".5", "invalid symbol", 1, 1},
      {"a@b", "invalid symbol", 1, 1},
      {"a\\b", "invalid symbol", 1, 1},
      {"a\xFF", "invalid symbol", 1, 1},
      {"#", "invalid # form", 1, 1},
      {"# x", "invalid # form", 1, 1},
      {"[#1 x]", "invalid # form", 1, 2},
      {"#:a{}", "invalid # form", 1, 1},
      {"##Foo", "invalid symbolic value", 1, 1},
      {"##", "invalid symbolic value", 1, 1},
      {"#tag/ 1", "invalid tag", 1, 1},
      {"#tag", "unexpected end of input", 1, 5},
      {"#tag )", "unexpected )", 1, 6},
      {"#_", "unexpected end of input", 1, 3},
      {"[#_]", "unexpected ]", 1, 4},
      {"[1 \x01]", "unexpected character U+0001", 1, 4},
      {"#inst 5", "#inst needs a timestamp string", 1, 7},
      {"#inst \"2020-13-01T00:00:00Z\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2021-02-29T00:00:00Z\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01T00:00:60Z\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01T00:00:00\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01T00:00:00.Z\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01T00:00:00+1:00\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01T00:00:00+24:00\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01 00:00:00Z\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"2020-01-01\"", "invalid #inst timestamp", 1, 7},
      {"#inst \"0000-01-01T00:00:00+00:01\"", "invalid #inst timestamp", 1, 7},  // year -1 in UTC
      {"#inst \"9999-12-31T23:59:59-00:01\"", "invalid #inst timestamp", 1, 7},  // year 10000 in UTC
      {"#uuid 1", "#uuid needs a string", 1, 7},
      {"#uuid \"6ba7b8109dad11d180b400c04fd430c8\"", "invalid #uuid text", 1, 7},
      {"#uuid \"6ba7b810-9dad-11d1-80b4-00c04fd430cg\"", "invalid #uuid text", 1, 7},
      {"#eid -1", "#eid needs a non-negative integer", 1, 6},
      {"#eid \"1\"", "#eid needs a non-negative integer", 1, 6},
      {"#bytes 1", "#bytes needs a string", 1, 8},
      {"#bytes \"abc\"", "invalid #bytes hex", 1, 8},
      {"#bytes \"0g\"", "invalid #bytes hex", 1, 8},
      {"[1 #_ #eid -1]", "#eid needs a non-negative integer", 1, 12},  // discarded forms are still checked
  };
  for (const auto& c : cases) {
    auto got = read_edn(c.text);
    if (got.has_value()) {
      ADD_FAILURE() << "read " << c.text << " as " << got->debug();
      // There is no error to inspect on this path, and the remaining rows still get their turn.
      continue;
    }
    EXPECT_EQ(got.error().reason, c.reason) << c.text;
    EXPECT_EQ(got.error().line, c.line) << c.text;
    EXPECT_EQ(got.error().column, c.column) << c.text;
  }
}

TEST(EdnReader, ErrorMessageNamesTheSpot) {
  // The column restarts on each line: five spaces come before the parenthesis on the third line,
  // so it stands in column 6.
  auto got = read_edn("[1\n 2\n     )");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected ) at line 3, column 6");
}

TEST(EdnReader, NestingIsLimited) {
  // 512 levels of every nesting kind read; one more fails where it starts.
  ASSERT_TRUE(read_edn(repeat("[", 512) + repeat("]", 512)).has_value());
  // Each tag uses up a level although nothing closes it. The scalar at the end uses none, so it
  // still fits below 512 tags.
  ASSERT_TRUE(read_edn(repeat("#t ", 512) + "1").has_value());
  // A discard is a level too: 511 vectors and one #_ make 512. The #_ drops the 1, and the 2
  // stays.
  ASSERT_TRUE(read_edn(repeat("[", 511) + "#_ 1 2" + repeat("]", 511)).has_value());

  struct Case {
    std::string text;
    std::size_t column;
  };
  // The column is where level 513 starts. "[" takes one character a level, "#t " takes three, so
  // 512 tags fill 1536 characters and the next starts at 1537; "#_" and "#{" take two, which gives
  // 1025. In the row with the map, the map itself is level 513, so the set inside it is not
  // reached.
  const Case cases[] = {
      {repeat("[", 513) + repeat("]", 513), 513},
      {repeat("(", 512) + "{:a #{}}", 513},
      {repeat("#t ", 513) + "1", 1 + 3 * 512},
      {repeat("#_", 600) + "1", 1 + 2 * 512},
      {repeat("[", 512) + "#inst \"1970-01-01T00:00:00Z\"", 513},
      // Far past the limit: an error, not a stack overflow.
      {repeat("[", 1'000'000), 513},
      {repeat("#{", 100'000), 1 + 2 * 512},
  };
  for (const auto& c : cases) {
    auto got = read_edn(c.text);
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().reason, "nesting deeper than 512 levels");
    EXPECT_EQ(got.error().line, 1u);
    EXPECT_EQ(got.error().column, c.column) << c.text.substr(0, 40);
  }
}

// The predicates take a name without its marker, so :a and #a fail all three. They differ mostly
// in the first character: 1a can be a keyword but not a symbol, -a a symbol but not a tag, and nil
// a tag but not a symbol. A UTF-8 sequence that is cut off is refused by all three.
TEST(EdnReader, LexicalRules) {
  struct Case {
    const char* text;
    bool symbol;
    bool keyword;
    bool tag;
  };
  const Case cases[] = {
      {"a", true, true, true},
      {"a/b", true, true, true},
      {"/", true, false, false},
      {"1a", false, true, false},
      {"-1", false, true, false},
      {"-a", true, true, false},
      {"nil", false, true, true},
      {"a b", false, false, false},
      {"", false, false, false},
      {"a/", false, false, false},
      {"/a", false, false, false},
      {":a", false, false, false},
      {"#a", false, false, false},
      {"\xC3\xA9", true, true, false},
      {"a\xC3", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_symbol_text(c.text), c.symbol) << c.text;
    EXPECT_EQ(is_keyword_text(c.text), c.keyword) << c.text;
    EXPECT_EQ(is_tag_text(c.text), c.tag) << c.text;
  }
}

}  // namespace
}  // namespace zetrel::edn
