#include "store/pg_connection.h"

#include <vector>

namespace zetrel::store {

namespace {

void ignore_notice(void*, const char*) {}

// SQLSTATE classes after which the session is gone: connection exceptions
// (08) and operator intervention (57: shutdown, termination, crash).
bool session_ended(std::string_view sqlstate) { return sqlstate.starts_with("08") || sqlstate.starts_with("57"); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::expected<PgTarget, PgFailure> PgTarget::parse(const std::string& connection_string) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &error);
  if (!options) {
    // libpq's text quotes the part it could not parse, which may be the
    // password: it is not passed on.
    PQfreemem(error);
    return std::unexpected(PgFailure{"invalid connection string", false, {}});
  }
  PgTarget target;
  target.connection_string_ = connection_string;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) target.password_ = o->val;
  }
  PQconninfoFree(options);
  return target;
}

std::string PgTarget::scrub(std::string_view text) const {
  std::string out(text);
  replace_all(out, connection_string_, "<connection string>");
  replace_all(out, password_, "<password>");
  // One line: libpq's texts end in a newline and indent their hints.
  std::string line;
  bool space = false;
  for (char c : out) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

std::expected<std::unique_ptr<PgConnection>, PgFailure> PgConnection::open(std::shared_ptr<const PgTarget> target,
                                                                          bool read_only) {
  // The connection string comes last so that what it sets wins.
  const char* keywords[] = {"connect_timeout", "client_encoding", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "UTF8", "zetrel", target->connection_string().c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (!conn) return std::unexpected(PgFailure{"cannot connect: out of memory", true, {}});
  if (PQstatus(conn) != CONNECTION_OK) {
    PgFailure failure{"cannot connect: " + target->scrub(PQerrorMessage(conn)), true, {}};
    PQfinish(conn);
    return std::unexpected(std::move(failure));
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  std::unique_ptr<PgConnection> connection(new PgConnection(conn, std::move(target)));
  if (read_only) {
    auto set = connection->exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return connection;
}

std::expected<PgResult, PgFailure> PgConnection::exec(const char* sql, std::span<const std::string_view> params,
                                                      std::span<const std::span<const std::uint8_t>> bytes) {
  // Every parameter travels in binary with its length: texts arrive intact
  // (an embedded NUL is refused by the server, not cut off), and the server
  // takes each parameter's type from where the statement uses it.
  const std::size_t n = params.size() + bytes.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  std::vector<int> formats(n, 1);
  static const char kEmpty = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i].empty() ? &kEmpty : params[i].data();
    lengths[i] = static_cast<int>(params[i].size());
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    values[params.size() + i] = bytes[i].empty() ? &kEmpty : reinterpret_cast<const char*>(bytes[i].data());
    lengths[params.size() + i] = static_cast<int>(bytes[i].size());
  }
  PgResult result(PQexecParams(conn_, sql, static_cast<int>(n), nullptr, values.data(), lengths.data(),
                               formats.data(), /*resultFormat=*/1));
  if (result) {
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  }
  return std::unexpected(failure(result.get()));
}

PgFailure PgConnection::failure(const PGresult* result) const {
  PgFailure f;
  if (result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (state) f.sqlstate = state;
    f.text = target_->scrub(primary ? primary : PQresultErrorMessage(result));
  }
  if (f.text.empty()) f.text = target_->scrub(PQerrorMessage(conn_));
  if (f.text.empty()) f.text = "unknown failure";
  if (!f.sqlstate.empty()) f.text += " (SQLSTATE " + f.sqlstate + ")";
  f.connection_lost = broken() || session_ended(f.sqlstate);
  return f;
}

}  // namespace zetrel::store
