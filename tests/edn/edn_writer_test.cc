/*
 * Checks write_edn, mostly against read_edn: what is written must read back as the same tree.
 * Fixed tables pin the exact text of each form and the message for trees that have no text.
 * TreeGen then supplies random trees, kept to shapes the writer accepts and the reader gives back
 * unchanged. One test takes them from tree to text and back twice, and the last one damages their
 * texts and checks that errors still point inside them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "edn/edn_reader.h"
#include "edn/edn_writer.h"
#include "tests/edn/edn_builders.h"

namespace zetrel::edn {
namespace {

using namespace test;

// Wraps the Long 1 in the given number of vectors: 2 gives [[1]]. The scalar is not a level, so
// the argument is the nesting depth.
Edn nested_vectors(std::size_t levels) {
  Edn e = L(1);
  for (std::size_t i = 0; i < levels; ++i) e = Edn::vector({std::move(e)});
  return e;
}

TEST(EdnWriter, WritesEveryForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Edn value;
    const char* text;
  };
  // A double keeps a point or an exponent in its text, as in 2.0 and 1e16, because a plain 2 would
  // read back as a Long. Map and set rows must be given in sorted order, since each row is also
  // read back and compared with its own value.
  const Case cases[] = {
      {Edn::nil(), "nil"},
      {Edn::boolean(false), "false"},
      {L(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {D(1.5), "1.5"},
      {D(2.0), "2.0"},
      {D(-0.0), "-0.0"},
      {D(1e16), "1e16"},
      {D(1.5e-5), "1.5e-5"},
      {D(std::numeric_limits<double>::quiet_NaN()), "##NaN"},
      {D(kInf), "##Inf"},
      {D(-kInf), "##-Inf"},
      {S("a\"b\\c\nd\te\rf"), R"("a\"b\\c\nd\te\rf")"},
      {S(std::string("\0\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001f\u007f")"},
      {S("caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80\""},
      {K("db/ident"), ":db/ident"},
      {Edn::symbol("?e"), "?e"},
      {Edn::symbol("/"), "/"},
      {Edn::list({L(1), Edn::symbol("x")}), "(1 x)"},
      {Edn::vector({}), "[]"},
      {Edn::map({{K("a"), L(1)}, {K("b"), Edn::vector({L(2)})}}), "{:a 1, :b [2]}"},
      {Edn::set({L(1), L(2)}), "#{1 2}"},
      {T("my/tag", Edn::vector({L(1)})), "#my/tag [1]"},
      {T("inst", L(1577934245123)), R"(#inst "2020-01-02T03:04:05.123Z")"},
      {T("inst", L(-1)), R"(#inst "1969-12-31T23:59:59.999Z")"},
      {T("inst", L(-62167219200000)), R"(#inst "0000-01-01T00:00:00.000Z")"},
      {T("inst", L(253402300799999)), R"(#inst "9999-12-31T23:59:59.999Z")"},
      {T("uuid", S("6ba7b8109dad11d180b400c04fd430c8")), R"(#uuid "6ba7b810-9dad-11d1-80b4-00c04fd430c8")"},
      {T("eid", L(17592186045418)), "#eid 17592186045418"},
      {T("bytes", S("00ff")), R"(#bytes "00ff")"},
      {T("bytes", S("")), R"(#bytes "")"},
      {T("wrap", T("eid", L(1))), "#wrap #eid 1"},
  };
  for (const auto& c : cases) {
    auto text = write_edn(c.value);
    ASSERT_TRUE(text.has_value()) << c.value.debug() << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.value.debug();
    auto back = read_edn(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().message();
    EXPECT_EQ(*back, c.value) << *text;
  }
}

TEST(EdnWriter, RefusesTreesWithoutText) {
  struct Case {
    Edn value;
    const char* reason;
  };
  // The text of these trees would not read back as the same tree. A #uuid payload with hyphens,
  // for example, would return without them. The #inst limits are exact: WritesEveryForm writes
  // 253402300799999, and one millisecond more is refused here. Duplicate keys are caught even with
  // another key between them, as in 2, 1, 2, so comparing stored neighbours would not be enough.
  const Case cases[] = {
      {S("a\xFF"), "string is not valid UTF-8"},
      {Edn::vector({S("\xED\xA0\x80")}), "string is not valid UTF-8"},
      {K("a b"), "keyword \"a b\" has no EDN text form"},
      {K(""), "keyword \"\" has no EDN text form"},
      // The text a/b/c would read back as namespace a, name b/c.
      {Edn::keyword(core::Keyword("a/b", "c")), "keyword \"a/b/c\" has no EDN text form"},
      {Edn::keyword(core::Keyword("", "x")), "keyword \"/x\" has no EDN text form"},
      {Edn::symbol("nil"), "symbol \"nil\" has no EDN text form"},
      {Edn::symbol("1x"), "symbol \"1x\" has no EDN text form"},
      {Edn::symbol(""), "symbol \"\" has no EDN text form"},
      {T("1a", L(1)), "tag \"1a\" has no EDN text form"},
      {T("", L(1)), "tag \"\" has no EDN text form"},
      {T("inst", S("2020-01-01T00:00:00Z")), "#inst needs a Long"},
      {T("inst", L(253402300800000)), "#inst outside the years 0000 to 9999"},
      {T("inst", L(-62167219200001)), "#inst outside the years 0000 to 9999"},
      {T("inst", L(std::numeric_limits<std::int64_t>::min())), "#inst outside the years 0000 to 9999"},
      {T("eid", L(-1)), "#eid needs a non-negative Long"},
      {T("eid", S("1")), "#eid needs a non-negative Long"},
      {T("uuid", S("6BA7B8109DAD11D180B400C04FD430C8")), "#uuid needs a Str of 32 lowercase hex digits"},
      {T("uuid", S("6ba7b810-9dad-11d1-80b4-00c04fd430c8")), "#uuid needs a Str of 32 lowercase hex digits"},
      {T("bytes", S("abc")), "#bytes needs a Str of lowercase hex digit pairs"},
      {T("bytes", S("0A")), "#bytes needs a Str of lowercase hex digit pairs"},
      {Edn::map({{L(1), L(2)}, {L(1), L(3)}}), "map has duplicate keys"},
      {Edn::map({{L(2), L(0)}, {L(1), L(0)}, {L(2), L(0)}}), "map has duplicate keys"},
      {Edn::set({L(1), L(2), L(1)}), "set has duplicate elements"},
      {nested_vectors(513), "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto text = write_edn(c.value);
    if (text.has_value()) {
      ADD_FAILURE() << c.value.debug() << " written as " << *text;
      continue;
    }
    EXPECT_EQ(text.error().message(), c.reason) << c.value.debug();
  }
  // The other side of the 513 row above: the deepest nesting that is still written.
  EXPECT_TRUE(write_edn(nested_vectors(512)).has_value());
}

TEST(EdnWriter, MapsAndSetsKeepTheirStoredOrder) {
  // Not canonical, but without duplicates: written as stored, read back canonical.
  const Edn map = Edn::map({{K("b"), L(2)}, {K("a"), L(1)}});
  auto text = write_edn(map);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{:b 2, :a 1}");
  auto back = read_edn(*text);
  ASSERT_TRUE(back.has_value());
  // The reader sorts, so the pairs come back with :a first although the text starts with :b.
  EXPECT_EQ(*back, Edn::map_sorted({{K("b"), L(2)}, {K("a"), L(1)}}));
}

// Random trees in the shapes the reader produces: canonical maps and sets
// without duplicates, reserved tags with their payload kinds, and texts full
// of characters that need escapes.
class TreeGen {
 public:
  explicit TreeGen(std::uint64_t seed) : rng_(seed) {}

  // Draws one of 14 kinds, but from depth 4 on just the first 8, which call tree() no further;
  // this ends the recursion. Containers and plain tags thus sit at depths 0 to 3, and a reserved
  // tag can add one level more, so a tree started at depth 0 stays within 5 levels.
  Edn tree(int depth) {
    const int kinds = depth >= 4 ? 8 : 14;
    switch (pick(kinds)) {
      case 0: return Edn::nil();
      case 1: return Edn::boolean(pick(2) == 1);
      // Half of the Longs use all 64 bits; the others fall in -50 to 49.
      case 2: return L(pick(2) ? static_cast<std::int64_t>(rng_()) : static_cast<std::int64_t>(pick(100)) - 50);
      case 3: return D(random_double());
      case 4: return S(text());
      case 5: return K(name(pick(2) == 1));
      case 6: return Edn::symbol(name(pick(2) == 1));
      case 7: return reserved();
      case 8: return Edn::list(items(depth));
      case 9: return Edn::vector(items(depth));
      // Nothing is filtered here, so set_sorted itself has to leave no repeated element, or
      // write_edn would refuse the set.
      case 10: return Edn::set_sorted(items(depth));
      case 11:
      case 12: return map(depth);
      default: return T(name(pick(2) == 1, true), tree(depth + 1));
    }
  }

 private:
  // Gives 0 to n - 1; n must not be 0.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  double random_double() {
    switch (pick(4)) {
      case 0: return static_cast<double>(static_cast<std::int64_t>(pick(2000)) - 1000) / 8;
      case 1: return std::numeric_limits<double>::infinity() * (pick(2) ? 1 : -1);
      default: {
        const double d = std::bit_cast<double>(rng_());
        // Every NaN reads back as the one quiet NaN.
        return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
      }
    }
  }

  std::string text() {
    // The NUL needs an explicit length, as a string_view made from a plain literal would end
    // before it. The piece with u0041 starts with a real backslash: left unescaped by the writer,
    // it would read back as A. Each piece is whole UTF-8, so they can be joined in any order.
    static constexpr std::string_view kPieces[] = {
        "a", "Z", " ", "\"", "\\", "\n", "\r", "\t", std::string_view("\0", 1), "\x01", "\x7f", "#", ";",
        "\xC3\xA9", "\xE2\x80\x8B", "\xF0\x9F\x98\x80", "\\u0041", "}", "(",
    };
    std::string out;
    for (std::size_t n = pick(8); n > 0; --n) out.append(kPieces[pick(std::size(kPieces))]);
    return out;
  }

  // A tag gets a leading t because tags refuse first characters that symbols allow, such as the
  // non-ASCII letter in kFirst. It also keeps plain tags from being named inst, uuid, eid or
  // bytes, whose payloads are restricted.
  std::string name(bool qualified, bool tag = false) {
    static constexpr const char* kFirst[] = {"a", "person", "db.type", "x-y", "?e", "*", "\xD0\xB8", "<"};
    static constexpr const char* kRest[] = {"", "1", "-2", ":k", "#", "!", "?", "\xC3\xA9"};
    std::string out = tag ? "t" : "";
    out += kFirst[pick(std::size(kFirst))];
    out += kRest[pick(std::size(kRest))];
    if (qualified) {
      out += "/";
      out += kFirst[pick(std::size(kFirst))];
    }
    return out;
  }

  Edn reserved() {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (pick(4)) {
      // pick gives 0 to 315569519999999, and the subtraction moves that to -62167219200000 through
      // 253402300799999, exactly the years 0000 to 9999.
      case 0: return T("inst", L(static_cast<std::int64_t>(pick(253402300800000ull + 62167219200000ull)) -
                                 62167219200000));
      // The shift clears the top bit, so the cast cannot give a negative id.
      case 1: return T("eid", L(static_cast<std::int64_t>(rng_() >> 1)));
      case 2: {
        std::string hex;
        for (int i = 0; i < 32; ++i) hex.push_back(kHex[pick(16)]);
        return T("uuid", S(std::move(hex)));
      }
      default: {
        std::string hex;
        // An even count from 0 to 10, because #bytes takes whole digit pairs.
        for (std::size_t i = 2 * pick(6); i > 0; --i) hex.push_back(kHex[pick(16)]);
        return T("bytes", S(std::move(hex)));
      }
    }
  }

  EdnVec items(int depth) {
    EdnVec out;
    for (std::size_t n = pick(5); n > 0; --n) out.push_back(tree(depth + 1));
    return out;
  }

  Edn map(int depth) {
    EdnMap pairs;
    for (std::size_t n = pick(5); n > 0; --n) pairs.emplace_back(tree(depth + 1), tree(depth + 1));
    Edn sorted = Edn::map_sorted(std::move(pairs));
    EdnMap distinct;
    // Sorting put equal keys side by side, so comparing with the last kept key is enough: keys 1,
    // 1, 2 become 1, 2. With a repeated key left in, write_edn would refuse the map.
    for (const auto& p : sorted.pairs()) {
      if (distinct.empty() || !(distinct.back().first == p.first)) distinct.push_back(p);
    }
    return Edn::map(std::move(distinct));
  }

  std::mt19937_64 rng_;
};

TEST(EdnWriter, RandomTreesRoundTrip) {
  TreeGen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Edn value = gen.tree(0);
    auto text = write_edn(value);
    ASSERT_TRUE(text.has_value()) << value.debug() << ": " << text.error().message();
    auto back = read_edn(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().message();
    ASSERT_EQ(*back, value) << *text;
    // The text is a fixed point: reading and writing again changes nothing.
    auto again = write_edn(*back);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(*again, *text);
  }
}

// Damaged documents (truncated, a byte changed, a byte inserted) either read
// or fail with a position inside the text; never anything worse.
TEST(EdnReader, DamagedTextFailsCleanly) {
  TreeGen gen(77);
  // Damage has its own engine, so changing how it is drawn leaves the sequence of trees alone.
  std::mt19937_64 rng(5);
  constexpr char kNoise[] = "()[]{}#_\\\";:/ \n0123456789.eE+-NM\x01\xC3\xA9\xFF";
  for (int i = 0; i < 400; ++i) {
    auto written = write_edn(gen.tree(0));
    ASSERT_TRUE(written.has_value());
    const std::string& text = *written;
    for (int m = 0; m < 20; ++m) {
      std::string damaged = text;
      // The check for empty text avoids % by zero. Otherwise at is below the size, so a cut drops
      // at least one byte.
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 3) {
        case 0: damaged.resize(at); break;
        case 1:
          // sizeof counts the literal's closing NUL, hence the - 1.
          if (!damaged.empty()) damaged[at] = kNoise[rng() % (sizeof kNoise - 1)];
          break;
        default: damaged.insert(at, 1, kNoise[rng() % (sizeof kNoise - 1)]); break;
      }
      auto got = read_edn(damaged);
      // Damage can leave good EDN, as when 12 is cut to 1, so a successful read is accepted.
      if (got.has_value()) continue;
      const ReadError& e = got.error();
      EXPECT_FALSE(e.reason.empty());
      std::size_t lines = 1;
      for (char c : damaged) lines += c == '\n';
      EXPECT_GE(e.line, 1u);
      EXPECT_LE(e.line, lines) << damaged;
      EXPECT_GE(e.column, 1u);
      // An error at the end of the text stands one past the last character, hence the + 1.
      EXPECT_LE(e.column, damaged.size() + 1) << damaged;
    }
  }
}

}  // namespace
}  // namespace zetrel::edn
