/*
 * Checks the total order and the equality of Edn values, then the operations that rest on them,
 * and last how nested values are copied, moved and assigned. A table of ascending pairs fixes
 * which rule decides in each case, and random trees then check that the two operators agree and
 * that the order is consistent. Sorted map and set construction and key lookup follow, with
 * expectations written in terms of that same order. The tests share just the short constructors
 * and double constants at the top, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "edn/edn.h"

namespace zetrel::edn {
namespace {

Edn L(std::int64_t v) { return Edn::long_(v); }
Edn D(double v) { return Edn::double_(v); }
Edn S(std::string s) { return Edn::str(std::move(s)); }
Edn K(std::string_view text) { return Edn::keyword(text); }
Edn V(EdnVec items) { return Edn::vector(std::move(items)); }
// Passes the exact bit pattern through, so a test can choose the sign and payload of a NaN, which
// a numeric literal cannot express.
Edn Dbits(std::uint64_t bits) { return Edn::double_(std::bit_cast<double>(bits)); }

constexpr double kInf = std::numeric_limits<double>::infinity();
// The two patterns differ only in the sign bit, which puts them at opposite ends of the double
// order: below -inf and above inf.
constexpr std::uint64_t kPosNan = 0x7FF8000000000000ull;
constexpr std::uint64_t kNegNan = 0xFFF8000000000000ull;

TEST(EdnOrder, SortsMixedVariantsByRankFirst) {
  // One value per variant, so rank alone decides. Here 1 before 2.5 would hold numerically too;
  // the table below separates the two rules with 2 before 1.5.
  std::vector<Edn> v = {D(2.5), L(1), Edn::nil(), S("a"), K("k"), Edn::boolean(false)};
  std::sort(v.begin(), v.end());
  const std::vector<Edn> want = {Edn::nil(), Edn::boolean(false), L(1), D(2.5), S("a"), K("k")};
  EXPECT_EQ(v, want);
}

// Each pair is strictly ascending.
TEST(EdnOrder, AscendingPairs) {
  struct Case {
    const char* what;
    Edn lo, hi;
  };
  // The cases up to "set < tagged" step through neighbouring variants, several with the larger
  // payload on the lower side, so a comparison that looked at payloads first would fail. The rest
  // stay within one variant. For instance [1 3] comes before [2] because the first differing
  // element outweighs length, and "z" (0x7A) comes before the byte 0xC3, which would be negative
  // if chars were compared as signed.
  const Case cases[] = {
      {"nil < bool", Edn::nil(), Edn::boolean(false)},
      {"bool < long", Edn::boolean(true), L(std::numeric_limits<std::int64_t>::min())},
      {"long < double whatever the payload", L(2), D(1.5)},
      {"double < str", D(kInf), S("")},
      {"str < keyword", S("zzz"), K("a")},
      {"keyword < symbol", K("z/z"), Edn::symbol("a")},
      {"symbol < list", Edn::symbol("z"), Edn::list({})},
      {"list < vector", Edn::list({L(1), L(2)}), V({L(1), L(2)})},
      {"vector < map", V({L(9)}), Edn::map({})},
      {"map < set", Edn::map({{L(9), L(9)}}), Edn::set({})},
      {"set < tagged", Edn::set({L(9)}), Edn::tagged("a", Edn::nil())},
      {"false < true", Edn::boolean(false), Edn::boolean(true)},
      {"signed longs", L(-1), L(0)},
      {"long min", L(std::numeric_limits<std::int64_t>::min()), L(-1)},
      {"str prefix", S("ab"), S("abc")},
      {"str bytes unsigned", S("z"), S("\xC3\xA9")},
      {"symbol bytes", Edn::symbol("a/b"), Edn::symbol("a0")},
      {"keyword without ns first", K("z"), K("a/a")},
      {"keyword ns first", K("x/b"), K("y/a")},
      {"keyword then name", K("x/b"), K("x/c")},
      {"keyword ns before name", K("a/z"), K("ab/a")},
      {"vector prefix", V({L(1), L(2)}), V({L(1), L(2), L(0)})},
      {"vector element decides", V({L(1), L(3)}), V({L(2)})},
      {"empty set", Edn::set({}), Edn::set({Edn::nil()})},
      {"map value decides", Edn::map({{L(1), K("a")}}), Edn::map({{L(1), K("b")}})},
      {"map fewer pairs", Edn::map({{L(1), K("b")}}), Edn::map({{L(1), K("b")}, {L(2), K("c")}})},
      {"map key before value", Edn::map({{L(1), K("z")}}), Edn::map({{L(2), K("a")}})},
      {"tag decides", Edn::tagged("inst", L(9)), Edn::tagged("uuid", L(0))},
      {"tagged value", Edn::tagged("inst", L(0)), Edn::tagged("inst", L(1))},
      {"-nan < -inf", Dbits(kNegNan), D(-kInf)},
      {"-inf < -1", D(-kInf), D(-1.0)},
      {"-2 < -1", D(-2.0), D(-1.0)},
      {"-1 < -0.0", D(-1.0), D(-0.0)},
      {"-0.0 < 0.0", D(-0.0), D(0.0)},
      {"0.0 < denormal", D(0.0), D(std::numeric_limits<double>::denorm_min())},
      {"1 < 2", D(1.0), D(2.0)},
      {"2 < inf", D(2.0), D(kInf)},
      {"inf < nan", D(kInf), Dbits(kPosNan)},
      {"nan payloads", Dbits(kPosNan), Dbits(kPosNan + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.lo <=> c.hi, std::strong_ordering::less);
    EXPECT_EQ(c.hi <=> c.lo, std::strong_ordering::greater);
    EXPECT_FALSE(c.lo == c.hi);
    EXPECT_TRUE(c.lo < c.hi);
    // A separate object, so equality has to come from the contents and not from comparing a value
    // with itself.
    const Edn copy = c.hi;
    EXPECT_TRUE(copy == c.hi);
    EXPECT_EQ(copy <=> c.hi, std::strong_ordering::equal);
  }
}

// Unlike == on plain doubles, a NaN equals a NaN of the same bits, and -0.0 differs from 0.0.
TEST(EdnOrder, EqualityFollowsBitsAndVariant) {
  EXPECT_EQ(Dbits(kPosNan), Dbits(kPosNan));
  EXPECT_NE(Dbits(kPosNan), Dbits(kNegNan));
  EXPECT_NE(D(-0.0), D(0.0));
  EXPECT_NE(L(1), D(1.0));
  EXPECT_NE(Edn::list({L(1)}), V({L(1)}));
  EXPECT_NE(Edn::set({L(1)}), V({L(1)}));
  EXPECT_NE(S("a"), Edn::symbol("a"));
  EXPECT_EQ(K("a/b"), Edn::keyword(core::Keyword("a", "b")));
  // Same characters, but here the slash belongs to the name and there is no namespace, so the two
  // keywords differ.
  EXPECT_NE(K("a/b"), Edn::keyword(core::Keyword(std::nullopt, "a/b")));
  EXPECT_EQ(Edn::tagged("t", V({S("x")})), Edn::tagged("t", V({S("x")})));
  // Maps compare their stored sequences, not their content.
  EXPECT_NE(Edn::map({{L(1), L(1)}, {L(2), L(2)}}), Edn::map({{L(2), L(2)}, {L(1), L(1)}}));
}

// A random tree from a small domain, so that equal subtrees are common.
Edn random_edn(std::mt19937_64& rng, int depth) {
  // At depth 0 only the seven leaf kinds can be drawn, which ends the recursion. Above that, draws
  // 7 to 11 leave the first switch and a second draw picks the container.
  const int kinds = depth > 0 ? 12 : 7;
  switch (rng() % kinds) {
    case 0: return Edn::nil();
    case 1: return Edn::boolean(rng() % 2);
    case 2: return L(static_cast<std::int64_t>(rng() % 3) - 1);
    case 3: {
      static constexpr double kDoubles[] = {-0.0, 0.0, 1.0, -kInf};
      return rng() % 5 == 0 ? Dbits(kPosNan) : D(kDoubles[rng() % 4]);
    }
    case 4: return S(std::string(rng() % 3, 'a'));
    case 5: return K(rng() % 2 ? "a" : "a/a");
    case 6: return Edn::symbol(rng() % 2 ? "a" : "b");
    default: break;
  }
  auto items = [&] {
    EdnVec v(rng() % 3);
    for (auto& e : v) e = random_edn(rng, depth - 1);
    return v;
  };
  switch (rng() % 5) {
    case 0: return Edn::list(items());
    case 1: return V(items());
    case 2: return Edn::set(items());
    // Keys are drawn independently, so pairs may be unsorted and keys may repeat; the comparison
    // has to cope with both.
    case 3: {
      EdnMap m(rng() % 3);
      for (auto& [k, v] : m) {
        k = random_edn(rng, depth - 1);
        v = random_edn(rng, depth - 1);
      }
      return Edn::map(std::move(m));
    }
    default: return Edn::tagged(rng() % 2 ? "a" : "b", random_edn(rng, depth - 1));
  }
}

// operator== is written apart from operator<=> for speed; they must agree,
// and the order must be antisymmetric and transitive.
TEST(EdnOrder, EqualityAgreesWithOrderOnRandomTrees) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  std::vector<Edn> v;
  for (int i = 0; i < 300; ++i) v.push_back(random_edn(rng, 3));
  int equal_pairs = 0;
  for (const auto& a : v) {
    for (const auto& b : v) {
      const auto c = a <=> b;
      ASSERT_EQ(c == 0, a == b) << a.debug() << " vs " << b.debug();
      // Comparing 0 with an ordering reverses it: if b <=> a is less, the right side is greater,
      // which a <=> b must then be.
      ASSERT_EQ(c, 0 <=> (b <=> a)) << a.debug() << " vs " << b.debug();
      // Skips a tree paired with itself, which would make the count positive without any two trees
      // being equal.
      equal_pairs += (&a != &b && c == 0);
    }
  }
  EXPECT_GT(equal_pairs, 0);  // the domain is small enough to meet equal trees
  std::sort(v.begin(), v.end());
  // Compares elements two apart, since sorting already relates neighbours; a cycle such as a < b <
  // c < a would show up here. Equal trees remain in the list, hence <= and not <.
  for (std::size_t i = 2; i < v.size(); ++i) {
    ASSERT_TRUE((v[i - 2] <=> v[i]) <= 0);
  }
}

TEST(EdnOrder, MapSortedIsStableAndKeepsEqualKeys) {
  const Edn m = Edn::map_sorted({{L(2), S("a")}, {L(1), S("b")}, {L(2), S("c")}, {L(1), S("d")}});
  const EdnMap want = {{L(1), S("b")}, {L(1), S("d")}, {L(2), S("a")}, {L(2), S("c")}};
  EXPECT_EQ(m.pairs(), want);

  // Both the short and the long path: keys ascend, ties keep input order.
  std::mt19937_64 rng(11);
  for (std::size_t n : {0u, 1u, 5u, 16u, 17u, 200u}) {
    SCOPED_TRACE(n);
    EdnMap pairs;
    for (std::size_t i = 0; i < n; ++i) {
      // Seven possible keys force ties once n exceeds 7. The value is the input position, so among
      // equal keys ascending values prove that input order was kept.
      pairs.emplace_back(L(static_cast<std::int64_t>(rng() % 7)), L(static_cast<std::int64_t>(i)));
    }
    const Edn sorted = Edn::map_sorted(pairs);
    ASSERT_EQ(sorted.pairs().size(), n);
    for (std::size_t i = 1; i < n; ++i) {
      const auto& [k0, v0] = sorted.pairs()[i - 1];
      const auto& [k1, v1] = sorted.pairs()[i];
      ASSERT_TRUE(k0 < k1 || (k0 == k1 && v0 < v1)) << sorted.to_string();
    }
  }
}

TEST(EdnOrder, SetSortedSortsAndDropsDuplicates) {
  // Eight inputs leave five: the second 3, 1 and NaN go, while both zeros stay because their bits
  // differ. Longs precede doubles, so 3 comes before -0.0.
  const Edn s = Edn::set_sorted({L(3), D(0.0), L(1), Dbits(kPosNan), D(-0.0), L(3), Dbits(kPosNan), L(1)});
  const EdnVec want = {L(1), L(3), D(-0.0), D(0.0), Dbits(kPosNan)};
  EXPECT_EQ(s.items(), want);
  EXPECT_EQ(s.kind(), Edn::Kind::Set);
  EXPECT_EQ(Edn::set_sorted({}).items().size(), 0u);
}

// Lookup uses the same strict equality, so 1.0 does not find the key 1, nor a list an
// equal-looking vector. With a repeated key the first entry wins, and a value that is not a map
// yields null.
TEST(EdnOrder, GetFindsEqualKeysOnlyInMaps) {
  const Edn m = Edn::map({{L(1), S("one")},
                          {V({K("a")}), S("vec")},
                          {L(1), S("second one")}});
  ASSERT_NE(m.get(L(1)), nullptr);
  EXPECT_EQ(*m.get(L(1)), S("one"));
  ASSERT_NE(m.get(V({K("a")})), nullptr);
  EXPECT_EQ(*m.get(V({K("a")})), S("vec"));
  EXPECT_EQ(m.get(D(1.0)), nullptr);
  EXPECT_EQ(m.get(Edn::list({K("a")})), nullptr);
  EXPECT_EQ(V({L(1), L(1)}).get(L(1)), nullptr);
  EXPECT_EQ(Edn::set({L(1)}).get(L(1)), nullptr);
  EXPECT_EQ(Edn::nil().get(Edn::nil()), nullptr);
}

TEST(EdnOrder, TaggedCopiesAreDeepAndIndependent) {
  Edn a = Edn::tagged("inst", V({S("payload"), L(1)}));
  Edn b = a;
  EXPECT_EQ(a, b);
  // Different addresses show that the copy owns its own nested value.
  EXPECT_NE(&a.tagged_value(), &b.tagged_value());
  a = Edn::tagged("uuid", S("x"));
  EXPECT_EQ(b.tag(), "inst");
  EXPECT_EQ(b.tagged_value(), V({S("payload"), L(1)}));
  const Edn& same = b;
  b = same;  // self-assignment keeps the value
  EXPECT_EQ(b.tag(), "inst");
  Edn c = std::move(b);
  EXPECT_EQ(c.tagged_value().items().size(), 2u);
  // The moved-from b is given a new value before it is read again.
  b = c;
  EXPECT_EQ(b, c);
}

// A value may be given one of its own children, by copy or by move: the
// child must be taken before the parent's storage, which holds it, is
// released or overwritten.
TEST(EdnOrder, TakesOneOfItsOwnChildren) {
  const auto long_text = [](int i) { return S("a text too long to sit inside the value " + std::to_string(i)); };
  const auto nested = [&] {
    // The accessors below rely on these positions: 0 is a vector, 1 a text, 3 a map and 4 a tagged
    // value. The numbered texts are distinct, so taking the wrong child cannot compare equal.
    return V({V({long_text(1), long_text(2), V({long_text(3)})}), long_text(4), long_text(5),
              Edn::map({{K("k"), V({long_text(6)})}}), Edn::tagged("t", V({long_text(7), long_text(8)}))});
  };
  struct Case {
    const char* what;
    // Must return a reference into its argument; a copy would remove the overlap between source
    // and target that is being tested.
    const Edn& (*child)(const Edn&);
  };
  const Case cases[] = {
      {"vector from its first vector", [](const Edn& x) -> const Edn& { return x.items()[0]; }},
      {"vector from a text", [](const Edn& x) -> const Edn& { return x.items()[1]; }},
      {"vector from a map", [](const Edn& x) -> const Edn& { return x.items()[3]; }},
      {"vector from a tagged value", [](const Edn& x) -> const Edn& { return x.items()[4]; }},
      {"vector from a map's value", [](const Edn& x) -> const Edn& { return x.items()[3].pairs()[0].second; }},
      {"vector from a tagged value's vector",
       [](const Edn& x) -> const Edn& { return x.items()[4].tagged_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary tree lives until the end of this statement, so the child is copied out before
    // its parent is destroyed.
    const Edn want = c.child(nested());
    Edn by_copy = nested();
    by_copy = c.child(by_copy);
    EXPECT_EQ(by_copy, want);
    Edn by_move = nested();
    // The cast is needed because moving from a const reference would select the copy; it is
    // allowed since by_move itself is not const.
    by_move = std::move(const_cast<Edn&>(c.child(by_move)));
    EXPECT_EQ(by_move, want);
  }
}

TEST(EdnOrder, ItemsOfEachSequenceKind) {
  const EdnVec xs = {L(1), S("a")};
  EXPECT_EQ(Edn::list(xs).items(), xs);
  EXPECT_EQ(V(xs).items(), xs);
  EXPECT_EQ(Edn::set(xs).items(), xs);
  // A value that is no sequence gives an empty list of items and not a failure.
  EXPECT_TRUE(L(1).items().empty());
}

}  // namespace
}  // namespace zetrel::edn
