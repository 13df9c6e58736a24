// The huge-page pools behind tree nodes: blocks are distinct, aligned and
// writable across chunk boundaries, a freed block is handed out again before
// any new memory, on any thread, and the bytes in use add up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "pds/detail/node_pages.h"

namespace zetrel::pds::detail {
namespace {

// Sizes no tree node has, so that no other pool user shares these pools.
using Pages = NodePages<200>;
using OtherPages = NodePages<1000>;

// Enough blocks to fill more than two chunks.
constexpr std::size_t kMany = 2 * kNodeChunkBytes / Pages::kBlock + 1000;

std::vector<void*> take_stamped(std::size_t n, std::uint32_t tag) {
  std::vector<void*> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = Pages::take();
    const std::uint32_t stamp[2] = {tag, static_cast<std::uint32_t>(i)};
    std::memcpy(static_cast<char*>(out[i]) + Pages::kBlock - sizeof stamp, stamp, sizeof stamp);
  }
  return out;
}

bool stamped(const std::vector<void*>& blocks, std::uint32_t tag) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::uint32_t stamp[2];
    std::memcpy(stamp, static_cast<const char*>(blocks[i]) + Pages::kBlock - sizeof stamp, sizeof stamp);
    if (stamp[0] != tag || stamp[1] != i) return false;
  }
  return true;
}

TEST(NodePages, BlocksAreDistinctAlignedAndReusedFirst) {
  static_assert(Pages::kBlock % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0 && Pages::kBlock >= 200);
  const std::size_t in_use = node_page_bytes_in_use.load();
  const std::vector<void*> blocks = take_stamped(kMany, 7);
  EXPECT_EQ(node_page_bytes_in_use.load() - in_use, kMany * Pages::kBlock);
  // Every block keeps what was written to it: no two overlap.
  EXPECT_TRUE(stamped(blocks, 7));
  for (void* b : blocks) ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
  // Another size draws on chunks of its own.
  void* other = OtherPages::take();
  EXPECT_TRUE(std::none_of(blocks.begin(), blocks.end(), [&](void* b) {
    return other < static_cast<char*>(b) + Pages::kBlock && b < static_cast<char*>(other) + OtherPages::kBlock;
  }));
  OtherPages::give(other);

  for (void* b : blocks) Pages::give(b);
  EXPECT_EQ(node_page_bytes_in_use.load(), in_use);
  const std::vector<void*> again = take_stamped(kMany, 8);
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(blocks.begin(), blocks.end()));
  for (void* b : again) Pages::give(b);
}

TEST(NodePages, ThreadsShareThePoolWithoutHandingABlockOutTwice) {
  constexpr std::uint32_t kThreads = 4;
  std::vector<std::vector<void*>> taken(kThreads);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      // Rounds of taking and giving back interleave the threads' use of the free list.
      for (int round = 0; round < 20; ++round) {
        std::vector<void*> some = take_stamped(500, 100 + t);
        for (void* b : some) Pages::give(b);
      }
      taken[t] = take_stamped(kMany / kThreads, t);
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<void*> all;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(stamped(taken[t], t)) << t;
    all.insert(taken[t].begin(), taken[t].end());
  }
  EXPECT_EQ(all.size(), kThreads * (kMany / kThreads));
  // Blocks given back on this thread are taken on another.
  for (void* b : taken[0]) Pages::give(b);
  std::vector<void*> elsewhere;
  std::thread([&] { elsewhere = take_stamped(taken[0].size(), 9); }).join();
  EXPECT_EQ(std::set<void*>(elsewhere.begin(), elsewhere.end()), std::set<void*>(taken[0].begin(), taken[0].end()));
  for (void* b : elsewhere) Pages::give(b);
  for (std::uint32_t t = 1; t < kThreads; ++t)
    for (void* b : taken[t]) Pages::give(b);
}

}  // namespace
}  // namespace zetrel::pds::detail
