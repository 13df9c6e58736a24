#include "query/frame_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace zetrel::query::detail {
namespace {

struct Frame {
  unsigned char* at;
  std::size_t size;
  unsigned char fill;
};

Frame take(std::size_t size, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(allocate_frame(size));
  std::memset(p, fill, size);
  return {p, size, fill};
}

// Every live frame still holds what was written to it: no two overlap, and
// freeing or taking others wrote none of their bytes.
void expect_intact(const std::vector<Frame>& live) {
  for (const Frame& f : live) {
    ASSERT_TRUE(std::all_of(f.at, f.at + f.size, [&](unsigned char b) { return b == f.fill; })) << f.size;
  }
}

// Frames nest as tasks do, mostly freed in reverse order, sometimes out of
// it, across chunk boundaries (a deep nesting of kilobyte frames) and with
// sizes past what the stack holds.
TEST(FramePool, FramesStayApartWhateverTheOrderOfFreeing) {
  std::mt19937 rng(5);
  std::vector<Frame> live;
  for (int round = 0; round < 6; ++round) {
    // Down: about 8 MB of frames, several chunks.
    for (int i = 0; i < 6000; ++i) {
      const std::size_t size = rng() % 50 == 0 ? 70000 + rng() % 1000 : 1 + rng() % 1500;
      live.push_back(take(size, static_cast<unsigned char>(rng())));
    }
    expect_intact(live);
    // Up: mostly the last frame, sometimes one further down.
    while (live.size() > static_cast<std::size_t>(round * 10)) {
      const std::size_t at = rng() % 8 == 0 ? rng() % live.size() : live.size() - 1;
      free_frame(live[at].at, live[at].size);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      if (rng() % 4 == 0) live.push_back(take(1 + rng() % 900, static_cast<unsigned char>(rng())));
    }
    expect_intact(live);
  }
  for (auto it = live.rbegin(); it != live.rend(); ++it) free_frame(it->at, it->size);
}

// A frame freed by another thread than the one that took it is only marked:
// the owner steps over it once the frames above it go, and reuses its room.
TEST(FramePool, FramesFreedByAnotherThread) {
  std::vector<Frame> live;
  for (int i = 0; i < 200; ++i) live.push_back(take(300, static_cast<unsigned char>(i)));
  std::vector<Frame> theirs(live.begin() + 50, live.begin() + 150);
  std::thread([&] {
    for (const Frame& f : theirs) free_frame(f.at, f.size);
    // The other thread's own frames come from its own stack.
    const Frame own = take(300, 0xAB);
    EXPECT_TRUE(std::none_of(live.begin(), live.end(), [&](const Frame& f) { return f.at == own.at; }));
    free_frame(own.at, own.size);
  }).join();
  live.erase(live.begin() + 50, live.begin() + 150);
  expect_intact(live);
  // Freeing the top 50 lets the stack step down over the 100 marked ones:
  // the next frame takes the room of the lowest of them.
  const unsigned char* lowest_freed = theirs.front().at;
  while (live.size() > 50) {
    free_frame(live.back().at, live.back().size);
    live.pop_back();
  }
  const Frame next = take(300, 0xCD);
  if (kStackFrames) EXPECT_EQ(next.at, lowest_freed);
  expect_intact(live);
  free_frame(next.at, next.size);
  for (auto it = live.rbegin(); it != live.rend(); ++it) free_frame(it->at, it->size);
}

}  // namespace
}  // namespace zetrel::query::detail
