// The PostgreSQL store writer: the two tables PgBlobStore reads, created when
// absent. Each put_blobs and put_roots call is one transaction, durable when
// its COMMIT returns (under the server's default synchronous_commit), so the
// blobs of a publication are committed before the root that names them is
// written. Statements bind their parameters.
//
// A call that finds the connection lost (a server restart) reconnects and
// runs once more: blobs are inserted only when absent and roots replaced
// whole, so running a transaction twice, or after a COMMIT whose answer was
// lost, leaves the same rows. Error texts never hold the connection string
// or its password.

#include <utility>

#include "store/pg_connection.h"
#include "transactor/publisher.h"

namespace zetrel::transactor {

namespace {

// Looked up before creating: CREATE TABLE IF NOT EXISTS needs the CREATE
// privilege on the schema even when the table is there, and a role that
// only writes rows need not hold it once the tables exist.
constexpr const char* kTableExists = "SELECT to_regclass($1) IS NOT NULL";
constexpr std::pair<const char*, const char*> kTables[] = {
    {"zetrel_blobs", "CREATE TABLE IF NOT EXISTS zetrel_blobs (id text PRIMARY KEY, data bytea)"},
    {"zetrel_roots", "CREATE TABLE IF NOT EXISTS zetrel_roots (name text PRIMARY KEY, data bytea)"},
};
constexpr const char* kPutBlob = "INSERT INTO zetrel_blobs (id, data) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING";
constexpr const char* kPutRoot =
    "INSERT INTO zetrel_roots (name, data) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET data = excluded.data";
constexpr const char* kGetRoot = "SELECT data FROM zetrel_roots WHERE name = $1";

using store::PgConnection;
using store::PgFailure;

std::unexpected<PublishError> fail(std::string_view what, const PgFailure& failure) {
  return std::unexpected(PublishError{"PostgreSQL store: cannot " + std::string(what) + ": " + failure.text});
}

class PgWriter final : public StorageWriter {
 public:
  PgWriter(std::shared_ptr<const store::PgTarget> target, std::unique_ptr<PgConnection> conn)
      : target_(std::move(target)), conn_(std::move(conn)) {}

  std::expected<void, PublishError> setup() {
    auto made = with_retry([&](PgConnection& c) -> std::expected<void, PgFailure> {
      for (const auto& [table, create] : kTables) {
        const std::string_view params[] = {table};
        auto exists = c.exec(kTableExists, params);
        if (!exists) return std::unexpected(std::move(exists.error()));
        // A binary boolean: one byte, 1 for true.
        if (PQgetlength(exists->get(), 0, 0) == 1 && *PQgetvalue(exists->get(), 0, 0) == 1) continue;
        if (auto r = c.exec(create); !r) return std::unexpected(std::move(r.error()));
      }
      return {};
    });
    if (!made) return fail("create the tables", made.error());
    return {};
  }

  std::expected<void, PublishError> put_blobs(
      const std::vector<std::pair<store::BlobId, core::ByteVec>>& blobs) override {
    return put_all(kPutBlob, blobs, "write blobs");
  }

  std::expected<void, PublishError> put_roots(
      const std::vector<std::pair<std::string, core::ByteVec>>& roots) override {
    return put_all(kPutRoot, roots, "write roots");
  }

  std::expected<std::optional<core::ByteVec>, PublishError> get_root(const std::string& name) override {
    auto read = with_retry([&](PgConnection& c) -> std::expected<std::optional<core::ByteVec>, PgFailure> {
      const std::string_view params[] = {name};
      auto r = c.exec(kGetRoot, params);
      if (!r) return std::unexpected(std::move(r.error()));
      if (PQntuples(r->get()) == 0) return std::nullopt;
      const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r->get(), 0, 0));
      return core::ByteVec(data, data + PQgetlength(r->get(), 0, 0));
    });
    if (!read) return fail("read root", read.error());
    return std::move(*read);
  }

 private:
  // Every (key, bytes) row through `sql` ($1 the key, $2 the bytes), in one
  // transaction.
  template <class Key>
  std::expected<void, PublishError> put_all(const char* sql, const std::vector<std::pair<Key, core::ByteVec>>& rows,
                                            std::string_view what) {
    if (rows.empty()) return {};
    auto written = in_transaction([&](PgConnection& c) -> std::expected<void, PgFailure> {
      for (const auto& [key, bytes] : rows) {
        const std::string_view params[] = {key_text(key)};
        const std::span<const std::uint8_t> data[] = {bytes};
        if (auto r = c.exec(sql, params, data); !r) return std::unexpected(std::move(r.error()));
      }
      return {};
    });
    if (!written) return fail(what, written.error());
    return {};
  }
  static std::string_view key_text(const store::BlobId& id) { return id.text(); }
  static std::string_view key_text(const std::string& name) { return name; }

  // Runs `body` on the connection; when the connection turns out lost,
  // reconnects and runs it once more.
  template <class Body>
  auto with_retry(Body body) -> std::invoke_result_t<Body&, PgConnection&> {
    for (int attempt = 0;; ++attempt) {
      if (!conn_ || conn_->broken()) {
        auto fresh = PgConnection::open(target_, /*read_only=*/false);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        conn_ = std::move(*fresh);
      }
      auto result = body(*conn_);
      if (result || attempt > 0 || !(result.error().connection_lost || conn_->broken())) return result;
      conn_.reset();
    }
  }

  // `body` between BEGIN and COMMIT, rolled back when it fails.
  template <class Body>
  std::expected<void, PgFailure> in_transaction(Body body) {
    return with_retry([&](PgConnection& c) -> std::expected<void, PgFailure> {
      if (auto r = c.exec("BEGIN"); !r) return std::unexpected(std::move(r.error()));
      auto done = body(c);
      if (done) {
        if (auto r = c.exec("COMMIT"); !r) done = std::unexpected(std::move(r.error()));
      }
      if (!done && !c.broken()) c.exec("ROLLBACK");
      return done;
    });
  }

  std::shared_ptr<const store::PgTarget> target_;
  std::unique_ptr<PgConnection> conn_;
};

}  // namespace

std::expected<std::unique_ptr<StorageWriter>, PublishError> open_pg_writer(const std::string& connection_string) {
  auto target = store::PgTarget::parse(connection_string);
  if (!target) return fail("open", target.error());
  auto shared = std::make_shared<const store::PgTarget>(std::move(*target));
  auto conn = PgConnection::open(shared, /*read_only=*/false);
  if (!conn) return fail("open", conn.error());
  auto writer = std::make_unique<PgWriter>(std::move(shared), std::move(*conn));
  if (auto ready = writer->setup(); !ready) return std::unexpected(std::move(ready.error()));
  return writer;
}

}  // namespace zetrel::transactor
