// The zetrel-server program in its peer-server role, as a subprocess: the
// ready line, serving, a clean stop on SIGTERM, and bad usage.

#include <gtest/gtest.h>

#include "tests/peer_server/peer_server_fixture.h"
#include "tests/transactor/server_program.h"

namespace zetrel::peer_server::testing {
namespace {

#ifdef ZETREL_SERVER_BINARY

// The program with its stderr discarded.
struct Program : transactor::testing::ServerProgram {
  // Standard output stays readable through line(), which the ready-line test depends on.
  explicit Program(std::vector<std::string> args) : ServerProgram(std::move(args), "/dev/null") {}
};

TEST_F(PeerServerTest, TheProgramPrintsItsReadyLineServesAndStopsOnSigterm) {
  const auto tx = transact({named("p", "Ann")});
  Program program({"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://" + endpoint(), "--database",
                   "test"});
  // Port 0 lets the system pick a free port, so the ready line is the one place the test learns
  // where to connect. Reading it also waits until the server is listening.
  const std::string ready = program.line();
  const std::string prefix = "zetrel-server peer-server listening on 127.0.0.1:";
  ASSERT_TRUE(ready.starts_with(prefix)) << ready;
  const protocol::PeerServerClient s(transactor::testing::connect("http://" + ready.substr(prefix.size() - 10)),
                                     protocol::TokenInterceptor());
  v1::DbStatsRequest r;
  *r.mutable_view() = view_spec(client::View::current());
  auto stats = call(s.db_stats(r));
  ASSERT_TRUE(stats.has_value()) << stats.error().error_message();
  // The transaction was committed before the program started, so a matching basis shows that the
  // server loaded the transactor's state.
  EXPECT_EQ(stats->basis_t(), tx.basis_t);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST(PeerServerProgram, BadUsageExitsWithTwo) {
  // The first case lacks all three required options and the next three lack one each. The rest
  // give a malformed listen address, a cache directory without direct storage, a value on
  // --direct-storage, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"peer-server"},
      {"peer-server", "--transactor", "http://127.0.0.1:1", "--database", "test"},
      {"peer-server", "--listen", "127.0.0.1:0", "--database", "test"},
      {"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://127.0.0.1:1"},
      {"peer-server", "--listen", "nowhere", "--transactor", "http://127.0.0.1:1", "--database", "test"},
      {"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://127.0.0.1:1", "--database", "test",
       "--cache-dir", "/tmp/x"},
      {"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://127.0.0.1:1", "--database", "test",
       "--direct-storage=yes"},
      {"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://127.0.0.1:1", "--database", "test",
       "--no-such"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Program program(args);
    // No signal is sent, so the program has to exit by itself. Code 2 keeps bad usage apart from
    // the code 1 expected below.
    EXPECT_EQ(program.wait(), 2);
  }
}

TEST(PeerServerProgram, AnUnreachableTransactorExitsWithOne) {
  // The command line is complete here, so the failure comes from connecting.
  Program program({"peer-server", "--listen", "127.0.0.1:0", "--transactor", peer::testing::closed_endpoint(),
                   "--database", "test"});
  EXPECT_EQ(program.wait(), 1);
}

#endif

}  // namespace
}  // namespace zetrel::peer_server::testing
