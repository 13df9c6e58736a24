// Row sets against the model they stand for: ordered maps from variable name
// to value, compared pair by pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/rows.h"

namespace zetrel::query {
namespace {

using core::Value;
using Model = std::map<std::string, Value>;

// Fills row sets with random bindings, builds the same rows as ordered maps, and checks that both
// agree on order, duplicates and contents. A row is bound slot by slot and its model gets the same
// values under the variable names, so the two must be filled in step. normalize() is then compared
// with a std::set of the models, which sorts and removes duplicates by the same rule. The
// generators have fixed seeds, so a failure repeats.
TEST(RowSet, OrderAndDeduplicationFollowNameOrderedMaps) {
  const VarSet names = {"?a", "?b", "?c", "?d"};
  const VarLayout layout(names);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    RowSet rows(layout.width());
    std::vector<Model> models;
    for (int i = 0; i < 40; ++i) {
      const std::size_t at = rows.add_empty();
      Model m;
      for (const std::string& name : names) {
        if (rng() % 3 == 0) continue;  // unbound
        // Few distinct values, so that duplicates and ties are common.
        const Value v = rng() % 2 ? Value::long_(static_cast<std::int64_t>(rng() % 3)) : Value::str(rng() % 2 ? "x" : "y");
        rows.bind(at, *layout.slot(name), v);
        m.emplace(name, v);
      }
      models.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
      for (std::size_t j = 0; j < models.size(); ++j) {
        // Maps compare pair by pair, name before value. So {?a 1} sorts before {?b 0} although 1
        // is greater than 0, because "?a" is less than "?b", and {?a 1} sorts before {?a 1, ?b 0}
        // as its prefix.
        const auto expected = models[i] <=> models[j];
        const int got = rows.compare(i, rows, j);
        ASSERT_EQ(got < 0, expected < 0) << i << " " << j;
        ASSERT_EQ(got == 0, expected == 0) << i << " " << j;
      }
    }
    // Moves and merges rows, so row i no longer matches models[i] afterwards; the pairwise
    // comparison has to come first.
    rows.normalize();
    const std::set<Model> distinct(models.begin(), models.end());
    ASSERT_EQ(rows.size(), distinct.size());
    std::size_t r = 0;
    for (const Model& m : distinct) {
      for (const std::string& name : names) {
        const Value* v = rows.find(r, *layout.slot(name));
        const auto it = m.find(name);
        ASSERT_EQ(v != nullptr, it != m.end());
        if (v) EXPECT_EQ(*v, it->second);
      }
      ++r;
    }
  }
}

// Sets large enough for the keyed sort, up to sets larger than the core's
// caches, with values of each inline kind (and slots whose values the keys
// cannot order alone, leading or after slots the keys order, with ties among
// those), bound in random order or in order by the later slots with the
// first slot bound last.
TEST(RowSet, NormalizesLargeSetsLikeTheModel) {
  using Gen = Value (*)(std::mt19937&);
  const Gen small_long = [](std::mt19937& r) { return Value::long_(static_cast<std::int64_t>(r() % 7) - 3); };
  const Gen wide_ref = [](std::mt19937& r) {
    return Value::ref(core::EntityId((std::uint64_t{r() % 3} << 42) | (r() % 300)));
  };
  const Gen dbl = [](std::mt19937& r) {
    const double ds[] = {-1.5, -0.0, 0.0, 2.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
    return Value::double_(ds[r() % 6]);
  };
  const Gen instant = [](std::mt19937& r) { return Value::instant(static_cast<std::int64_t>(r() % 5) * -1000); };
  const Gen keyword = [](std::mt19937& r) { return Value::keyword(r() % 4); };
  const Gen boolean = [](std::mt19937& r) { return Value::boolean(r() % 2); };
  const Gen long_or_ref = [](std::mt19937& r) {
    return r() % 2 ? Value::long_(static_cast<std::int64_t>(r() % 3)) : Value::ref(core::EntityId(r() % 3));
  };
  const Gen text = [](std::mt19937& r) { return Value::str(r() % 2 ? "x" : "xy"); };
  const struct {
    const char* label;
    Gen gen[3];
    bool later_first;
  } cases[] = {
      {"longs refs doubles", {small_long, wide_ref, dbl}, false},
      {"same, later slots first", {small_long, wide_ref, dbl}, true},
      {"instants keywords booleans", {instant, keyword, boolean}, true},
      {"mixed kinds", {wide_ref, long_or_ref, small_long}, true},
      {"texts", {text, small_long, text}, false},
      {"inline slots before a text", {small_long, keyword, text}, false},
      {"text between inline slots", {boolean, text, small_long}, true},
  };
  const VarSet names = {"?a", "?b", "?c"};
  const VarLayout layout(names);
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The last size is past the one from which sorts read each row once
    // and radix passes carry their keys.
    for (const std::size_t n : {40, 300, 1200, 67000}) {
      std::vector<std::pair<Value, Value>> later;
      for (std::size_t i = 0; i < n; ++i) later.emplace_back(c.gen[1](rng), c.gen[2](rng));
      if (c.later_first) std::sort(later.begin(), later.end());
      RowSet rows(layout.width());
      std::set<Model> distinct;
      for (const auto& [b, c_value] : later) {
        const Value a = c.gen[0](rng);
        const std::size_t at = rows.add_empty();
        rows.bind(at, 0, a);
        rows.bind(at, 1, b);
        rows.bind(at, 2, c_value);
        distinct.insert(Model{{"?a", a}, {"?b", b}, {"?c", c_value}});
      }
      rows.normalize();
      ASSERT_EQ(rows.size(), distinct.size());
      std::size_t r = 0;
      for (const Model& m : distinct) {
        for (Slot s = 0; s < 3; ++s) ASSERT_EQ(rows.value(r, s), m.at(layout.name(s))) << r;
        ++r;
      }
    }
  }
}

TEST(RowSet, CommonMaskIsTheIntersection) {
  RowSet rows(70);  // two mask words
  // With no rows the mask is empty, not full, as an intersection over nothing might suggest.
  EXPECT_EQ(rows.common_mask(), (std::vector<std::uint64_t>{0, 0}));
  const std::size_t a = rows.add_empty();
  rows.bind(a, 1, Value::long_(1));
  rows.bind(a, 65, Value::long_(1));
  rows.bind(a, 3, Value::long_(1));
  const std::size_t b = rows.add_copy(rows, a);
  rows.bind(b, 2, Value::long_(2));
  rows.add_copy(rows, b);
  // Slots 1 and 3 are bits 1 and 3 of the first word, and slot 65 is bit 1 of the second. Slot 2
  // is bound in the two later rows but not in the first, so it drops out.
  EXPECT_EQ(rows.common_mask(), (std::vector<std::uint64_t>{0b1010, 0b10}));
}

}  // namespace
}  // namespace zetrel::query
