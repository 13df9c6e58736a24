/*
 * Checks how keywords are split, printed and ordered, how they are turned into numeric ids, and
 * how idents map to entities. The interner hands out ids from two ranges: shared ids count up from
 * 0, and local ids count up from 2^56. Copies of an interner go separate ways for shared ids but
 * keep using one local table, which must also stand up to several threads at once. The expected
 * ids depend on the order of the intern calls, so moving a call changes the numbers.
 */
#include "core/keyword.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/idents.h"
#include "core/keyword_interner.h"

namespace zetrel::core {
namespace {

TEST(KeywordTest, ParseSplitsAtTheFirstInnerSlash) {
  struct Case {
    const char* text;
    std::optional<std::string_view> ns;
    std::string_view name;
  };
  // A slash splits only with text on both sides: "a/b/c" gives "a" and "b/c", while "x/" and "/x"
  // stay whole names without a namespace.
  const Case cases[] = {
      {"db/ident", "db", "ident"}, {"a/b/c", "a", "b/c"}, {"x/", std::nullopt, "x/"},
      {"/x", std::nullopt, "/x"},  {"/", std::nullopt, "/"}, {"name", std::nullopt, "name"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Keyword k = Keyword::parse(c.text);
    EXPECT_EQ(k.namespace_opt(), c.ns);
    EXPECT_EQ(k.name(), c.name);
    // Parsing and building from the two parts must give equal keywords, and text() must return the
    // input unchanged.
    EXPECT_EQ(k, Keyword(c.ns, c.name));
    EXPECT_EQ(k.text(), c.text);
  }
}

TEST(KeywordTest, DisplayDebugAndOrder) {
  EXPECT_EQ(Keyword("db", "ident").to_string(), ":db/ident");
  EXPECT_EQ(Keyword(std::nullopt, "x").to_string(), ":x");
  EXPECT_EQ(Keyword("db", "ident").debug(), "Keyword { namespace: Some(\"db\"), name: \"ident\" }");
  EXPECT_EQ(Keyword(std::nullopt, "x").debug(), "Keyword { namespace: None, name: \"x\" }");
  // No namespace first; then namespace, then name. "a/b" + "c" differs from "a" + "b/c".
  EXPECT_LT(Keyword(std::nullopt, "z"), Keyword("a", "a"));
  EXPECT_LT(Keyword("a", "z"), Keyword("b", "a"));
  // Joined with a slash, both would read a/b/c, so order and equality must look at the two parts
  // and not at the joined text.
  EXPECT_LT(Keyword("a", "b/c"), Keyword("a/b", "c"));
  EXPECT_NE(Keyword("a", "b/c"), Keyword("a/b", "c"));
  EXPECT_NE(Keyword(std::nullopt, "a/b"), Keyword("a", "b"));
}

TEST(KeywordInternerTest, SharedIdsAreDenseAndStable) {
  KeywordInterner in;
  const Keyword a("person", "name");
  const Keyword b("person", "age");
  EXPECT_EQ(in.intern(a), 0u);
  EXPECT_EQ(in.intern(b), 1u);
  EXPECT_EQ(in.intern(a), 0u);
  // The next free shared id. Interning a again did not use one up.
  EXPECT_EQ(in.next(), 2u);
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in.get(b), 1u);
  EXPECT_EQ(in.resolve(1), b);
  // Ids not yet handed out resolve to nothing, in the shared range as well as in the local one.
  EXPECT_EQ(in.resolve(2), std::nullopt);
  EXPECT_EQ(in.resolve(KeywordInterner::kLocalBase), std::nullopt);
}

TEST(KeywordInternerTest, LocalIdsStartAtTwoToThe56) {
  KeywordInterner in;
  const Keyword known("db", "ident");
  const Keyword fresh("secret", "x");
  in.intern(known);
  // A lookup does not assign an id, so the first local id is still free below.
  EXPECT_EQ(in.get(fresh), std::nullopt);
  EXPECT_EQ(in.intern_local(known), 0u);  // a shared keyword keeps its shared id
  EXPECT_EQ(in.intern_local(fresh), 0x100000000000000ull);
  EXPECT_EQ(in.intern_local(fresh), 0x100000000000000ull);
  EXPECT_EQ(in.intern_local(Keyword("secret", "y")), 0x100000000000001ull);
  EXPECT_EQ(in.get(fresh), 0x100000000000000ull);
  EXPECT_EQ(in.resolve(0x100000000000001ull), Keyword("secret", "y"));
  EXPECT_EQ(in.resolve(0x100000000000002ull), std::nullopt);
  EXPECT_EQ(in.next(), 1u);  // local interning never touches the shared ids
}

TEST(KeywordInternerTest, CopiesShareTheLocalTableButNotTheSharedMaps) {
  KeywordInterner original;
  original.intern(Keyword("a", "b"));
  KeywordInterner copy = original;

  copy.intern(Keyword("only", "copy"));
  EXPECT_EQ(original.get(Keyword("only", "copy")), std::nullopt);
  EXPECT_EQ(original.next(), 1u);

  const std::uint64_t id = copy.intern_local(Keyword("seen", "by-both"));
  EXPECT_EQ(original.get(Keyword("seen", "by-both")), id);
  // The copy already took the first local id from the common table, so the original gets the
  // second.
  EXPECT_EQ(original.intern_local(Keyword("second", "local")), KeywordInterner::kLocalBase + 1);
  EXPECT_EQ(copy.resolve(KeywordInterner::kLocalBase + 1), Keyword("second", "local"));

  EXPECT_EQ(KeywordInterner().get(Keyword("seen", "by-both")), std::nullopt);  // fresh table
}

TEST(KeywordInternerTest, ConcurrentLocalInterningAgreesOnIds) {
  // Local interning works on a const interner, so threads can share one without a copy.
  const KeywordInterner in;
  constexpr int kThreads = 4;
  constexpr int kKeywords = 200;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeywords; ++i) {
        // With 200 keywords, thread 1 starts at 199 while thread 0 starts at 0, so both new and
        // already interned keywords meet under contention.
        const int k = t % 2 ? kKeywords - 1 - i : i;  // two threads walk backwards
        seen[t].push_back(in.intern_local(Keyword("k", std::to_string(k))));
      }
      // Puts the ids back in keyword order, so that seen[t][i] belongs to keyword i for every
      // thread.
      if (t % 2) std::reverse(seen[t].begin(), seen[t].end());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<bool> used(kKeywords, false);
  for (int i = 0; i < kKeywords; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]);
    const std::uint64_t n = seen[0][i] - KeywordInterner::kLocalBase;
    // 200 different ids that all lie below 200 leave no gaps. The check also guards the index into
    // used.
    ASSERT_LT(n, static_cast<std::uint64_t>(kKeywords));
    EXPECT_FALSE(used[n]) << "id handed out twice";
    used[n] = true;
    EXPECT_EQ(in.resolve(seen[0][i]), Keyword("k", std::to_string(i)));
  }
}

TEST(IdentsTest, RenamedEntityKeepsItsOldIdent) {
  Idents idents;
  idents.insert(Keyword("person", "name"), EntityId(10));
  idents.insert(Keyword("person", "full-name"), EntityId(10));
  // The later insert decides which ident the entity shows, while both keywords still lead to
  // entity 10.
  EXPECT_EQ(*idents.ident(EntityId(10)), Keyword("person", "full-name"));
  EXPECT_EQ(idents.entid(Keyword("person", "name")), EntityId(10));
  EXPECT_EQ(idents.entid(Keyword("person", "full-name")), EntityId(10));
  EXPECT_EQ(idents.entid(Keyword("person", "age")), std::nullopt);
  EXPECT_EQ(idents.ident(EntityId(11)), nullptr);
}

}  // namespace
}  // namespace zetrel::core
