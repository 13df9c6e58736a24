#pragma once

// Loading the snapshot the transactor last published: the database root, the
// metadata root, and the segments of the eavt index, turned into a database
// value at the root's basis.
//
// Segments are fetched a bounded number at a time, ahead of the one being
// decoded, and decoded on the blocking pool as they arrive; each segment's
// bytes are dropped once it is decoded. Whatever the order in which fetches
// finish, the datoms are put together in index order and the failure
// reported is the first one in index order, so a given storage always gives
// the same answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "peer/peer_storage.h"
#include "peer/snapshot_error.h"
#include "runtime/runtime.h"

namespace zetrel::peer {

// The newest root format this peer reads.
inline constexpr std::uint32_t kSupportedStorageFormat = 4;

struct LoadedSnapshot {
  std::uint64_t basis_t = 0;
  // The value at basis_t, with the loaded schema, idents and keyword table.
  // Its history is what the snapshot holds: current datoms only.
  db::Db db;
  core::Schema schema;
  core::Idents idents;
  std::shared_ptr<const core::KeywordInterner> interner;
  // What was read: the segments of the eavt index and their stored bytes.
  std::size_t segments = 0;
  std::uint64_t segment_bytes = 0;
};

struct SnapshotLoadOptions {
  // Segment fetches in flight at once (at least 1).
  std::size_t max_in_flight = 8;
};

// Nothing when the storage holds no root for the database, or a root without
// indexes: the peer then starts from basis 0. Errors:
//   MalformedRoot       the database root does not decode
//   UnsupportedFormat   its version is above kSupportedStorageFormat
//   NoMetadataRoot      the metadata root is missing
//   Codec               the metadata does not decode
//   Store               a read failed; "reachable blob is missing: <id>" for
//                       a missing index blob; "store I/O failed: malformed
//                       index manifest: ..." / "...: truncated segment"
//   Encoding            a key that is not a datom
runtime::Awaitable<std::expected<std::optional<LoadedSnapshot>, SnapshotError>> load_current_snapshot(
    std::shared_ptr<const PeerStorage> storage, std::string db_name, SnapshotLoadOptions options = {});

}  // namespace zetrel::peer
