#pragma once

// What a transactor's catalog says about where a database's storage lives,
// as the store layer describes backends.

#include <optional>

#include "store/discovery.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::peer {

// The backend a storage-connection message names; nothing when it names none.
std::optional<store::StorageBackend> storage_backend_of(const ::zetrel::v1::StorageConnection& connection);

// The backend of a catalog answer; nothing when the answer offers no storage.
std::optional<store::StorageBackend> storage_backend_of(const ::zetrel::v1::GetStorageInfoResponse& info);

}  // namespace zetrel::peer
