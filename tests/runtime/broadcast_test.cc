// The broadcast channel lets go of a message as soon as every current
// receiver has read it, so that large values (database values) are not kept
// alive by the channel; the bounded history and the lag report for a slow
// receiver stay as they were.

#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/runtime.h"

namespace zetrel::runtime {
namespace {

using Value = std::shared_ptr<int>;

class BroadcastReleaseTest : public ::testing::Test {
 protected:
  // Sends a fresh value and returns a weak reference that shows when the
  // last copy of it is gone.
  std::weak_ptr<int> send(Broadcast<Value>& channel, int n) {
    auto v = std::make_shared<int>(n);
    std::weak_ptr<int> seen = v;
    channel.send(std::move(v));
    return seen;
  }
  // Reads one message and drops the copy it returns.
  std::expected<int, RecvError> read(Broadcast<Value>::Receiver& rx) {
    auto r = block_on(rx.recv(), rt);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::unexpected(r ? r->error() : RecvError{RecvError::Kind::Cancelled});
    return ***r;
  }
  Runtime rt{2, 1};
};

TEST_F(BroadcastReleaseTest, AMessageIsReleasedOnceEveryReceiverHasReadIt) {
  Broadcast<Value> channel;
  EXPECT_TRUE(send(channel, 0).expired()) << "nobody listens: dropped at once";
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  const auto first = send(channel, 1);
  const auto second = send(channel, 2);
  EXPECT_EQ(channel.held_count(), 2u);

  EXPECT_EQ(read(a), 1);
  EXPECT_FALSE(first.expired()) << "b has not read it yet";
  EXPECT_EQ(read(b), 1);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(channel.held_count(), 1u);

  // A receiver that goes away unread no longer holds anything back.
  EXPECT_EQ(read(a), 2);
  EXPECT_FALSE(second.expired());
  { auto gone = std::move(b); }
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(channel.held_count(), 0u);

  // A later subscriber does not pin what came before it.
  const auto third = send(channel, 3);
  auto c = channel.subscribe();
  EXPECT_EQ(read(a), 3);
  EXPECT_TRUE(third.expired());
  const auto fourth = send(channel, 4);
  EXPECT_EQ(read(c), 4);
  EXPECT_FALSE(fourth.expired());
  EXPECT_EQ(read(a), 4);
  EXPECT_TRUE(fourth.expired());
}

TEST_F(BroadcastReleaseTest, ASlowReceiverStillLagsAndHoldsOnlyWhatItHasNotRead) {
  Broadcast<Value> channel(2);
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(send(channel, i));
    EXPECT_EQ(read(fast), i);
  }
  // Beyond the capacity of 2, the oldest went although `slow` never read them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].expired()) << i;
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(sent[i].expired()) << i;
  auto lag = read(slow);
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 3u);
  EXPECT_EQ(read(slow), 3);
  EXPECT_TRUE(sent[3].expired());
  EXPECT_EQ(read(slow), 4);
  EXPECT_TRUE(sent[4].expired());
  EXPECT_EQ(channel.held_count(), 0u);
}

}  // namespace
}  // namespace zetrel::runtime
