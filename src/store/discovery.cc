/*
 * Turns a description of where another process keeps its data into a spec, then opens that spec as
 * a store for direct reads. The first step works on values alone and either yields a location or a
 * refusal; the second checks that the storage is there and then opens the matching store type. The
 * opened store keeps one of three concrete stores in a variant, and each read is passed to
 * whichever is held. A new storage kind therefore needs a branch in the translation, in the
 * opening step and in both reads.
 */
#include "store/discovery.h"

#include <system_error>

namespace zetrel::store {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::expected<DiscoveredStoreSpec, DiscoveryRefusal> refuse(std::string message) {
  // The message is always set here, unlike the absent-backend refusal, which carries nullopt so
  // that callers can tell the two apart.
  return std::unexpected(DiscoveryRefusal{std::move(message)});
}

// Both tests follow symbolic links; any failure to look counts as "no".
bool directory_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}
bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::expected<DiscoveredStoreSpec, DiscoveryRefusal> DiscoveredStoreSpec::from_connection(
    const std::optional<StorageBackend>& backend, bool with_postgres) {
  if (!backend) return std::unexpected(DiscoveryRefusal{std::nullopt});
  // std::visit needs the same return type from every lambda, so those that build a spec spell the
  // expected type out, while the others get it from refuse.
  return std::visit(
      Overloaded{
          [](const MemoryBackend&) { return refuse("memory storage is confined to the transactor process"); },
          [](const FilesystemBackend& b) -> std::expected<DiscoveredStoreSpec, DiscoveryRefusal> {
            // A data_dir of "/srv/z" gives "/srv/z/store", and blobs are then looked for in
            // "/srv/z/store/blobs".
            return DiscoveredStoreSpec{Filesystem{std::filesystem::path(b.data_dir) / "store"}};
          },
          [&](const PostgreSqlBackend& b) -> std::expected<DiscoveredStoreSpec, DiscoveryRefusal> {
            if (!with_postgres) return refuse("this build lacks PostgreSQL direct-storage support");
            return DiscoveredStoreSpec{PostgreSql{b.connection_string}};
          },
          [](const TabulBackend& b) -> std::expected<DiscoveredStoreSpec, DiscoveryRefusal> {
            return DiscoveredStoreSpec{Tabul{std::filesystem::path(b.path)}};
          },
          [](const S3Backend&) { return refuse("this build lacks S3 direct-storage support"); },
      },
      *backend);
}

std::expected<std::shared_ptr<DiscoveredStore>, StoreError> DiscoveredStoreSpec::open_existing_now() const {
  if (const auto* fs = std::get_if<Filesystem>(&location)) {
    // This test must come before FsStore::open, which creates missing subdirectories: without it a
    // wrong path would turn into a new, empty store.
    if (!directory_exists(fs->directory / "blobs") || !directory_exists(fs->directory / "roots")) {
      return std::unexpected(StoreError::unreachable(fs->directory.string()));
    }
    // Both subdirectories exist, so opening creates nothing.
    auto store = FsStore::open(fs->directory);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::make_shared<DiscoveredStore>(std::move(*store));
  }
  if (const auto* pg = std::get_if<PostgreSql>(&location)) {
    auto store = PgBlobStore::open_existing(pg->connection_string);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::make_shared<DiscoveredStore>(std::move(*store));
  }
  // The two branches above have returned, so Tabul is what remains. An alternative added to the
  // variant needs its own branch before this line, or std::get throws.
  const auto& tabul = std::get<Tabul>(location);
  if (!regular_file_exists(tabul.file)) return std::unexpected(StoreError::unreachable(tabul.file.string()));
  auto store = TabulBlobStore::open_existing(tabul.file);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<DiscoveredStore>(std::move(*store));
}

runtime::Awaitable<std::expected<std::shared_ptr<DiscoveredStore>, StoreError>> DiscoveredStoreSpec::open_existing() const {
  // The job captures a copy of the spec, so the worker does not read through `this`.
  co_return co_await run_store_blocking([spec = *this] { return spec.open_existing_now(); });
}

runtime::Awaitable<BlobResult> DiscoveredStore::get(BlobId id) const {
  if (const auto* fs = std::get_if<FsStore>(&store_)) co_return co_await fs->get(id);
  if (const auto* pg = std::get_if<PgBlobStore>(&store_)) co_return co_await pg->get(id);
  co_return co_await std::get<TabulBlobStore>(store_).get(id);
}

runtime::Awaitable<BlobResult> DiscoveredStore::get_root(std::string name) const {
  // Moving `name` in one branch leaves it intact for the others, because a taken branch ends the
  // coroutine.
  if (const auto* fs = std::get_if<FsStore>(&store_)) co_return co_await fs->get_root(std::move(name));
  if (const auto* pg = std::get_if<PgBlobStore>(&store_)) co_return co_await pg->get_root(std::move(name));
  co_return co_await std::get<TabulBlobStore>(store_).get_root(std::move(name));
}

}  // namespace zetrel::store
