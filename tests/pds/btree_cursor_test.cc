// BTreeCursor::advance against a seek from the root: from cursors anywhere
// in trees of several depths, built in bulk or by random changes (whose
// separators need not be keys still present), to targets behind, at and
// ahead of them.

#include <gtest/gtest.h>

#include <compare>
#include <random>
#include <set>
#include <vector>

#include "pds/persistent_sorted_map.h"

namespace zetrel::pds {
namespace {

template <class S>
void check_advance(const S& s, const std::set<int>& model, std::mt19937_64& rng, int span) {
  ASSERT_TRUE(s.check_invariants());
  for (int round = 0; round < 3000; ++round) {
    const int start = static_cast<int>(rng() % static_cast<std::uint64_t>(span)) - 5;
    const int target = start + static_cast<int>(rng() % 400) - 20;
    const bool strict = rng() % 2 == 0;
    auto pred = [&](int x) { return strict ? x > target : x >= target; };
    auto c = s.lower_bound(start);
    const auto before = c;
    const bool ahead = c != s.end() && !pred(*c);
    ASSERT_EQ(c.advance(pred), ahead) << start << " " << target;
    if (!ahead) {
      ASSERT_TRUE(c == before);
      continue;
    }
    const auto expected = s.find_first(pred);
    ASSERT_TRUE(c == expected) << start << " -> " << target;
    const auto m = strict ? model.upper_bound(target) : model.lower_bound(target);
    if (m == model.end()) {
      ASSERT_TRUE(c == s.end());
      continue;
    }
    ASSERT_EQ(*c, *m);
    // The path the cursor was left with walks on in order.
    if (round % 50 == 0) {
      std::vector<int> walked(c, s.end());
      ASSERT_EQ(walked, std::vector<int>(m, model.end()));
    }
  }
}

TEST(BTreeCursorAdvance, EqualsSeekFromTheRoot) {
  std::mt19937_64 rng(23);
  {
    // Narrow nodes: deep trees from few keys; random changes leave
    // separators that are no longer keys.
    using Set8 = PersistentSortedSet<int, std::compare_three_way, 8>;
    Set8 s;
    std::set<int> model;
    for (int step = 0; step < 8000; ++step) {
      const int k = static_cast<int>(rng() % 3000);
      if (rng() % 3 == 0) {
        s = s.erase(k);
        model.erase(k);
      } else {
        s = s.insert(k);
        model.insert(k);
      }
    }
    check_advance(s, model, rng, 3000);
    check_advance(Set8::from_sorted(std::vector<int>(model.begin(), model.end())), model, rng, 3000);
  }
  {
    using Set64 = PersistentSortedSet<int, std::compare_three_way, 64>;
    std::vector<int> keys;
    for (int i = 0; i < 300'000; i += 3) keys.push_back(i);
    const std::set<int> model(keys.begin(), keys.end());
    check_advance(Set64::from_sorted(keys), model, rng, 300'000);
    // One leaf, no inner node.
    const std::vector<int> few = {1, 4, 9, 16};
    check_advance(Set64::from_sorted(few), std::set<int>(few.begin(), few.end()), rng, 30);
  }
}

}  // namespace
}  // namespace zetrel::pds
