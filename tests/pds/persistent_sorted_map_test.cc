// The persistent sorted set and map against std::set / std::map under random
// operations, with every old version kept and re-checked, plus transients,
// bulk loading and structural sharing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pds/persistent_sorted_map.h"

namespace zetrel::pds {
namespace {

// A narrow node width makes splits, merges and deep trees common with few keys.
using Set8 = PersistentSortedSet<int, std::compare_three_way, 8>;
using Map8 = PersistentSortedMap<int, std::string, std::compare_three_way, 8>;

// Runs the persistent set and map side by side with std::set and std::map and compares contents
// after random inserts and erases. Since an update yields a new version, older ones are stored
// next to a copy of the model and checked again at the end, after later updates. Fixed seeds make
// a failure repeatable. keys_of flattens a set or map to its keys in iteration order, so comparing
// two results also checks the order.
template <class S>
std::vector<int> keys_of(const S& s) {
  std::vector<int> out;
  for (const auto& e : s) {
    if constexpr (requires { e.first; }) out.push_back(e.first); else out.push_back(e);
  }
  return out;
}

std::vector<int> keys_of(const std::set<int>& s) { return {s.begin(), s.end()}; }

TEST(PersistentSortedSet, RandomOperationsMatchStdSetAndOldVersionsStay) {
  std::mt19937_64 rng(7);
  Set8 current;
  std::set<int> model;
  std::vector<std::pair<Set8, std::set<int>>> versions;
  for (int step = 0; step < 6000; ++step) {
    const int k = static_cast<int>(rng() % 700);
    if (rng() % 3 == 0) {
      current = current.erase(k);
      model.erase(k);
    } else {
      current = current.insert(k);
      model.insert(k);
    }
    if (step % 97 == 0) versions.emplace_back(current, model);
    ASSERT_EQ(current.size(), model.size());
    ASSERT_EQ(current.contains(k), model.contains(k));
  }
  ASSERT_TRUE(current.check_invariants());
  EXPECT_EQ(keys_of(current), keys_of(model));
  for (const auto& [set, expected] : versions) {
    ASSERT_TRUE(set.check_invariants());
    EXPECT_EQ(keys_of(set), keys_of(expected));
  }
}

TEST(PersistentSortedSet, BoundsAndPredicateSeekMatchStdSet) {
  std::mt19937_64 rng(11);
  std::set<int> model;
  for (int i = 0; i < 900; ++i) model.insert(static_cast<int>(rng() % 5000) * 2);  // even keys only
  const Set8 s = Set8::from_sorted(keys_of(model));
  ASSERT_TRUE(s.check_invariants());
  // The step of 7 makes the probes alternate between odd and even. An odd probe is absent by
  // construction, so both bounds agree; an even one may be present, and only then do they differ.
  for (int probe = -3; probe < 10003; probe += 7) {
    const auto lb = s.lower_bound(probe);
    const auto ub = s.upper_bound(probe);
    const auto mlb = model.lower_bound(probe);
    const auto mub = model.upper_bound(probe);
    ASSERT_EQ(lb == s.end(), mlb == model.end()) << probe;
    if (mlb != model.end()) ASSERT_EQ(*lb, *mlb);
    ASSERT_EQ(ub == s.end(), mub == model.end()) << probe;
    if (mub != model.end()) ASSERT_EQ(*ub, *mub);
    // find_first needs a predicate that is false up to some point of the order and true after it.
    // x > probe is one, and it has to land where upper_bound does.
    const auto first_big = s.find_first([&](int x) { return x > probe; });
    ASSERT_TRUE(first_big == ub);
  }
  // Walking from a seek reaches the end exactly once, in order.
  std::vector<int> tail(s.lower_bound(5000), s.end());
  EXPECT_EQ(tail, std::vector<int>(model.lower_bound(5000), model.end()));
}

TEST(PersistentSortedSet, TransientBatchEqualsOneByOneAndLeavesSourceAlone) {
  std::mt19937_64 rng(3);
  std::set<int> model;
  for (int i = 0; i < 400; ++i) model.insert(static_cast<int>(rng() % 2000));
  const Set8 base = Set8::from_sorted(keys_of(model));
  const std::vector<int> before = keys_of(base);

  auto t = base.transient();
  std::set<int> after = model;
  for (int i = 0; i < 3000; ++i) {
    const int k = static_cast<int>(rng() % 2000);
    if (rng() % 2) {
      EXPECT_EQ(t.insert(k), after.insert(k).second);
    } else {
      EXPECT_EQ(t.erase(k), after.erase(k) == 1);
    }
  }
  const Set8 done = std::move(t).persistent();
  EXPECT_TRUE(done.check_invariants());
  EXPECT_EQ(keys_of(done), keys_of(after));
  // The transient began from base, so none of its 3000 edits may reach the nodes base still holds.
  EXPECT_EQ(keys_of(base), before);
  EXPECT_TRUE(base.check_invariants());
}

TEST(PersistentSortedSet, TransientKeepsWorkingAfterPersistentSnapshots) {
  Set8 base;
  TransientSortedSet<int, std::compare_three_way, 8> t(base);
  std::vector<Set8> snaps;
  for (int i = 0; i < 300; ++i) {
    // 3 and 301 have no common factor, so i * 3 % 301 gives 300 different keys and every insert
    // grows the set. The snapshot at i = 50 * j therefore holds 50 * j + 1 keys, for example 101
    // at j = 2, and later inserts must not change it.
    t.insert(i * 3 % 301);
    if (i % 50 == 0) snaps.push_back(t.persistent());
  }
  for (std::size_t j = 0; j < snaps.size(); ++j) {
    EXPECT_EQ(snaps[j].size(), j * 50 + 1);
    EXPECT_TRUE(snaps[j].check_invariants());
  }
  EXPECT_EQ(t.size(), 300u);
}

TEST(PersistentSortedSet, BulkLoadFillsNodesForEverySize) {
  // Most sizes sit at or next to powers of the node width 8, where one more key can need another
  // node or level: 64 is 8 * 8, 513 is 8 * 8 * 8 + 1.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 513u, 4097u}) {
    std::vector<int> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<int>(i * 5);
    const Set8 s = Set8::from_sorted(keys);
    ASSERT_TRUE(s.check_invariants()) << n;
    ASSERT_EQ(keys_of(s), keys) << n;
    // Loaded trees take ordinary updates afterwards.
    const Set8 more = s.insert(-1).erase(0);
    ASSERT_TRUE(more.check_invariants()) << n;
    // For n > 0 the new -1 makes up for the erased 0; for n = 0 there is no 0 to erase and only -1
    // remains.
    EXPECT_EQ(more.size(), n == 0 ? 1 : n);
  }
}

TEST(PersistentSortedSet, UpdatesShareUntouchedStructure) {
  std::vector<int> keys(5000);
  for (int i = 0; i < 5000; ++i) keys[i] = i;
  const Set8 s = Set8::from_sorted(keys);
  // Erasing an absent key returns the very same tree.
  EXPECT_TRUE(s.erase(-5).same_root(s));
  // 2500 is already present, so only 99999 adds to the size.
  const Set8 t = s.insert(2500).insert(99999);
  EXPECT_FALSE(t.same_root(s));
  EXPECT_EQ(s.size(), 5000u);
  EXPECT_EQ(t.size(), 5001u);
}

// A key whose tag is not part of its order: an insert that replaces an
// equal key is visible in the tag.
struct Tagged {
  int k;
  int tag;
  bool operator==(const Tagged&) const = default;
};
struct ByK {
  int operator()(const Tagged& x, const Tagged& y) const { return (x.k > y.k) - (x.k < y.k); }
};
using TaggedSet = PersistentSortedSet<Tagged, ByK, 8>;

std::vector<Tagged> entries_of(const TaggedSet& s) { return {s.begin(), s.end()}; }

// Sorted batches go in as one-by-one inserts would: same entries (replaced
// tags included), same answers, well-formed trees; the base, whose nodes the
// batch shares, and a snapshot taken of the transient in between, stay as
// they were. Batches are small or large, scattered, clustered or past the
// end, over bases that are empty, bulk loaded or grown by random changes.
TEST(PersistentSortedSet, SortedBatchInsertEqualsOneByOne) {
  std::mt19937_64 rng(19);
  const auto below = [&](std::uint64_t n) { return static_cast<int>(rng() % n); };
  int tag = 0;
  for (int round = 0; round < 300; ++round) {
    TaggedSet base;
    switch (round % 3) {
      case 0: break;
      case 1: {
        std::vector<Tagged> keys;
        for (int k = 0, n = below(3000); k < n; ++k) keys.push_back({k * 3, ++tag});
        base = TaggedSet::from_sorted(keys);
        break;
      }
      default:
        for (int i = 0, n = below(2500); i < n; ++i) {
          const int k = below(6000);
          base = below(4) == 0 ? base.erase({k, 0}) : base.insert({k, ++tag});
        }
    }
    const std::vector<Tagged> base_before = entries_of(base);
    auto batched = base.transient();
    auto single = base.transient();
    TaggedSet snapshot;
    for (int batch = 0; batch < 4; ++batch) {
      std::set<int> ks;
      const int n = below(4) == 0 ? below(600) : below(12);
      const int from = below(3) == 0 ? 6000 + batch * 700 : below(6000);  // past every key, or anywhere
      const int spread = below(2) ? 6000 : n + 1;                          // scattered or one cluster
      for (int i = 0; i < n; ++i) ks.insert(from + below(spread));
      std::vector<Tagged> keys;
      for (int k : ks) keys.push_back({k, ++tag});
      std::set<int> old;
      for (const Tagged& x : single) old.insert(x.k);
      std::vector<char> expected;
      for (const Tagged& k : keys) expected.push_back(single.insert(k) ? 0 : 1);
      std::vector<TransientSortedSet<Tagged, ByK, 8>::Landing> landings(keys.size());
      const std::size_t added = batched.insert_sorted(keys, landings.data());
      ASSERT_EQ(added, static_cast<std::size_t>(std::count(expected.begin(), expected.end(), 0))) << round;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& at = landings[i];
        ASSERT_EQ(at.present, expected[i] == 1) << round << " " << i;
        if (at.present) continue;
        // The neighbours it reports are the old keys just below and above it.
        const auto above = old.upper_bound(keys[i].k);
        if (at.has_before) ASSERT_TRUE(above != old.begin() && at.before.k == *std::prev(above)) << round << " " << i;
        if (at.has_after) ASSERT_TRUE(above != old.end() && at.after.k == *above) << round << " " << i;
        // Only a leaf's edge hides a neighbour.
        if (!at.has_before && !at.has_after) ASSERT_TRUE(old.empty()) << round << " " << i;
      }
      ASSERT_EQ(batched.size(), single.size()) << round;
      ASSERT_TRUE(batched.check_invariants()) << round << " batch " << batch;
      ASSERT_EQ(entries_of(batched.persistent()), entries_of(single.persistent())) << round;
      if (batch == 1) snapshot = batched.persistent();
    }
    const std::vector<Tagged> snapshot_before = entries_of(snapshot);
    // The batched tree takes ordinary changes afterwards.
    for (int i = 0; i < 200; ++i) {
      const int k = below(8000);
      ASSERT_EQ(batched.erase({k, 0}), single.erase({k, 0}));
    }
    ASSERT_TRUE(batched.check_invariants()) << round;
    ASSERT_EQ(entries_of(batched.persistent()), entries_of(single.persistent())) << round;
    ASSERT_TRUE(base.check_invariants() && snapshot.check_invariants()) << round;
    ASSERT_EQ(entries_of(base), base_before) << round;
    ASSERT_EQ(entries_of(snapshot), snapshot_before) << round;
  }
}

// Nodes written by batches from shared ones borrow the children they keep
// (btree.h, "Lent children"). Versions derived from one another, from the
// same version twice, and with later changes through the same transient
// stay what they were however they are dropped, on whichever thread.
TEST(PersistentSortedSet, VersionsThatBorrowChildrenOutliveOneAnother) {
  std::mt19937_64 rng(29);
  const auto below = [&](std::uint64_t n) { return static_cast<int>(rng() % n); };
  std::vector<int> bulk;
  for (int k = 0; k < 6000; k += 3) bulk.push_back(k);
  std::vector<Set8> versions = {Set8::from_sorted(bulk)};
  std::vector<std::set<int>> models = {std::set<int>(bulk.begin(), bulk.end())};
  for (int round = 0; round < 60; ++round) {
    // Mostly the latest version, sometimes an older one: a node then lends to two.
    const std::size_t from = below(4) == 0 ? below(versions.size()) : versions.size() - 1;
    std::set<int> model = models[from];
    auto t = versions[from].transient();
    for (int batch = 0, batches = 1 + below(2); batch < batches; ++batch) {
      std::set<int> ks;
      for (int i = 0, n = 1 + below(80); i < n; ++i) ks.insert(below(7000));
      const std::vector<int> keys(ks.begin(), ks.end());
      t.insert_sorted(keys);
      model.insert(keys.begin(), keys.end());
      for (int i = 0, n = below(3) == 0 ? below(40) : 0; i < n; ++i) {
        const int k = below(7000);
        ASSERT_EQ(t.erase(k), model.erase(k) == 1) << round;
      }
    }
    versions.push_back(t.persistent());
    models.push_back(std::move(model));
    ASSERT_TRUE(versions.back().check_invariants()) << round;
    ASSERT_EQ(keys_of(versions.back()), std::vector<int>(models.back().begin(), models.back().end())) << round;
  }
  // Drop all but a few, in random order, half of them on another thread at
  // the same time; the kept ones are checked against their models after.
  std::vector<std::size_t> order(versions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const std::size_t kept = 5, half = (order.size() - kept) / 2;
  std::thread other([&] {
    for (std::size_t i = 0; i < half; ++i) versions[order[i]] = Set8();
  });
  for (std::size_t i = half; i < order.size() - kept; ++i) versions[order[i]] = Set8();
  other.join();
  for (std::size_t i = order.size() - kept; i < order.size(); ++i) {
    const std::size_t v = order[i];
    ASSERT_TRUE(versions[v].check_invariants()) << v;
    ASSERT_EQ(keys_of(versions[v]), std::vector<int>(models[v].begin(), models[v].end())) << v;
  }
}

// Freed nodes wait in a per-thread store for the next allocations of the
// thread, up to a bound; a tree built on one thread and dropped on another
// leaves its nodes with the second. (Under AddressSanitizer nothing is kept.)
TEST(PersistentSortedSet, FreedNodesStayBoundedPerThread) {
  using Cache = detail::NodeCache<sizeof(Set8::Tree::Leaf)>;
  const std::size_t bound = detail::kCacheNodes ? Cache::kKept : 0;
  std::vector<int> keys(Cache::kKept * 8 * 3);  // three times as many leaves as may be kept
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i);
  std::size_t held_after_drop = 0, held_after_reuse = 0;
  const std::size_t held_here = Cache::held();
  Set8 built;
  std::thread([&] { built = Set8::from_sorted(keys); }).join();
  std::thread([&] {
    built = Set8();  // every leaf is freed on this thread
    held_after_drop = Cache::held();
    Set8 again = Set8::from_sorted(std::vector<int>(keys.begin(), keys.begin() + 8 * 100));
    held_after_reuse = Cache::held();
    EXPECT_EQ(std::vector<int>(again.begin(), again.end()), std::vector<int>(keys.begin(), keys.begin() + 800));
  }).join();
  EXPECT_EQ(held_after_drop, bound);
  EXPECT_EQ(held_after_reuse, bound - std::min<std::size_t>(bound, 100));
  EXPECT_EQ(Cache::held(), held_here);  // this thread freed nothing
}

TEST(PersistentSortedMap, RandomOperationsWithOwnedValuesMatchStdMap) {
  std::mt19937_64 rng(5);
  Map8 current;
  std::map<int, std::string> model;
  std::vector<std::pair<Map8, std::map<int, std::string>>> versions;
  for (int step = 0; step < 5000; ++step) {
    const int k = static_cast<int>(rng() % 500);
    if (rng() % 4 == 0) {
      current = current.erase(k);
      model.erase(k);
    } else {
      std::string v(static_cast<std::size_t>(rng() % 40), static_cast<char>('a' + step % 26));
      current = current.insert_or_assign(k, v);
      model[k] = v;
    }
    if (step % 101 == 0) versions.emplace_back(current, model);
  }
  auto same = [](const Map8& m, const std::map<int, std::string>& expected) {
    if (m.size() != expected.size() || !m.check_invariants()) return false;
    auto it = expected.begin();
    for (const auto& [k, v] : m) {
      if (k != it->first || v != it->second) return false;
      const std::string* found = m.find(k);
      if (!found || *found != v) return false;
      ++it;
    }
    return true;
  };
  EXPECT_TRUE(same(current, model));
  for (const auto& [m, expected] : versions) EXPECT_TRUE(same(m, expected));
  EXPECT_EQ(current.find(-1), nullptr);

  // Values changed in place through a transient, present keys or absent
  // ones followed by an insert or erase, leave every version alone.
  auto t = current.transient();
  std::map<int, std::string> updated = model;
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(rng() % 600);
    std::string* v = t.find_for_update(k);
    ASSERT_EQ(v != nullptr, updated.count(k) == 1) << step;
    if (v) {
      v->push_back('!');
      updated[k] = *v;
    } else if (step % 2) {
      t.insert_or_assign(k, "new");
      updated[k] = "new";
    }
    if (step % 7 == 0) {
      t.erase(k);
      updated.erase(k);
    }
  }
  EXPECT_TRUE(same(std::move(t).persistent(), updated));
  EXPECT_TRUE(same(current, model));
  for (const auto& [m, expected] : versions) EXPECT_TRUE(same(m, expected));
}

TEST(PersistentSortedMap, StatefulComparatorOrdersDescending) {
  struct ByDirection {
    int sign = 1;
    int operator()(int a, int b) const { return sign * ((a > b) - (a < b)); }
  };
  using Desc = PersistentSortedMap<int, int, ByDirection, 8>;
  // The comparator object has to travel from the map into the transient and back. If a default one
  // replaced it, sign would be 1 and the order would start at 0 instead of 99.
  auto t = Desc(ByDirection{-1}).transient();
  for (int i = 0; i < 100; ++i) t.insert_or_assign(i, i * i);
  const Desc d = t.persistent();
  std::vector<int> order;
  for (const auto& e : d) order.push_back(e.first);
  ASSERT_EQ(order.size(), 100u);
  EXPECT_EQ(order.front(), 99);
  EXPECT_EQ(order.back(), 0);
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
  EXPECT_EQ(*d.find(7), 49);
}

// Leaves may store a compact stand-in for each key (here a 2-byte index into
// a table, standing for a pointer to the table's entry) that converts to the
// key, so that every key the tree compares is a temporary made from an
// entry. Searches, changes, sorted batches and bulk loads must behave as
// they do with the keys themselves.
const int* const kTable = [] {
  static int table[4000];
  for (int i = 0; i < 4000; ++i) table[i] = i * 2;
  return table;
}();
struct Compact {
  std::uint16_t index = 0;
  Compact() = default;
  Compact(const int* p) : index(static_cast<std::uint16_t>(p - kTable)) {}  // NOLINT
  operator const int*() const { return kTable + index; }                    // NOLINT
};
struct ByPointee {
  int operator()(const int* x, const int* y) const { return (*x > *y) - (*x < *y); }
};
using CompactSet = PersistentSortedSet<const int*, ByPointee, 8, Compact>;

TEST(PersistentSortedSet, CompactEntriesBehaveAsTheirKeys) {
  std::mt19937_64 rng(23);
  const auto key = [&](int i) { return kTable + i; };
  std::vector<Compact> bulk;
  for (int i = 0; i < 4000; i += 3) bulk.push_back(key(i));
  CompactSet base = CompactSet::from_sorted(bulk);
  std::set<int> model;
  for (int i = 0; i < 4000; i += 3) model.insert(i * 2);
  for (int round = 0; round < 40; ++round) {
    auto t = base.transient();
    std::set<int> picks;
    for (int i = 0, n = static_cast<int>(rng() % 300); i < n; ++i) picks.insert(static_cast<int>(rng() % 4000));
    std::vector<Compact> batch;
    for (int i : picks) batch.push_back(key(i));
    std::size_t fresh = 0;
    for (int i : picks) fresh += model.insert(i * 2).second ? 1 : 0;
    ASSERT_EQ(t.insert_sorted(batch), fresh);
    for (int i = 0; i < 50; ++i) {
      const int k = static_cast<int>(rng() % 4000);
      ASSERT_EQ(t.erase(key(k)), model.erase(k * 2) == 1);
    }
    base = t.persistent();
    ASSERT_TRUE(base.check_invariants());
    ASSERT_EQ(base.size(), model.size());
    std::vector<int> got;
    for (const Compact& c : base) got.push_back(*static_cast<const int*>(c));
    ASSERT_EQ(got, std::vector<int>(model.begin(), model.end()));
    for (int i = 0; i < 20; ++i) {
      const int k = static_cast<int>(rng() % 4000);
      const auto it = base.lower_bound(key(k));
      const auto want = model.lower_bound(k * 2);
      ASSERT_EQ(it == base.end(), want == model.end());
      if (want != model.end()) ASSERT_EQ(*static_cast<const int*>(*it), *want);
      ASSERT_EQ(base.contains(key(k)), model.contains(k * 2));
    }
  }
}

}  // namespace
}  // namespace zetrel::pds
