/*
 * Maps a catalog's description of storage to the store layer's backend type, and asks a list of
 * transactor endpoints in turn for that description. An endpoint that cannot be reached or answers
 * with an error is passed over, and the last such failure is what the caller sees if none answers.
 */
#include "peer/storage_connection.h"

#include <utility>

#include "protocol/wire_clients.h"

namespace zetrel::peer {

namespace v1 = ::zetrel::v1;

std::optional<store::StorageBackend> storage_backend_of(const v1::StorageConnection& s) {
  switch (s.backend_case()) {
    case v1::StorageConnection::kMemory: return store::MemoryBackend{};
    case v1::StorageConnection::kFilesystem: return store::FilesystemBackend{s.filesystem().data_dir()};
    case v1::StorageConnection::kPostgresql:
      return store::PostgreSqlBackend{s.postgresql().connection_string()};
    case v1::StorageConnection::kTabul: return store::TabulBackend{s.tabul().path()};
    case v1::StorageConnection::kS3: return store::S3Backend{};
    case v1::StorageConnection::BACKEND_NOT_SET: break;
  }
  return std::nullopt;
}

std::optional<store::StorageBackend> storage_backend_of(const v1::GetStorageInfoResponse& info) {
  // An unset submessage would read as a default one, so its presence is tested first.
  if (!info.has_storage()) return std::nullopt;
  return storage_backend_of(info.storage());
}

runtime::Awaitable<std::expected<std::optional<store::StorageBackend>, CatalogFailure>> ask_catalogs(
    std::vector<std::string> endpoints, std::string db_name, std::optional<std::string> token,
    std::optional<protocol::TlsConfig> tls) {
  CatalogFailure last;
  for (const std::string& endpoint : endpoints) {
    auto channel = co_await protocol::open_channel(endpoint, tls);
    if (!channel) {
      last = CatalogFailure{endpoint, PeerError::from_wire(channel.error())};
      continue;
    }
    protocol::CatalogClient catalog(*channel, protocol::TokenInterceptor(token));
    v1::GetStorageInfoRequest request;
    request.set_db_name(db_name);
    auto info = co_await catalog.get_storage_info(std::move(request));
    if (!info) {
      last = CatalogFailure{endpoint, PeerError::status(info.error().error_code(), info.error().error_message())};
      continue;
    }
    // An answer ends the search even when it names no backend. If the first endpoint is down and
    // the second answers without storage, the result is an empty optional and a third is not
    // asked.
    co_return storage_backend_of(*info);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace zetrel::peer
