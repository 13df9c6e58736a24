// The zetrel-server program killed with SIGKILL while transactions commit:
// after every restart each acknowledged transaction is there, intact, in
// order, and bases have no gaps.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/transactor/server_fixture.h"
#include "tests/transactor/server_program.h"

namespace zetrel::transactor {
namespace {

using namespace testing;

// A zetrel-server transactor on `dir`; SIGKILLed when dropped.
class ServerProcess : public ServerProgram {
 public:
  // Port 0 lets the system pick a free port on each start, so the address clients use has to come
  // from the ready line.
  explicit ServerProcess(const std::filesystem::path& dir)
      : ServerProgram({"transactor", "--listen", "127.0.0.1:0", "--data", dir.string(), "--database", "test",
                       "--publish-every", "0"}),
        endpoint_(ready("transactor")) {
    // A constructor cannot use ASSERT, so callers must check for an empty endpoint themselves.
    if (endpoint_.empty()) ADD_FAILURE() << "no ready line";
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
};

TEST(ServerCrash, KillDuringCommitsLosesNothingAcknowledged) {
  store::testing::TempDir dir;
  std::mutex mutex;
  // Kept across all rounds; the key order makes the last entry the highest acknowledged t.
  std::map<std::uint64_t, std::string> acked;  // t -> tx_data as answered
  std::mt19937 rng(7);
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    ServerProcess server(dir.path());
    ASSERT_FALSE(server.endpoint().empty());
    // Later rounds depend on the schema surviving in `dir`. Its own t is not put in `acked`.
    if (round == 0) ASSERT_TRUE(transact(client_for(server.endpoint()), people_schema_forms()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        auto client = client_for(server.endpoint());
        for (int i = 0; !stop.load(); ++i) {
          auto r = transact(client, V({add(S("p"), "person/name", S("r" + std::to_string(round) + "w" +
                                                                     std::to_string(w) + "i" + std::to_string(i)))}));
          // No answer does not mean no commit: the transaction may still turn up in the log, so it
          // is left out of `acked`.
          if (!r) return;  // the server is gone
          std::lock_guard lock(mutex);
          // Also fails if a restarted server hands out a t acknowledged in an earlier round.
          EXPECT_TRUE(acked.emplace(r->basis_t(), r->tx_data()).second) << "basis " << r->basis_t() << " twice";
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 250)(rng)));
    // Killing before setting `stop` keeps the writers sending when the process dies. They hold
    // references to `server` and `stop`, so they must be joined within the round.
    server.kill();
    stop = true;
    for (auto& t : writers) t.join();
  }

  ServerProcess server(dir.path());
  ASSERT_FALSE(server.endpoint().empty());
  auto client = client_for(server.endpoint());
  v1::SubscribeRequest request;
  request.set_db_name("test");
  request.set_protocol_version(3);
  auto stream = runtime::block_on(client.subscribe(request));
  ASSERT_TRUE(stream && *stream);
  auto first = runtime::block_on((*stream)->next());
  ASSERT_TRUE(first && first->message.has_handshake());
  const std::uint64_t basis = first->message.handshake().basis_t();
  ASSERT_FALSE(acked.empty());
  // Greater is allowed, since a commit may be stored without its answer arriving.
  EXPECT_GE(basis, acked.rbegin()->first);
  std::size_t checked = 0;
  // With 2, 3 and 5 acknowledged and a basis of 5, reports 1 and 4 need only be present in
  // sequence, while the other three must match their answers.
  for (std::uint64_t t = 1; t <= basis; ++t) {
    auto item = runtime::block_on((*stream)->next());
    ASSERT_TRUE(item && item->message.has_tx_report());
    ASSERT_EQ(item->message.tx_report().t(), t);
    if (auto it = acked.find(t); it != acked.end()) {
      EXPECT_EQ(item->message.tx_report().datoms(), it->second) << "transaction " << t << " changed";
      ++checked;
    }
  }
  // Catches any acknowledged t the loop never reached.
  EXPECT_EQ(checked, acked.size());
}

}  // namespace
}  // namespace zetrel::transactor
