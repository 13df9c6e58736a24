// The persistent vector against std::vector under random appends and updates,
// with old versions re-checked, transients and iteration across the tail.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pds/persistent_vector.h"

namespace zetrel::pds {
namespace {

// Compares PersistentVector with std::vector after random appends and sets, after a transient
// batch and at sizes around multiples of 32. same is the yardstick for all of it: it checks the
// size, then each element by index, then a copy made through the iterators, because indexing and
// iteration can fail separately. Old versions are kept with their models and compared once the
// updates are over.
template <class T>
bool same(const PersistentVector<T>& v, const std::vector<T>& expected) {
  if (v.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (v[i] != expected[i]) return false;
  return std::vector<T>(v.begin(), v.end()) == expected;
}

TEST(PersistentVector, RandomAppendsAndSetsMatchStdVectorInEveryVersion) {
  std::mt19937_64 rng(9);
  PersistentVector<std::string> v;
  std::vector<std::string> model;
  std::vector<std::pair<PersistentVector<std::string>, std::vector<std::string>>> versions;
  // Past 32 * 32 * 32 elements the trie grows a third inner level.
  for (int step = 0; step < 40000; ++step) {
    if (!model.empty() && rng() % 5 == 0) {
      const std::size_t i = rng() % model.size();
      std::string s = "set" + std::to_string(step);
      v = v.set(i, s);
      model[i] = s;
    } else {
      std::string s = "push" + std::to_string(step);
      v = v.push_back(s);
      model.push_back(s);
    }
    // Each kept version copies the whole model, so only the first 70 steps, where the vector is
    // small, are all kept.
    if (step % 1777 == 0 || step < 70) versions.emplace_back(v, model);
  }
  EXPECT_TRUE(same(v, model));
  for (const auto& [old, expected] : versions) ASSERT_TRUE(same(old, expected)) << expected.size();
}

TEST(PersistentVector, TransientBatchMatchesAndSourceUnchanged) {
  PersistentVector<int> base;
  for (int i = 0; i < 100; ++i) base = base.push_back(i);
  auto t = base.transient();
  std::vector<int> model;
  for (int i = 0; i < 100; ++i) model.push_back(i);
  for (int i = 100; i < 5000; ++i) {
    t.push_back(i);
    model.push_back(i);
  }
  // Index 3 lies in the part taken over from base and 4900 in the part appended here, so the first
  // set would show up in base if a shared node were written.
  t.set(3, -3);
  model[3] = -3;
  t.set(4900, -4900);
  model[4900] = -4900;
  const PersistentVector<int> done = std::move(t).persistent();
  EXPECT_TRUE(same(done, model));
  std::vector<int> first(100);
  for (int i = 0; i < 100; ++i) first[i] = i;
  EXPECT_TRUE(same(base, first));
}

TEST(PersistentVector, EmptyAndBoundarySizesIterate) {
  // 1056 is 32 * 32 plus one further block of 32, and 1057 goes one element beyond it.
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1024u, 1056u, 1057u}) {
    PersistentVector<std::size_t> v;
    std::vector<std::size_t> model;
    for (std::size_t i = 0; i < n; ++i) {
      v = v.push_back(i * 7);
      model.push_back(i * 7);
    }
    EXPECT_TRUE(same(v, model)) << n;
    EXPECT_EQ(v.empty(), n == 0);
    if (n) EXPECT_EQ(v.back(), (n - 1) * 7);
  }
}

}  // namespace
}  // namespace zetrel::pds
