#pragma once

// The zetrel-server program as a subprocess, for tests of either role. The
// including test target defines ZETREL_SERVER_BINARY (the program's path).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace zetrel::transactor::testing {

#ifdef ZETREL_SERVER_BINARY

// A zetrel-server process run with `args` (without the program's name), its
// stdout on a pipe, its stdin empty and its stderr in `stderr_file` (the
// test's own stderr when empty); SIGKILLed when dropped.
class ServerProgram {
 public:
  explicit ServerProgram(std::vector<std::string> args, std::filesystem::path stderr_file = {})
      : stderr_file_(std::move(stderr_file)) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!stderr_file_.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    args.insert(args.begin(), ZETREL_SERVER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ZETREL_SERVER_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~ServerProgram() {
    kill();
    if (stdout_ >= 0) ::close(stdout_);
  }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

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
  // The HOST:PORT of a ready line "zetrel-server ROLE listening on
  // HOST:PORT", read from stdout; empty when another line came first.
  std::string ready(const std::string& role) {
    const std::string prefix = "zetrel-server " + role + " listening on ";
    const std::string got = line();
    return got.starts_with(prefix) ? got.substr(prefix.size()) : std::string();
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (-1 when killed by a signal).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() {
    signal(SIGKILL);
    wait();
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  int stdout_ = -1;
};

#endif

}  // namespace zetrel::transactor::testing
