// The element and entry buffers Edn keeps per thread and hands out again
// (reserved_items, emplace_vector, reserved_pairs): what is built from a
// kept buffer is an ordinary value, equal to the same value built afresh
// and independent of the values whose buffers it reuses, on any thread and
// at thread exit.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "edn/edn.h"

namespace zetrel::edn {
namespace {

Edn L(std::int64_t v) { return Edn::long_(v); }
Edn S(std::string s) { return Edn::str(std::move(s)); }
Edn V(EdnVec items) { return Edn::vector(std::move(items)); }
Edn K(std::string_view text) { return Edn::keyword(text); }
Edn M(EdnMap pairs) { return Edn::map(std::move(pairs)); }

// A map of one entry whose value is a map of two, built afresh.
Edn fresh_map(std::int64_t v) {
  return M({{K("k"), M({{K("a"), L(v)}, {K("b"), S("map text long enough for the heap " + std::to_string(v))}})}});
}

// The same map built from reserved_pairs.
Edn built_map(std::int64_t v) {
  EdnMap inner = reserved_pairs(2);
  inner.emplace_back(K("a"), L(v));
  inner.emplace_back(K("b"), S("map text long enough for the heap " + std::to_string(v)));
  EdnMap outer = reserved_pairs(1);
  outer.emplace_back(K("k"), M(std::move(inner)));
  return M(std::move(outer));
}

// Row `r` of a result with `width` items, built afresh: longs, a string
// too long to sit inside the value, every third row a nested vector of one
// element and every fourth a map holding a map (whose own buffers are kept
// and reused as well).
Edn fresh_row(std::int64_t seed, std::size_t r, std::size_t width) {
  EdnVec items;
  for (std::size_t i = 0; i < width; ++i) {
    const std::int64_t v = seed * 1000 + static_cast<std::int64_t>(r * 10 + i);
    if (i == 1) {
      items.push_back(S("row text long enough for the heap " + std::to_string(v)));
    } else if (i == 0 && r % 4 == 1) {
      items.push_back(fresh_map(v));
    } else if (i == 2 && r % 3 == 0) {
      items.push_back(V({L(v)}));
    } else {
      items.push_back(L(v));
    }
  }
  return V(std::move(items));
}

// The same rows built in place with emplace_vector.
Edn built_result(std::int64_t seed, std::size_t rows, std::size_t width) {
  EdnVec out;
  for (std::size_t r = 0; r < rows; ++r) {
    const Edn want = fresh_row(seed, r, width);
    Edn::emplace_vector(out, width, [&](std::size_t i) {
      if (i == 0 && r % 4 == 1) return built_map(seed * 1000 + static_cast<std::int64_t>(r * 10));
      if (i == 2 && r % 3 == 0) {
        EdnVec one = reserved_items(1);
        one.push_back(want.items()[i].items()[0]);
        return V(std::move(one));
      }
      return want.items()[i];
    });
  }
  return V(std::move(out));
}

Edn fresh_result(std::int64_t seed, std::size_t rows, std::size_t width) {
  EdnVec out;
  for (std::size_t r = 0; r < rows; ++r) out.push_back(fresh_row(seed, r, width));
  return V(std::move(out));
}

TEST(EdnBuffers, ReservedBuffersHaveRoomForWhatWasAsked) {
  // Buffers of every kept size go back, then each size is asked for: a kept
  // buffer of another size must not be handed out for it.
  for (std::size_t n = 1; n <= kReservedMax + 1; ++n) {
    std::vector<Edn> values;
    for (int k = 0; k < 3; ++k) {
      EdnVec items;
      items.reserve(n);
      items.push_back(L(k));
      values.push_back(V(std::move(items)));
    }
  }
  for (std::size_t n = 1; n <= kReservedMax + 1; ++n) {
    std::vector<Edn> maps;
    for (int k = 0; k < 3; ++k) {
      EdnMap pairs;
      pairs.reserve(n);
      pairs.emplace_back(L(k), L(k));
      maps.push_back(M(std::move(pairs)));
    }
  }
  for (std::size_t n = 0; n <= kReservedMax + 2; ++n) {
    SCOPED_TRACE(n);
    const EdnVec items = reserved_items(n);
    EXPECT_TRUE(items.empty());
    EXPECT_GE(items.capacity(), n);
    const EdnMap pairs = reserved_pairs(n);
    EXPECT_TRUE(pairs.empty());
    EXPECT_GE(pairs.capacity(), n);
  }
}

TEST(EdnBuffers, ValuesBuiltFromKeptBuffersAreIndependent) {
  for (std::size_t width = 1; width <= kReservedMax + 1; ++width) {
    SCOPED_TRACE(width);
    Edn first = built_result(1, 300, width);
    ASSERT_EQ(first, fresh_result(1, 300, width));
    // Kept past their result: a row copied out, and a copy of the whole.
    const Edn copied = first.items()[7];
    const Edn whole = first;
    first = Edn();  // the first result's buffers go back
    // A second result, reusing them, with other contents, then moved on.
    Edn second = built_result(2, 300, width);
    const Edn moved = std::move(second);
    second = Edn();
    EXPECT_EQ(moved, fresh_result(2, 300, width));
    EXPECT_EQ(copied, fresh_row(1, 7, width));
    EXPECT_EQ(whole, fresh_result(1, 300, width));
    EXPECT_EQ(whole.to_string(), fresh_result(1, 300, width).to_string());
  }
}

TEST(EdnBuffers, EmptiesKeptBuffersWhoseElementsHoldBuffers) {
  // Thousands of vectors of one element nested three deep, more than one
  // thread keeps: emptying a kept buffer destroys elements whose buffers are
  // of the same size, past the point where the thread keeps no more. On a
  // thread of its own, whose lists start empty and so must grow meanwhile.
  std::thread([] {
    for (int round = 0; round < 3; ++round) {
      EdnVec rows;
      for (std::int64_t i = 0; i < 3000; ++i) {
        EdnVec inner = reserved_items(1);
        inner.push_back(L(i + round));
        EdnVec middle = reserved_items(1);
        middle.push_back(V(std::move(inner)));
        Edn::emplace_vector(rows, 1, [&](std::size_t) { return V(std::move(middle)); });
      }
      const Edn result = V(std::move(rows));
      ASSERT_EQ(result.items().size(), 3000u);
      for (std::int64_t i = 0; i < 3000; i += 499) {
        EXPECT_EQ(result.items()[static_cast<std::size_t>(i)], V({V({V({L(i + round)})})}));
      }
    }
  }).join();
}

TEST(EdnBuffers, EmptiesKeptMapsWhoseEntriesHoldMaps) {
  // As above for maps of one entry nested three deep: a kept map is emptied
  // before it is kept, so the maps inside it go back first, up to the point
  // where the thread keeps no more.
  std::thread([] {
    for (int round = 0; round < 3; ++round) {
      EdnVec rows;
      for (std::int64_t i = 0; i < 3000; ++i) {
        EdnMap inner = reserved_pairs(1);
        inner.emplace_back(L(i), L(i + round));
        EdnMap middle = reserved_pairs(1);
        middle.emplace_back(L(0), M(std::move(inner)));
        EdnMap outer = reserved_pairs(1);
        outer.emplace_back(L(1), M(std::move(middle)));
        rows.push_back(M(std::move(outer)));
      }
      const Edn result = V(std::move(rows));
      ASSERT_EQ(result.items().size(), 3000u);
      for (std::int64_t i = 0; i < 3000; i += 499) {
        EXPECT_EQ(result.items()[static_cast<std::size_t>(i)], M({{L(1), M({{L(0), M({{L(i), L(i + round)}})}})}}));
      }
    }
  }).join();
}

// Holds a value in a thread-local object built before the thread's kept
// buffers are, so that it is destroyed after them at thread exit.
struct LateValue {
  Edn value;
};

TEST(EdnBuffers, ValuesOutliveTheirThreadAndItsKeptBuffers) {
  Edn handed_over;
  std::thread worker([&] {
    thread_local LateValue late;
    late.value = Edn();                 // built now, ahead of the buffers
    (void)fresh_result(3, 50, 2);       // the thread keeps buffers from here on
    late.value = built_result(3, 50, 2);
    handed_over = built_result(4, 50, 1);
  });
  worker.join();
  // Built from buffers of the finished thread, freed here on this one.
  EXPECT_EQ(handed_over, fresh_result(4, 50, 1));
  handed_over = Edn();
  // Buffers that came from another thread are as good as this thread's own.
  EXPECT_EQ(built_result(5, 50, 1), fresh_result(5, 50, 1));
}

TEST(EdnBuffers, ThreadsBuildAtTheSameTimeFromTheirOwnBuffers) {
  std::vector<std::thread> threads;
  std::vector<int> agreed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &agreed] {
      for (int round = 0; round < 20; ++round) {
        const std::int64_t seed = t * 100 + round;
        agreed[static_cast<std::size_t>(t)] += built_result(seed, 200, 1 + round % kReservedMax) ==
                                               fresh_result(seed, 200, 1 + round % kReservedMax);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(agreed, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace zetrel::edn
