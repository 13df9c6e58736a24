#include "store/pg_blob_store.h"

#include <vector>

#include "core/thread_annotations.h"
#include "edn/edn.h"
#include "store/pg_connection.h"

namespace zetrel::store {

namespace {

constexpr const char* kBlobQuery = "SELECT data FROM zetrel_blobs WHERE id = $1";
constexpr const char* kRootQuery = "SELECT data FROM zetrel_roots WHERE name = $1";

StoreError store_error(const PgFailure& failure) { return StoreError::postgresql(failure.text); }

// One lookup with `key` bound as $1. `what` names the row in a message
// ("blob <id>", "root \"name\"").
std::expected<std::optional<core::SharedBytes>, PgFailure> lookup(PgConnection& conn, const char* sql,
                                                                  std::string_view key, const std::string& what) {
  const std::string_view params[] = {key};
  auto result = conn.exec(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  PGresult* r = result->get();
  if (PQntuples(r) == 0) return std::nullopt;
  if (PQgetisnull(r, 0, 0)) return std::unexpected(PgFailure{what + " holds NULL instead of bytes", false, {}});
  const int size = PQgetlength(r, 0, 0);
  if (size <= 0) return core::SharedBytes();
  const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, 0));
  return core::SharedBytes(core::ByteSpan(data, static_cast<std::size_t>(size)));
}

}  // namespace

struct PgBlobStore::Pool {
  static constexpr std::size_t kMaxIdle = 4;

  std::shared_ptr<const PgTarget> target;
  core::Mutex mutex;
  std::vector<std::unique_ptr<PgConnection>> idle ZETREL_GUARDED_BY(mutex);

  // A connection for the caller's exclusive use: an idle one or, with
  // `fresh` or none idle, a new one.
  std::expected<std::unique_ptr<PgConnection>, PgFailure> acquire(bool fresh) {
    if (!fresh) {
      core::MutexLock lock(mutex);
      if (!idle.empty()) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        return conn;
      }
    }
    return PgConnection::open(target, /*read_only=*/true);
  }

  void release(std::unique_ptr<PgConnection> conn) {
    core::MutexLock lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  }

  // A lost connection means the others idle beside it are most likely lost
  // too (a server restart ends every session): they are all dropped.
  void drop_idle() {
    std::vector<std::unique_ptr<PgConnection>> dropped;
    core::MutexLock lock(mutex);
    dropped.swap(idle);
  }

  // Runs `f` on a pooled connection; when the connection turns out lost,
  // once more on a fresh one.
  template <class F>
  BlobResult with_connection(F f) {
    for (int attempt = 0;; ++attempt) {
      auto conn = acquire(/*fresh=*/attempt > 0);
      if (!conn) return std::unexpected(store_error(conn.error()));
      auto result = f(**conn);
      if (result) {
        release(std::move(*conn));
        return std::move(*result);
      }
      if (!result.error().connection_lost && !(*conn)->broken()) {
        release(std::move(*conn));
        return std::unexpected(store_error(result.error()));
      }
      drop_idle();
      if (attempt > 0) return std::unexpected(store_error(result.error()));
    }
  }
};

std::expected<PgBlobStore, StoreError> PgBlobStore::open_existing(const std::string& connection_string) {
  auto target = PgTarget::parse(connection_string);
  if (!target) return std::unexpected(store_error(target.error()));
  auto pool = std::make_shared<Pool>();
  pool->target = std::make_shared<const PgTarget>(std::move(*target));
  auto first = PgConnection::open(pool->target, /*read_only=*/true);
  if (!first) return std::unexpected(store_error(first.error()));
  pool->release(std::move(*first));
  return PgBlobStore(std::move(pool));
}

BlobResult PgBlobStore::get_now(const BlobId& id) const {
  BlobResult result = pool_->with_connection(
      [&](PgConnection& conn) { return lookup(conn, kBlobQuery, id.text(), "blob " + id.to_string()); });
  if (result && *result && !matches_digest(id, (*result)->span())) {
    return std::unexpected(StoreError::digest_mismatch(id));
  }
  return result;
}

BlobResult PgBlobStore::get_root_now(const std::string& name) const {
  return pool_->with_connection([&](PgConnection& conn) {
    std::string what = "root ";
    edn::display_quoted(name, what);
    return lookup(conn, kRootQuery, name, what);
  });
}

runtime::Awaitable<BlobResult> PgBlobStore::get(BlobId id) const {
  co_return co_await run_store_blocking([store = *this, id] { return store.get_now(id); });
}

runtime::Awaitable<BlobResult> PgBlobStore::get_root(std::string name) const {
  co_return co_await run_store_blocking([store = *this, name = std::move(name)] { return store.get_root_now(name); });
}

}  // namespace zetrel::store
