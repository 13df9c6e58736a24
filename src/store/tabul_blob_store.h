#pragma once

// A store kept in one SQLite-format database file with two tables:
//
//   zetrel_roots (name TEXT, data BLOB)   one row per root
//   zetrel_blobs (id TEXT, data BLOB)     one row per blob, id = its BlobId
//
// The file is opened read-only and never written; tables are never created.
// Queries use bound parameters only. Reads run on the runtime's blocking
// pool, each on a connection of a small pool, so concurrent reads do not
// queue behind one another.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "store/blob_store.h"

namespace zetrel::store {

struct TabulOptions {
  // How long a read waits for a writer's lock on the file before it fails
  // with "database is locked".
  std::chrono::milliseconds busy_timeout{1000};
};

class TabulBlobStore final : public BlobStore, public RootStore {
 public:
  // Opens the existing file at `path`: TabulPathNotUtf8 when the path is not
  // UTF-8; Tabul with the engine's text when the engine cannot open it. A
  // file that is not a database or lacks the tables opens, and its reads fail
  // with Tabul.
  static std::expected<TabulBlobStore, StoreError> open_existing(const std::filesystem::path& path,
                                                                 TabulOptions options = {});

  // Nothing without a row; Tabul on any engine failure; TabulInvalidData when
  // the data column is neither a blob nor a text; DigestMismatch when the
  // content does not hash to `id`.
  runtime::Awaitable<BlobResult> get(BlobId id) const override;
  // Nothing without a row; Tabul and TabulInvalidData as for get.
  runtime::Awaitable<BlobResult> get_root(std::string name) const override;

  // The same operations run on the calling thread.
  BlobResult get_now(const BlobId& id) const;
  BlobResult get_root_now(const std::string& name) const;

  struct Pool;

 private:
  explicit TabulBlobStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;  // shared by copies of the handle
};

}  // namespace zetrel::store
