// Row sets against the model they stand for: ordered maps from variable name
// to value, compared pair by pair.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "query/rows.h"

namespace zetrel::query {
namespace {

using core::Value;
using Model = std::map<std::string, Value>;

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
        const auto expected = models[i] <=> models[j];
        const int got = rows.compare(i, rows, j);
        ASSERT_EQ(got < 0, expected < 0) << i << " " << j;
        ASSERT_EQ(got == 0, expected == 0) << i << " " << j;
      }
    }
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

TEST(RowSet, CommonMaskIsTheIntersection) {
  RowSet rows(70);  // two mask words
  EXPECT_EQ(rows.common_mask(), (std::vector<std::uint64_t>{0, 0}));
  const std::size_t a = rows.add_empty();
  rows.bind(a, 1, Value::long_(1));
  rows.bind(a, 65, Value::long_(1));
  rows.bind(a, 3, Value::long_(1));
  const std::size_t b = rows.add_copy(rows, a);
  rows.bind(b, 2, Value::long_(2));
  rows.add_copy(rows, b);
  EXPECT_EQ(rows.common_mask(), (std::vector<std::uint64_t>{0b1010, 0b10}));
}

}  // namespace
}  // namespace zetrel::query
