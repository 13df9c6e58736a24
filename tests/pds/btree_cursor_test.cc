// BTreeCursor::advance against a seek from the root: from cursors anywhere
// in trees of several depths, built in bulk or by random changes (whose
// separators need not be keys still present), to targets behind, at and
// ahead of them. The same for the steps of a seek made ahead (Path, the
// leaf search in steps, at()), along one path over ascending targets.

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

// Seeks of ascending targets made in steps along one path, each equal to a
// seek from the root: the path moved on from the last one, the leaf search
// begun by request_probes and request_stretch and finished by first_true.
template <class S>
void check_path_seeks(const S& s, std::mt19937_64& rng, int span) {
  using Cursor = typename S::const_iterator;
  using Tree = typename S::Tree;
  for (int round = 0; round < 300; ++round) {
    int target = static_cast<int>(rng() % static_cast<std::uint64_t>(span)) - 5;
    // From the first entry or from a cursor below the first target.
    const auto start = rng() % 2 ? s.begin() : s.lower_bound(target - static_cast<int>(rng() % 200) - 1);
    const bool below = start != s.end() && *start < target;
    if (!below && start != s.begin()) continue;
    typename Cursor::Path path(start);
    if (path.empty()) {  // one leaf: no path to move
      ASSERT_TRUE(s.size() <= 64);
      continue;
    }
    for (int k = 0; k < 20; ++k, target += static_cast<int>(rng() % 60)) {
      const bool strict = rng() % 2 == 0;
      auto pred = [&](int x) { return strict ? x > target : x >= target; };
      // The first target may lie at the first entry itself, which only a
      // path from the first leaf allows.
      typename Cursor::LeafSearch search{path.advance(pred)};
      ASSERT_NE(search.leaf, nullptr);
      Cursor::request_entries(search.leaf);
      Cursor::request_probes(search);
      Cursor::request_stretch(search, pred);
      const std::size_t pos = Tree::first_true(
          search.lo, search.hi, [&](std::size_t i) { return pred(Tree::key_of(search.leaf->items[i])); });
      const Cursor found = Cursor::at(path, search.leaf, pos);
      const Cursor expected = s.find_first(pred);
      ASSERT_TRUE(found == expected) << target;
      if (found != s.end()) ASSERT_EQ(*found, *expected);
      // The cursor's path walks on in order.
      if (k % 7 == 0) ASSERT_EQ(std::vector<int>(found, s.end()), std::vector<int>(expected, s.end()));
    }
  }
}

TEST(BTreeCursorPath, SeeksAlongOnePathEqualSeeksFromTheRoot) {
  std::mt19937_64 rng(29);
  using Set8 = PersistentSortedSet<int, std::compare_three_way, 8>;
  Set8 s;
  for (int step = 0; step < 8000; ++step) {
    const int k = static_cast<int>(rng() % 3000);
    s = rng() % 3 == 0 ? s.erase(k) : s.insert(k);
  }
  check_path_seeks(s, rng, 3000);
  using Set64 = PersistentSortedSet<int, std::compare_three_way, 64>;
  std::vector<int> keys;
  for (int i = 0; i < 300'000; i += 3) keys.push_back(i);
  check_path_seeks(Set64::from_sorted(keys), rng, 300'000);
  // A root over two leaves (narrow trees above have leaves searched by
  // halving alone).
  check_path_seeks(Set64::from_sorted(std::vector<int>(keys.begin(), keys.begin() + 100)), rng, 300);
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
