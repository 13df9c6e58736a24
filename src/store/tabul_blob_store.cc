#include "store/tabul_blob_store.h"

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "core/utf8.h"
#include "edn/edn.h"

namespace zetrel::store {

namespace {

constexpr const char* kBlobQuery = "SELECT data FROM zetrel_blobs WHERE id = ?1";
constexpr const char* kRootQuery = "SELECT data FROM zetrel_roots WHERE name = ?1";

// One read-only engine connection with its two statements, prepared on first
// use (a file without the tables opens fine and fails when first queried).
struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* blob_stmt = nullptr;
  sqlite3_stmt* root_stmt = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    sqlite3_finalize(blob_stmt);
    sqlite3_finalize(root_stmt);
    sqlite3_close_v2(db);
  }

  StoreError engine_error() const { return StoreError::tabul(sqlite3_errmsg(db)); }
};

std::expected<std::unique_ptr<Connection>, StoreError> open_connection(const std::string& path,
                                                                       const TabulOptions& options) {
  auto conn = std::make_unique<Connection>();
  // Read-only: the engine never writes the file, never creates it and never
  // runs a journal rollback on it. NOMUTEX: a connection is used by one
  // thread at a time (the pool hands it out exclusively).
  const int rc = sqlite3_open_v2(path.c_str(), &conn->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    return std::unexpected(StoreError::tabul(std::move(text)));
  }
  sqlite3_busy_timeout(conn->db, static_cast<int>(options.busy_timeout.count()));
  return conn;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a float";
    case SQLITE_NULL: return "NULL";
    default: return "an unknown value";
  }
}

// Runs one of the two lookups with `key` bound as its parameter. `what`
// names the row in an invalid-data message ("blob <id>", "root \"name\"").
BlobResult lookup(Connection& conn, sqlite3_stmt*& stmt, const char* sql, std::string_view key,
                  const std::string& what) {
  if (!stmt && sqlite3_prepare_v3(conn.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(conn.engine_error());
  }
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt};
  if (sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) != SQLITE_OK) {
    return std::unexpected(conn.engine_error());
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(conn.engine_error());
  const int type = sqlite3_column_type(stmt, 0);
  const void* data = nullptr;
  if (type == SQLITE_BLOB) {
    data = sqlite3_column_blob(stmt, 0);
  } else if (type == SQLITE_TEXT) {
    data = sqlite3_column_text(stmt, 0);
  } else {
    return std::unexpected(
        StoreError::tabul_invalid_data(what + " holds " + storage_class_name(type) + " instead of bytes"));
  }
  const int size = sqlite3_column_bytes(stmt, 0);
  if (data == nullptr && sqlite3_errcode(conn.db) == SQLITE_NOMEM) return std::unexpected(conn.engine_error());
  if (size <= 0 || data == nullptr) return core::SharedBytes();
  return core::SharedBytes(core::ByteSpan(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
}

}  // namespace

struct TabulBlobStore::Pool {
  static constexpr std::size_t kMaxIdle = 4;

  std::string path;
  TabulOptions options;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;

  // A connection for the caller's exclusive use: an idle one or a new one.
  std::expected<std::unique_ptr<Connection>, StoreError> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        return conn;
      }
    }
    return open_connection(path, options);
  }

  void release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  }

  template <class F>
  BlobResult with_connection(F f) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    BlobResult result = f(**conn);
    release(std::move(*conn));
    return result;
  }
};

std::expected<TabulBlobStore, StoreError> TabulBlobStore::open_existing(const std::filesystem::path& path,
                                                                        TabulOptions options) {
  const std::string& native = path.native();
  if (!core::is_valid_utf8(native)) return std::unexpected(StoreError::tabul_path_not_utf8(native));
  auto pool = std::make_shared<Pool>();
  // A relative path is anchored at the working directory so that names the
  // engine treats specially (the empty name, ":memory:") stay file names.
  pool->path = path.is_absolute() ? native : "./" + native;
  pool->options = options;
  auto first = open_connection(pool->path, options);
  if (!first) return std::unexpected(std::move(first.error()));
  pool->idle.push_back(std::move(*first));
  return TabulBlobStore(std::move(pool));
}

BlobResult TabulBlobStore::get_now(const BlobId& id) const {
  BlobResult result = pool_->with_connection([&](Connection& conn) {
    return lookup(conn, conn.blob_stmt, kBlobQuery, id.text(), "blob " + id.to_string());
  });
  if (result && *result && !matches_digest(id, (*result)->span())) {
    return std::unexpected(StoreError::digest_mismatch(id));
  }
  return result;
}

BlobResult TabulBlobStore::get_root_now(const std::string& name) const {
  return pool_->with_connection([&](Connection& conn) {
    std::string what = "root ";
    edn::display_quoted(name, what);
    return lookup(conn, conn.root_stmt, kRootQuery, name, what);
  });
}

runtime::Awaitable<BlobResult> TabulBlobStore::get(BlobId id) const {
  co_return co_await run_store_blocking([store = *this, id] { return store.get_now(id); });
}

runtime::Awaitable<BlobResult> TabulBlobStore::get_root(std::string name) const {
  co_return co_await run_store_blocking([store = *this, name = std::move(name)] { return store.get_root_now(name); });
}

}  // namespace zetrel::store
