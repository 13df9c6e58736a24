/*
 * Asks the transactors which storage backend they use and, when wanted, opens the existing store.
 * Both discovery paths start with the same fetch: discover_storage goes on to open the store,
 * while discover_storage_backend stops at the backend's name. Failures while asking become
 * ConnectionFailed or the kind the peer error maps to; failures while choosing or opening the
 * store become Storage errors.
 */
#include "ffi/storage_selection.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "client/client_error.h"
#include "peer/storage_connection.h"

namespace zetrel::ffi {

namespace {

constexpr char kNoBackend[] = "transactor returned no direct-storage backend";

}  // namespace

// An empty connection has no name to give and fails as Storage; otherwise the name follows from
// the alternative held.
std::expected<std::string, FfiError> storage_backend_name(const StorageConnection& backend) {
  if (!backend) return std::unexpected(FfiError(FfiErrorKind::Storage, kNoBackend));
  return std::visit(
      [](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        // An alternative not tested here is reported as "s3", so a backend added to the variant
        // needs its own branch before the else.
        if constexpr (std::is_same_v<B, store::MemoryBackend>) return "memory";
        else if constexpr (std::is_same_v<B, store::FilesystemBackend>) return "filesystem";
        else if constexpr (std::is_same_v<B, store::PostgreSqlBackend>) return "postgres";
        else if constexpr (std::is_same_v<B, store::TabulBackend>) return "tabul";
        else return "s3";
      },
      *backend);
}

// Wraps the error as a client error first, so it is classified by the same rules as errors from a
// connected peer.
FfiError peer_error(peer::PeerError error) {
  return FfiError::from_client(client::ClientError::peer(std::move(error)));
}

FfiError storage_error(const store::StoreError& error) { return storage_error(error.message()); }
FfiError storage_error(const store::IoError& error) { return storage_error(error.message()); }
FfiError storage_error(std::string text) { return FfiError(FfiErrorKind::Storage, std::move(text)); }

runtime::Awaitable<std::expected<StorageConnection, FfiError>> fetch_storage_connection(StorageDiscovery discovery) {
  std::optional<protocol::TlsConfig> tls;
  if (discovery.tls) tls = discovery.tls->into_config();
  auto backend = co_await peer::ask_catalogs(std::move(discovery.endpoints), std::move(discovery.database),
                                             std::move(discovery.token), std::move(tls));
  if (backend) co_return std::move(*backend);
  // With no inner error there is no specific failure to pass on, so a general ConnectionFailed is
  // reported.
  if (!backend.error().error) {
    co_return std::unexpected(
        FfiError(FfiErrorKind::ConnectionFailed, "no transactor endpoint accepted storage discovery"));
  }
  co_return std::unexpected(peer_error(std::move(*backend.error().error)));
}

runtime::Awaitable<std::expected<std::shared_ptr<store::DiscoveredStore>, FfiError>> open_discovered_storage(
    StorageConnection connection) {
  auto spec = store::DiscoveredStoreSpec::from_connection(connection, peer::kOpensPostgres);
  // The spec error's message is optional; without one, the no-backend text is used.
  if (!spec) co_return std::unexpected(storage_error(spec.error().message.value_or(kNoBackend)));
  auto opened = co_await spec->open_existing();
  if (!opened) co_return std::unexpected(storage_error(opened.error()));
  co_return std::move(*opened);
}

runtime::Awaitable<std::expected<std::shared_ptr<store::DiscoveredStore>, FfiError>> discover_storage(
    StorageDiscovery discovery) {
  auto connection = co_await fetch_storage_connection(std::move(discovery));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await open_discovered_storage(std::move(*connection));
}

runtime::Awaitable<std::expected<std::string, FfiError>> discover_storage_backend(StorageDiscovery discovery) {
  auto connection = co_await fetch_storage_connection(std::move(discovery));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return storage_backend_name(*connection);
}

}  // namespace zetrel::ffi
