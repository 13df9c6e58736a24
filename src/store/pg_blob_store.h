#pragma once

// A store kept in a PostgreSQL database, in the two tables the SQLite-format
// store uses:
//
//   zetrel_roots (name text primary key, data bytea)   one row per root
//   zetrel_blobs (id text primary key, data bytea)     one row per blob, id = its BlobId
//
// Read only: every session is set to read-only transactions, and tables are
// never created. Queries bind their parameters and take binary results.
// Reads run on the runtime's blocking pool, each on a connection of a small
// pool. A read that finds its pooled connection lost (the server restarted,
// say) is retried once on a fresh connection.
//
// No error text holds the connection string or its password.

#include <expected>
#include <memory>
#include <string>

#include "store/blob_store.h"

namespace zetrel::store {

class PgBlobStore final : public BlobStore, public RootStore {
 public:
  // Connects once to check that the server is reachable and accepts the
  // credentials; PostgreSql when it does not, or when the string does not
  // parse. A database without the tables opens, and its reads fail with
  // PostgreSql (SQLSTATE 42P01).
  static std::expected<PgBlobStore, StoreError> open_existing(const std::string& connection_string);

  // Nothing without a row; PostgreSql on any engine failure and when the
  // data column is NULL; DigestMismatch when the content does not hash to `id`.
  runtime::Awaitable<BlobResult> get(BlobId id) const override;
  // Nothing without a row; PostgreSql as for get.
  runtime::Awaitable<BlobResult> get_root(std::string name) const override;

  // The same operations run on the calling thread.
  BlobResult get_now(const BlobId& id) const;
  BlobResult get_root_now(const std::string& name) const;

  struct Pool;

 private:
  explicit PgBlobStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;  // shared by copies of the handle
};

}  // namespace zetrel::store
