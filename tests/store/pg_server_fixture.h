#pragma once

// A real PostgreSQL server for tests: a fresh cluster in a temporary
// directory, listening on 127.0.0.1 at a free port, with a password made for
// this run (scram-sha-256). Started on first use and stopped when the process
// ends. PostgreSQL refuses to run as root, so under root the cluster belongs
// to the unprivileged user "zetrel-test" (made by scripts/install-deps), or
// "nobody" when that user is absent. Missing PostgreSQL binaries fail the
// test with a message naming scripts/install-deps.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store_fixture.h"

namespace zetrel::store::testing {

class PgServer {
 public:
  // The process's server, started on first call; throws std::runtime_error
  // when it cannot start.
  static PgServer& instance() {
    static PgServer server;
    return server;
  }

  ~PgServer() { stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  int port() const { return port_; }
  const std::string& password() const { return password_; }

  // `bytes` random bytes in hexadecimal: passwords made for the run.
  static std::string random_hex(int bytes) {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      const unsigned v = rd() & 0xff;
      out += kHex[v >> 4];
      out += kHex[v & 15];
    }
    return out;
  }

  // A connection URL for `database` (user "zetrel"), with `password`.
  std::string url(const std::string& database, const std::string& password) const {
    return "postgresql://zetrel:" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  std::string url(const std::string& database) const { return url(database, password_); }

  // A new, empty database; its name.
  std::string create_database() {
    const std::string name = "t" + std::to_string(++databases_);
    exec("postgres", "CREATE DATABASE " + name);
    return name;
  }

  // Runs `sql` in `database` as the superuser, with text parameters $1...
  // and byte parameters after them; throws on failure.
  void exec(const std::string& database, const std::string& sql, std::vector<std::string> params = {},
            std::vector<core::ByteVec> bytes = {}) {
    PGconn* conn = PQconnectdb(url(database).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string text = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("test PostgreSQL: cannot connect: " + text);
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(0);
    }
    for (const auto& b : bytes) {
      // A null pointer would be SQL NULL, not empty bytes.
      values.push_back(b.empty() ? "" : reinterpret_cast<const char*>(b.data()));
      lengths.push_back(static_cast<int>(b.size()));
      formats.push_back(1);
    }
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), 0);
    const auto status = PQresultStatus(r);
    std::string text = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("test PostgreSQL: " + sql + ": " + text);
    }
  }

  // The first column of the first row of `sql` in `database`, as text.
  std::string query_value(const std::string& database, const std::string& sql) {
    PGconn* conn = PQconnectdb(url(database).c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    std::string value = ok ? PQgetvalue(r, 0, 0) : std::string();
    std::string text = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("test PostgreSQL: " + sql + ": " + text);
    return value;
  }

  // The two tables of the store, as the transactor creates them.
  void create_tables(const std::string& database) {
    exec(database, "CREATE TABLE zetrel_blobs (id text PRIMARY KEY, data bytea)");
    exec(database, "CREATE TABLE zetrel_roots (name text PRIMARY KEY, data bytea)");
  }
  void put_blob(const std::string& database, std::string_view id, core::ByteSpan bytes) {
    exec(database, "INSERT INTO zetrel_blobs (id, data) VALUES ($1, $2)", {std::string(id)},
         {core::ByteVec(bytes.begin(), bytes.end())});
  }
  void put_root(const std::string& database, const std::string& name, core::ByteSpan bytes) {
    exec(database, "INSERT INTO zetrel_roots (name, data) VALUES ($1, $2)", {name},
         {core::ByteVec(bytes.begin(), bytes.end())});
  }

  // Stops the server (fast: sessions are ended) and starts it again on the
  // same port; every open connection is lost.
  void restart() { pg_ctl({"restart", "-m", "fast", "-w", "-t", "60"}); }

 private:
  PgServer() {
    bin_ = find_bin_dir();
    if (::geteuid() == 0) {
      user_ = ::getpwnam("zetrel-test") ? "zetrel-test" : "nobody";
      const passwd* pw = ::getpwnam(user_.c_str());
      if (!pw) throw std::runtime_error("test PostgreSQL: no unprivileged user to run the server as");
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    home_ = dir_.path() / "pg";
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    give_away(home_);
    password_ = random_hex(16);
    const auto pwfile = home_ / "pwfile";
    {
      std::ofstream out(pwfile);
      out << password_ << "\n";
    }
    give_away(pwfile);
    run({bin_ + "/initdb", "-D", (home_ / "data").string(), "-A", "scram-sha-256", "--pwfile", pwfile.string(),
         "-U", "zetrel", "-E", "UTF8", "--no-sync"});
    std::filesystem::remove(pwfile);
    // A port can be taken between probing and binding: a few tries.
    for (int attempt = 0;; ++attempt) {
      port_ = free_port();
      try {
        pg_ctl({"start", "-w", "-t", "60", "-l", (home_ / "log").string(), "-o",
                "-p " + std::to_string(port_) + " -k " + home_.string() +
                    " -c listen_addresses=127.0.0.1 -c fsync=off"});
        running_ = true;
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 2) throw;
      }
    }
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    try {
      pg_ctl({"stop", "-m", "fast", "-w", "-t", "60"});
    } catch (const std::exception&) {
    }
  }

  void pg_ctl(std::vector<std::string> args) {
    std::vector<std::string> argv{bin_ + "/pg_ctl", "-D", (home_ / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
  }

  static std::string find_bin_dir() {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(e.path() / "bin" / "initdb")) dirs.push_back(e.path() / "bin");
    }
    if (dirs.empty()) {
      throw std::runtime_error(
          "test PostgreSQL: no initdb under /usr/lib/postgresql/*/bin; run scripts/install-deps");
    }
    // The newest version: compare numerically (10 sorts after 9).
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
      return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return dirs.back().string();
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("test PostgreSQL: cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  void give_away(const std::filesystem::path& path) const {
    if (!user_.empty() && ::chown(path.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("test PostgreSQL: cannot chown " + path.string());
    }
  }

  // Runs `argv` (as the server's user under root) with its output appended
  // to the home's command log; throws with that log when it fails.
  void run(std::vector<std::string> argv) const {
    if (!user_.empty()) argv.insert(argv.begin(), {"runuser", "-u", user_, "--"});
    const auto log = dir_.path() / "commands.log";
    // Everything the child needs is made before the fork: other threads may
    // hold the allocator's locks at that moment.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("test PostgreSQL: fork failed");
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::chdir(home_.c_str()) != 0) ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("test PostgreSQL: " + argv.front() + " " + (argv.size() > 1 ? argv[1] : "") +
                               " failed:\n" + text);
    }
  }

  TempDir dir_;
  std::filesystem::path home_;
  std::string bin_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string password_;
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace zetrel::store::testing
