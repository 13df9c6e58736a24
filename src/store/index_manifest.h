#pragma once

// The index manifest: the list of segments that make up one large index.
// UTF-8 text, lines ended by "\n" or "\r\n":
//
//   zetrel-index-manifest-v1          the 24-character magic
//   <64 hex digits>                   one child BlobId per line, in index
//   ...                               order; a final terminator adds no child
//
// Concatenating the keys of the children in this order gives the index.
// DO NOT CHANGE: the layout is read from storage written by the transactor.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace zetrel::store::snapshot {

inline constexpr std::string_view kIndexManifestMagic = "zetrel-index-manifest-v1";  // DO NOT CHANGE

// True exactly when `bytes` begin with the magic; such a blob is always a
// manifest, never a segment.
bool is_index_manifest(core::ByteSpan bytes) noexcept;

// The child ids, or an Other error "malformed index manifest: " + reason,
// the reason being "not UTF-8", "missing magic" or "invalid child id" (the
// first line that is not an id stops decoding).
std::expected<std::vector<BlobId>, IoError> decode_index_manifest(core::ByteSpan bytes);

// The stored form of a manifest listing `children`, each line ended by "\n".
core::ByteVec encode_index_manifest(std::span<const BlobId> children);

// The blobs of one index built from its keys (in index order): segments of
// about `segment_bytes` each (at least one key per segment), and when there
// is more than one segment, a manifest listing them. `root` is the blob the
// database root names: the manifest, or the single segment.
struct IndexBlobs {
  BlobId root;
  std::vector<std::pair<BlobId, core::ByteVec>> blobs;  // segments first, then the manifest
};
IndexBlobs build_index_blobs(std::span<const core::ByteVec> keys, std::size_t segment_bytes);

}  // namespace zetrel::store::snapshot
