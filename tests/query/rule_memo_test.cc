// The tuple sets and the memo table of rule evaluation against ordered
// containers of the standard library: random tuples whose values collide in
// every way Value's equality cares about (a Long and a Ref of the same
// number, 0.0 and -0.0, equal texts in different buffers), through the sizes
// where a set starts its table and grows it.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/exec.h"

namespace zetrel::query {
namespace {

using core::Value;

Value random_value(std::mt19937_64& rng) {
  const std::int64_t n = static_cast<std::int64_t>(rng() % 6);
  switch (rng() % 6) {
    case 0: return Value::long_(n);
    case 1: return Value::ref(core::EntityId(static_cast<std::uint64_t>(n)));
    case 2: return Value::double_(n == 0 ? (rng() % 2 ? 0.0 : -0.0) : static_cast<double>(n));
    case 3: return Value::str("t" + std::to_string(n));  // a new buffer each time
    case 4: return Value::keyword(static_cast<std::uint64_t>(n));
    default: return Value::boolean(n % 2 == 0);
  }
}

TEST(TupleSet, AgreesWithAnOrderedSetAndKeepsInsertionOrder) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::size_t arity = round % 4;  // 0 to 3
    TupleSet set;
    std::set<std::vector<Value>> reference;
    std::vector<std::vector<Value>> order;
    for (int i = 0, n = static_cast<int>(rng() % 700); i < n; ++i) {
      std::vector<Value> t;
      for (std::size_t j = 0; j < arity; ++j) t.push_back(random_value(rng));
      EXPECT_EQ(set.contains(t), reference.contains(t)) << "round " << round;
      const bool added = reference.insert(t).second;
      ASSERT_EQ(set.insert(t), added) << "round " << round;
      if (added) order.push_back(t);
    }
    ASSERT_EQ(set.size(), order.size()) << "round " << round;
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(set[i], order[i])) << "round " << round << " tuple " << i;
    }
  }
}

// A set keeps its first values in itself and moves them out when a tuple
// no longer fits; copies and moves (known rows are reset by assignment)
// carry either form. Strings check that values are kept, not aliased.
TEST(TupleSet, CopiesAndMovesKeepTheTuplesAroundTheInlineLimit) {
  for (std::size_t arity = 1; arity <= 3; ++arity) {
    for (std::size_t n = 0; n <= 4; ++n) {
      TupleSet set;
      std::vector<std::vector<Value>> order;
      for (std::size_t t = 0; t < n; ++t) {
        std::vector<Value> tuple;
        for (std::size_t j = 0; j < arity; ++j) tuple.push_back(Value::str("v" + std::to_string(t * arity + j)));
        ASSERT_TRUE(set.insert(tuple));
        order.push_back(tuple);
      }
      TupleSet copied = set;
      TupleSet moved = std::move(copied);
      TupleSet assigned;
      assigned.insert(std::vector<Value>(arity, Value::long_(-1)));
      assigned = moved;
      for (const TupleSet* s : {&set, &moved, &assigned}) {
        ASSERT_EQ(s->size(), n) << "arity " << arity << " n " << n;
        for (std::size_t t = 0; t < n; ++t) {
          EXPECT_TRUE(std::ranges::equal((*s)[t], order[t])) << "arity " << arity << " n " << n << " tuple " << t;
          EXPECT_TRUE(s->contains(order[t]));
        }
        EXPECT_FALSE(s->contains(std::vector<Value>(arity, Value::long_(-1))));
      }
      // Growing a copy leaves the original as it was.
      const std::vector<Value> extra(arity, Value::str("extra"));
      EXPECT_TRUE(moved.insert(extra));
      EXPECT_FALSE(moved.insert(extra));
      EXPECT_TRUE(std::ranges::equal(moved[n], extra));
      EXPECT_FALSE(set.contains(extra));
      for (std::size_t t = 0; t < n; ++t) EXPECT_TRUE(std::ranges::equal(moved[t], order[t]));
    }
  }
}

// Known rows keep their mask's first word in themselves and the others
// apart; what they hold compares and converts as the words they were given,
// through copies, moves and reassignment to another length.
TEST(MaskWords, KeepTheWordsTheyWereGiven) {
  const std::vector<std::vector<std::uint64_t>> cases = {
      {}, {0}, {0x5}, {0x5, 0}, {0x5, 1ULL << 63}, {~0ULL, 0x3, 0x80}};
  for (const auto& words : cases) {
    MaskWords mask;
    mask = std::vector<std::uint64_t>{1, 2, 3, 4};
    mask = words;
    MaskWords copied = mask;
    MaskWords moved = MaskWords(copied);
    for (const MaskWords* m : {&mask, &copied, &moved}) {
      ASSERT_EQ(m->size(), words.size());
      EXPECT_TRUE(*m == words);
      EXPECT_TRUE(words == *m);
      EXPECT_EQ(static_cast<std::vector<std::uint64_t>>(*m), words);
      for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ((*m)[i], words[i]);
    }
    for (const auto& other : cases) {
      if (other != words) EXPECT_FALSE(mask == other) << words.size() << " " << other.size();
    }
  }
}

TEST(MemoTable, FindsEachKeyOnceAndItsEntryStaysPut) {
  std::mt19937_64 rng(11);
  MemoTable memo;
  const std::uint32_t names[] = {memo.name_id("reach"), memo.name_id("q")};
  EXPECT_EQ(memo.name_id("reach"), names[0]);
  EXPECT_NE(names[0], names[1]);
  using Key = std::pair<std::uint32_t, std::vector<std::optional<Value>>>;
  std::map<Key, std::size_t> reference;
  std::map<std::size_t, const MemoEntry*> entries;
  for (int i = 0; i < 3000; ++i) {
    Key key{names[rng() % 2], {}};
    // Up to four arguments: keys of two or fewer hold theirs in the entry.
    for (std::size_t j = rng() % 5; j > 0; --j) {
      key.second.push_back(rng() % 4 ? std::optional(random_value(rng)) : std::nullopt);
    }
    const std::size_t found = memo.find_or_add(key.first, key.second);
    const auto [it, added] = reference.emplace(key, reference.size());
    ASSERT_EQ(found, it->second) << i;
    if (added) {
      entries[found] = &memo[found];
      memo[found].pass = found;  // marks the entry as this key's
    }
    EXPECT_EQ(&memo[found], entries[found]) << i;
    EXPECT_EQ(memo[found].pass, found) << i;
  }
  for (const auto& [key, index] : reference) {
    EXPECT_EQ(memo.name(index), key.first == names[0] ? "reach" : "q");
    const MemoTable::Args args = memo.args(index);
    ASSERT_EQ(args.size(), key.second.size());
    for (std::size_t j = 0; j < args.size(); ++j) {
      ASSERT_EQ(args[j] != nullptr, key.second[j].has_value()) << index << " " << j;
      if (args[j]) EXPECT_TRUE(*args[j] == *key.second[j]) << index << " " << j;
    }
  }
  memo.clear();
  EXPECT_EQ(memo.size(), 0u);
}

// Growth counts as late only for a key read in the same pass, whichever
// other keys were read or grew.
TEST(MemoTable, TellsWhetherAnEntryGrewAfterItsPassReadIt) {
  MemoTable memo;
  const std::uint32_t r = memo.name_id("r");
  const std::optional<Value> one[] = {Value::long_(1)}, two[] = {Value::long_(2)};
  const std::size_t a = memo.find_or_add(r, one), b = memo.find_or_add(r, two);
  memo.note_growth(a, 1);  // never read
  EXPECT_FALSE(memo.grew_after_read());
  memo.note_read(a, 1);
  memo.note_growth(b, 1);  // another key
  memo.note_growth(a, 2);  // read in an earlier pass
  EXPECT_FALSE(memo.grew_after_read());
  memo.note_read(a, 2);
  memo.note_growth(a, 2);
  EXPECT_TRUE(memo.grew_after_read());
  memo.forget_late_growth();
  EXPECT_FALSE(memo.grew_after_read());
  memo.note_growth(a, 2);
  EXPECT_TRUE(memo.grew_after_read());
  memo.clear();
  EXPECT_FALSE(memo.grew_after_read());
}

}  // namespace
// Records are made per definition; resizing keeps those of the definitions
// that remain, inline or past the first two.
TEST(KnownSlots, KeepTheRecordsOfTheDefinitionsThatRemain) {
  KnownSlots slots;
  EXPECT_EQ(slots.size(), 0u);
  slots.resize(5);
  for (std::size_t d = 0; d < 5; ++d) EXPECT_EQ(slots.get(d), nullptr) << d;
  for (std::size_t d : {0u, 1u, 3u, 4u}) {
    slots[d] = std::make_unique<KnownRows>();
    slots[d]->fuel = 10 + d;
  }
  const KnownRows* kept[] = {slots.get(0), slots.get(1), slots.get(2), slots.get(3)};
  slots.resize(4);
  ASSERT_EQ(slots.size(), 4u);
  for (std::size_t d = 0; d < 4; ++d) EXPECT_EQ(slots.get(d), kept[d]) << d;
  EXPECT_EQ(slots.get(3)->fuel, 13u);
  slots.resize(6);
  EXPECT_EQ(slots.get(3), kept[3]);
  EXPECT_EQ(slots.get(5), nullptr);
  slots.resize(1);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots.get(0), kept[0]);
  slots.resize(2);
  EXPECT_EQ(slots.get(1), nullptr);
}

}  // namespace zetrel::query
