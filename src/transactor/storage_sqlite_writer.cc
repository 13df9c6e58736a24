// The SQLite-format store writer: the two tables TabulBlobStore reads, in a
// file kept in WAL mode, so that readers (which open it read-only) read the
// last committed state while a publication is being written and never wait
// for it. synchronous = FULL: a put is on disk when its COMMIT returns. Each
// put_blobs and put_roots call is one transaction; statements bind their
// parameters.
//
// A new file is created with mode 0640 (before the umask) before the engine
// opens it; the engine gives its -wal and -shm files the same mode.

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>

#include "transactor/publisher.h"
#include "transactor/storage_files.h"

namespace zetrel::transactor {

namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
// How long a write waits for another connection's lock (a reader replaying
// the WAL after a crash holds one briefly).
constexpr int kBusyTimeoutMs = 10'000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS zetrel_blobs (id TEXT PRIMARY KEY, data BLOB);"
    "CREATE TABLE IF NOT EXISTS zetrel_roots (name TEXT PRIMARY KEY, data BLOB);";
constexpr const char* kPutBlob = "INSERT OR IGNORE INTO zetrel_blobs (id, data) VALUES (?1, ?2)";
constexpr const char* kPutRoot =
    "INSERT INTO zetrel_roots (name, data) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET data = excluded.data";
constexpr const char* kGetRoot = "SELECT data FROM zetrel_roots WHERE name = ?1";

std::unexpected<PublishError> fail(std::string message) { return std::unexpected(PublishError{std::move(message)}); }

class SqliteWriter final : public StorageWriter {
 public:
  SqliteWriter(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;
  ~SqliteWriter() override {
    sqlite3_finalize(put_blob_);
    sqlite3_finalize(put_root_);
    sqlite3_finalize(get_root_);
    sqlite3_close_v2(db_);
  }

  std::expected<void, PublishError> setup() {
    // The journal mode answers with the mode in force; anything but "wal"
    // (a file on a filesystem without shared memory, say) is refused.
    sqlite3_stmt* mode = nullptr;
    if (!prepare("PRAGMA journal_mode = WAL", mode)) return engine_error("set WAL mode");
    const int rc = sqlite3_step(mode);
    const bool wal = rc == SQLITE_ROW &&
                     std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) == "wal";
    sqlite3_finalize(mode);
    if (rc != SQLITE_ROW) return engine_error("set WAL mode");
    if (!wal) return fail("Tabul store " + file_.string() + " cannot use WAL mode");
    for (const char* sql : {"PRAGMA synchronous = FULL", "PRAGMA journal_size_limit = 67108864", kSchema}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error("set up");
    }
    return {};
  }

  std::expected<void, PublishError> put_blobs(
      const std::vector<std::pair<store::BlobId, core::ByteVec>>& blobs) override {
    if (blobs.empty()) return {};
    return in_transaction("write blobs", [&]() -> bool {
      for (const auto& [id, bytes] : blobs) {
        if (!put(put_blob_, kPutBlob, id.text(), bytes)) return false;
      }
      return true;
    });
  }

  std::expected<void, PublishError> put_roots(
      const std::vector<std::pair<std::string, core::ByteVec>>& roots) override {
    if (roots.empty()) return {};
    return in_transaction("write roots", [&]() -> bool {
      for (const auto& [name, bytes] : roots) {
        if (!put(put_root_, kPutRoot, name, bytes)) return false;
      }
      return true;
    });
  }

  std::expected<std::optional<core::ByteVec>, PublishError> get_root(const std::string& name) override {
    if (!get_root_ && !prepare(kGetRoot, get_root_)) return engine_error("read root");
    Reset reset{get_root_};
    if (sqlite3_bind_text(get_root_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) != SQLITE_OK) {
      return engine_error("read root");
    }
    const int rc = sqlite3_step(get_root_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return engine_error("read root");
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(get_root_, 0));
    const int size = sqlite3_column_bytes(get_root_, 0);
    if (size <= 0 || !data) return core::ByteVec{};
    return core::ByteVec(data, data + size);
  }

 private:
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };

  bool prepare(const char* sql, sqlite3_stmt*& stmt) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK;
  }

  std::unexpected<PublishError> engine_error(std::string_view what) {
    return fail("Tabul store " + file_.string() + ": cannot " + std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  // One row: `key` and `bytes` bound as ?1 and ?2.
  bool put(sqlite3_stmt*& stmt, const char* sql, std::string_view key, const core::ByteVec& bytes) {
    if (!stmt && !prepare(sql, stmt)) return false;
    Reset reset{stmt};
    if (sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) != SQLITE_OK) return false;
    // A zero-length blob (not NULL) for empty bytes.
    if (sqlite3_bind_blob64(stmt, 2, bytes.empty() ? "" : static_cast<const void*>(bytes.data()), bytes.size(),
                            SQLITE_STATIC) != SQLITE_OK) {
      return false;
    }
    return sqlite3_step(stmt) == SQLITE_DONE;
  }

  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back when it or
  // the commit fails.
  template <class Body>
  std::expected<void, PublishError> in_transaction(std::string_view what, Body body) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(what);
    if (!body() || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto error = engine_error(what);
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return error;
    }
    return {};
  }

  sqlite3* db_;
  std::filesystem::path file_;
  sqlite3_stmt* put_blob_ = nullptr;
  sqlite3_stmt* put_root_ = nullptr;
  sqlite3_stmt* get_root_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<StorageWriter>, PublishError> open_sqlite_writer(const std::filesystem::path& file) {
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (auto made = files::create_directories(dir, kDirMode); !made) return fail(made.error());
  files::Fd created = files::open_file(file, O_RDWR | O_CREAT | O_EXCL, kFileMode);
  if (!created.ok() && errno != EEXIST) return fail(files::failure("create", file, errno));
  if (created.ok()) {
    if (auto closed = created.close(file); !closed) return fail(closed.error());
    if (auto synced = files::sync_directory(dir); !synced) return fail(synced.error());
  }
  // A relative path is anchored at the working directory so that names the
  // engine treats specially (":memory:") stay file names.
  const std::string name = file.is_absolute() ? file.string() : "./" + file.string();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail("Tabul store " + file.string() + ": cannot open: " + text);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto writer = std::make_unique<SqliteWriter>(db, file);
  if (auto ready = writer->setup(); !ready) return std::unexpected(std::move(ready.error()));
  return writer;
}

}  // namespace zetrel::transactor
