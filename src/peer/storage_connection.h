#pragma once

// What a transactor's catalog says about where a database's storage lives,
// as the store layer describes backends.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "peer/peer_error.h"
#include "protocol/channel.h"
#include "runtime/runtime.h"
#include "store/discovery.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::peer {

// Whether local peers of this build open PostgreSQL storage that a catalog
// names (the ZETREL_WITH_POSTGRES build option; the store itself is always
// built). Without it, discovery refuses PostgreSQL.
#if defined(ZETREL_WITH_POSTGRES)
inline constexpr bool kOpensPostgres = true;
#else
inline constexpr bool kOpensPostgres = false;
#endif

// The backend a storage-connection message names; nothing when it names none.
std::optional<store::StorageBackend> storage_backend_of(const ::zetrel::v1::StorageConnection& connection);

// The backend of a catalog answer; nothing when the answer offers no storage.
std::optional<store::StorageBackend> storage_backend_of(const ::zetrel::v1::GetStorageInfoResponse& info);

// Why no transactor answered: the last endpoint's failure (empty `endpoint`
// and no error when there were no endpoints).
struct CatalogFailure {
  std::string endpoint;
  std::optional<PeerError> error;
};

// Asks each endpoint's catalog in turn where `db_name`'s storage is; the
// first answer wins.
runtime::Awaitable<std::expected<std::optional<store::StorageBackend>, CatalogFailure>> ask_catalogs(
    std::vector<std::string> endpoints, std::string db_name, std::optional<std::string> token,
    std::optional<protocol::TlsConfig> tls);

}  // namespace zetrel::peer
