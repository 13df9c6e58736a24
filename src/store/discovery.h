#pragma once

// Turning the transactor's description of its storage into a store this
// process can read directly, and opening it. Discovery only opens storage
// that already exists: nothing is ever created on disk.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/runtime.h"
#include "store/blob_store.h"
#include "store/fs_store.h"
#include "store/pg_blob_store.h"
#include "store/tabul_blob_store.h"

namespace zetrel::store {

// The backend of a storage-connection message, as the transactor's catalog
// announces it (the wire layer converts its message into this).
struct MemoryBackend {};
struct FilesystemBackend {
  std::string data_dir;
};
struct PostgreSqlBackend {
  std::string connection_string;  // may carry a password: never shown
};
struct TabulBackend {
  std::string path;  // the SQLite-format database file
};
struct S3Backend {};
using StorageBackend = std::variant<MemoryBackend, FilesystemBackend, PostgreSqlBackend, TabulBackend, S3Backend>;

// Why a backend cannot be read directly; `message` is nothing when no
// backend was offered (the caller then reports its own text).
struct DiscoveryRefusal {
  std::optional<std::string> message;
  bool operator==(const DiscoveryRefusal&) const = default;
};

class DiscoveredStore;

struct DiscoveredStoreSpec {
  struct Filesystem {
    std::filesystem::path directory;
    bool operator==(const Filesystem&) const = default;
  };
  struct Tabul {
    std::filesystem::path file;
    bool operator==(const Tabul&) const = default;
  };
  struct PostgreSql {
    std::string connection_string;
    bool operator==(const PostgreSql&) const = default;
  };
  std::variant<Filesystem, Tabul, PostgreSql> location;

  // Filesystem (data dir / "store") and SQL-file backends translate; so does
  // PostgreSQL when the caller's build reads it (`with_postgres`), and it is
  // refused otherwise; the memory and S3 backends are refused with their
  // messages, and an absent backend with no message. Touches no file.
  static std::expected<DiscoveredStoreSpec, DiscoveryRefusal> from_connection(
      const std::optional<StorageBackend>& backend, bool with_postgres = false);

  // Opens the existing store: Unreachable (naming the path) when the store
  // directory lacks a blobs/ or roots/ directory, or the SQL path is not an
  // existing regular file (both following symbolic links); otherwise the
  // store's own open errors (for PostgreSQL: the server unreachable or the
  // credentials refused). The store is shared: it serves any number of
  // concurrent reads.
  runtime::Awaitable<std::expected<std::shared_ptr<DiscoveredStore>, StoreError>> open_existing() const;
  // The same, on the calling thread.
  std::expected<std::shared_ptr<DiscoveredStore>, StoreError> open_existing_now() const;

  bool operator==(const DiscoveredStoreSpec&) const = default;
};

// An opened store: forwards every read to the store it holds, with that
// store's results and errors unchanged.
class DiscoveredStore final : public BlobStore, public RootStore {
 public:
  explicit DiscoveredStore(FsStore store) : store_(std::move(store)) {}
  explicit DiscoveredStore(TabulBlobStore store) : store_(std::move(store)) {}
  explicit DiscoveredStore(PgBlobStore store) : store_(std::move(store)) {}

  runtime::Awaitable<BlobResult> get(BlobId id) const override;
  runtime::Awaitable<BlobResult> get_root(std::string name) const override;

  const std::variant<FsStore, TabulBlobStore, PgBlobStore>& store() const noexcept { return store_; }

 private:
  std::variant<FsStore, TabulBlobStore, PgBlobStore> store_;
};

}  // namespace zetrel::store
