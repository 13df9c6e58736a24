// The datom arena: blocks aligned to their size, returned pages read as zeros
// when handed out again, byte accounting, many threads at once, and compact
// references that decode to the datoms they were made from.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "db/datom_arena.h"
#include "db/datom_log.h"

namespace zetrel::db {
namespace {

using core::Datom;
using core::EntityId;
using core::Value;

TEST(DatomArena, BlocksAreAlignedDistinctZeroedAndCounted) {
  const std::size_t before = datom_block_bytes_in_use();
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(take_datom_block());  // past one commit step
  EXPECT_EQ(datom_block_bytes_in_use(), before + 40 * kDatomBlockBytes);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (void* b : blocks) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % kDatomBlockBytes, 0u);
    std::memset(b, 0xab, kDatomBlockBytes);
  }
  for (void* b : blocks) give_datom_block(b);
  EXPECT_EQ(datom_block_bytes_in_use(), before);
  // A block handed out again holds nothing of its past use.
  void* again = take_datom_block();
  const auto* bytes = static_cast<const unsigned char*>(again);
  for (std::size_t i = 0; i < kDatomBlockBytes; i += 4093) ASSERT_EQ(bytes[i], 0) << i;
  give_datom_block(again);
  EXPECT_GE(datom_arena_capacity(), std::size_t{1} << 21);
}

TEST(DatomArena, ThreadsTakeAndGiveAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> kept(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        void* b = take_datom_block();
        static_cast<unsigned char*>(b)[t] = static_cast<unsigned char>(t + 1);
        if (i % 3 == 0) kept[t].push_back(b); else give_datom_block(b);
      }
    });
  for (auto& th : threads) th.join();
  std::set<void*> all;
  for (int t = 0; t < 4; ++t)
    for (void* b : kept[t]) {
      EXPECT_EQ(static_cast<unsigned char*>(b)[t], t + 1);
      all.insert(b);
    }
  EXPECT_EQ(all.size(), 4u * 67u);
  for (void* b : all) give_datom_block(b);
}

TEST(DatomArena, ReferencesDecodeToTheirDatoms) {
  std::vector<Datom> batch;
  for (std::uint64_t i = 0; i < 2 * DatomChunk::kCapacity + 3; ++i)
    batch.emplace_back(EntityId(i), EntityId(7), Value::long_(static_cast<std::int64_t>(i)), EntityId::tx(1), true);
  std::vector<const Datom*> placed;
  const DatomLog log = DatomLog().append(batch, &placed);
  for (const Datom* d : placed) {
    const DatomRef ref(d);
    ASSERT_EQ(ref.get(), d);
    ASSERT_EQ(ref->e(), d->e());
  }
}

}  // namespace
}  // namespace zetrel::db
