// The zetrel-server program in its peer-server role, as a subprocess: the
// ready line, serving, a clean stop on SIGTERM, and bad usage.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/peer_server/peer_server_fixture.h"

extern char** environ;

namespace zetrel::peer_server::testing {
namespace {

#ifdef ZETREL_SERVER_BINARY

// A zetrel-server process with its stdout on a pipe; SIGKILLed when dropped.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), ZETREL_SERVER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ZETREL_SERVER_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  // One line of stdout, without its newline; empty at the end or after 20 s.
  std::string line() {
    std::string out;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return out;
      char c;
      if (::read(stdout_, &c, 1) != 1 || c == '\n') return out;
      out.push_back(c);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

TEST_F(PeerServerTest, TheProgramPrintsItsReadyLineServesAndStopsOnSigterm) {
  const auto tx = transact({named("p", "Ann")});
  Program program({"peer-server", "--listen", "127.0.0.1:0", "--transactor", "http://" + endpoint(), "--database",
                   "test"});
  const std::string ready = program.line();
  const std::string prefix = "zetrel-server peer-server listening on 127.0.0.1:";
  ASSERT_TRUE(ready.starts_with(prefix)) << ready;
  const protocol::PeerServerClient s(transactor::testing::connect("http://" + ready.substr(prefix.size() - 10)),
                                     protocol::TokenInterceptor());
  v1::DbStatsRequest r;
  *r.mutable_view() = view_spec(client::View::current());
  auto stats = call(s.db_stats(r));
  ASSERT_TRUE(stats.has_value()) << stats.error().error_message();
  EXPECT_EQ(stats->basis_t(), tx.basis_t);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST(PeerServerProgram, BadUsageExitsWithTwo) {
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
    EXPECT_EQ(program.wait(), 2);
  }
}

TEST(PeerServerProgram, AnUnreachableTransactorExitsWithOne) {
  Program program({"peer-server", "--listen", "127.0.0.1:0", "--transactor", peer::testing::closed_endpoint(),
                   "--database", "test"});
  EXPECT_EQ(program.wait(), 1);
}

#endif

}  // namespace
}  // namespace zetrel::peer_server::testing
