// The chunked log: appends across chunk boundaries, and two values appending
// to one old log (the second must not overwrite what the first placed).

#include <gtest/gtest.h>

#include <vector>

#include "db/datom_log.h"

namespace zetrel::db {
namespace {

using core::Datom;
using core::EntityId;
using core::Value;

// Entity and value carry the same number, so a datom read back tells which slot it was made for:
// batch(100, 5) gives entities 100 to 104 with values "v100" to "v104".
std::vector<Datom> batch(std::uint64_t from, std::size_t n) {
  std::vector<Datom> out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(EntityId(from + i), EntityId(7), Value::str("v" + std::to_string(from + i)), EntityId::tx(1), true);
  return out;
}

std::vector<std::uint64_t> entities(const DatomLog& log) {
  std::vector<std::uint64_t> out;
  log.for_each([&](const Datom& d) { out.push_back(d.e().value()); });
  return out;
}

TEST(DatomLog, AppendsAcrossChunksKeepOrderAndAddresses) {
  DatomLog log;
  std::vector<const Datom*> placed;
  // With capacity C the total runs 1, C - 1, C + 2, 3C + 7: the third append straddles a boundary
  // and the last spans several chunks at once.
  const std::size_t sizes[] = {1, DatomChunk::kCapacity - 2, 3, 2 * DatomChunk::kCapacity + 5};
  std::uint64_t next = 0;
  for (std::size_t n : sizes) {
    // The same vector goes to each append and is not cleared, so the pointers must accumulate in
    // log order. Replacing log must not move datoms placed earlier.
    log = log.append(batch(next, n), &placed);
    next += n;
  }
  ASSERT_EQ(log.size(), next);
  ASSERT_EQ(placed.size(), next);
  for (std::size_t i = 0; i < next; ++i) {
    ASSERT_EQ(log[i].e().value(), i);
    ASSERT_EQ(&log[i], placed[i]);  // the log holds the placed datoms themselves
  }
}

TEST(DatomLog, BranchingAppendsDoNotDisturbEachOther) {
  const DatomLog base = DatomLog().append(batch(0, 10));
  std::vector<const Datom*> first_placed;
  const DatomLog first = base.append(batch(100, 5), &first_placed);
  const DatomLog second = base.append(batch(200, 5));  // finds the slots taken: copies
  // Extends first, not base, so its last entity is 301 after 100 to 104.
  const DatomLog third = first.append(batch(300, 2));

  EXPECT_EQ(entities(base).size(), 10u);
  std::vector<std::uint64_t> want_first = entities(base);
  for (std::uint64_t e = 100; e < 105; ++e) want_first.push_back(e);
  EXPECT_EQ(entities(first), want_first);
  std::vector<std::uint64_t> want_second = entities(base);
  for (std::uint64_t e = 200; e < 205; ++e) want_second.push_back(e);
  EXPECT_EQ(entities(second), want_second);
  EXPECT_EQ(entities(third).back(), 301u);
  // Reads through the old pointer after the later appends, which must not have overwritten that
  // slot.
  EXPECT_EQ(first_placed[0]->e().value(), 100u);
  EXPECT_EQ(first_placed[0]->v().as_str(), "v100");
}

}  // namespace
}  // namespace zetrel::db
