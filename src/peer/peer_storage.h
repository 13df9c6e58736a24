#pragma once

// The local peer's read-only view of the transactor's published storage.
// Only the interface exists so far: the connection configuration
// carries one, and the start-up's storage branch (opening encrypted storage,
// loading the published snapshot) arrives with its implementations.

#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "peer/snapshot_error.h"
#include "store/blob_id.h"

namespace zetrel::peer {

// Shared and thread-safe: implementations are immutable after construction.
class PeerStorage {
 public:
  virtual ~PeerStorage() = default;
  // The blob's content, or nothing when the storage has no such blob.
  virtual asio::awaitable<std::expected<std::optional<core::ByteVec>, SnapshotError>> get_blob(
      store::BlobId id) const = 0;
  // The named root's bytes, or nothing when it does not exist.
  virtual asio::awaitable<std::expected<std::optional<core::ByteVec>, SnapshotError>> get_peer_root(
      std::string name) const = 0;
};

}  // namespace zetrel::peer
