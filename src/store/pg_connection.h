#pragma once

// One libpq connection to a PostgreSQL server, shared by the read-side store
// and the transactor's writer. Every call blocks: run them on the runtime's
// blocking pool or a thread of one's own, never on an I/O thread. A
// connection is used by one thread at a time.
//
// Secrets: the connection string may carry a password. No text produced
// here contains the connection string or that password: an unparsable
// string is reported without libpq's text (which echoes the offending
// part), and every engine text passed on has the password cut out.

#include <libpq-fe.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zetrel::store {

// A failure with a text safe to show.
struct PgFailure {
  std::string text;
  // The connection is unusable (lost, or never made): the caller may retry
  // once on a fresh connection.
  bool connection_lost = false;
  // SQLSTATE of a server error; empty otherwise.
  std::string sqlstate;
};

// A query result; owns the PGresult.
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// What a connection must know to reach the server again: the parsed
// connection string (kept only in memory) and the password to scrub.
class PgTarget {
 public:
  // Parses a connection string ("postgresql://..." or "key=value ...").
  // An unparsable one is "invalid connection string" with no detail.
  static std::expected<PgTarget, PgFailure> parse(const std::string& connection_string);

  // `text` with the password cut out, on one line.
  std::string scrub(std::string_view text) const;

  const std::string& connection_string() const { return connection_string_; }

 private:
  std::string connection_string_;
  std::string password_;
};

class PgConnection {
 public:
  // Connects (connect_timeout 10 s unless the string sets one). With
  // `read_only`, every transaction of the session is read only.
  static std::expected<std::unique_ptr<PgConnection>, PgFailure> open(std::shared_ptr<const PgTarget> target,
                                                                      bool read_only);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { PQfinish(conn_); }

  // Runs `sql` with its parameters bound positionally: `params` as $1...,
  // then `bytes` after them, all sent in binary with their lengths; results
  // come in binary. A result whose status is neither COMMAND_OK nor
  // TUPLES_OK is a failure.
  std::expected<PgResult, PgFailure> exec(const char* sql, std::span<const std::string_view> params = {},
                                          std::span<const std::span<const std::uint8_t>> bytes = {});

  bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }

 private:
  PgConnection(PGconn* conn, std::shared_ptr<const PgTarget> target) : conn_(conn), target_(std::move(target)) {}
  PgFailure failure(const PGresult* result) const;

  PGconn* conn_;
  std::shared_ptr<const PgTarget> target_;
};

}  // namespace zetrel::store
