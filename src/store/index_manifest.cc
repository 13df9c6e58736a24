/*
 * Splits an index's keys into content-addressed segments and writes or reads the text list that
 * ties several segments together. Building fills segments in key order, names each by its digest,
 * and adds a manifest only when there is more than one, so a reader must test the root blob for
 * the magic before choosing how to decode it.
 */
#include "store/index_manifest.h"

#include <algorithm>

#include "core/utf8.h"
#include "store/segment.h"
#include "store/text_lines.h"

namespace zetrel::store::snapshot {

namespace {

IoError malformed(std::string_view reason) {
  return IoError::other("malformed index manifest: " + std::string(reason));
}

}  // namespace

bool is_index_manifest(core::ByteSpan bytes) noexcept {
  // The size test keeps std::equal inside `bytes`. This is a prefix test: a first line of
  // "zetrel-index-manifest-v12" passes here, yet decoding rejects it because the whole line must
  // match.
  return bytes.size() >= kIndexManifestMagic.size() &&
         std::equal(kIndexManifestMagic.begin(), kIndexManifestMagic.end(), bytes.begin());
}

std::expected<std::vector<BlobId>, IoError> decode_index_manifest(core::ByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return std::unexpected(malformed("not UTF-8"));
  TextLines lines(text);
  const auto magic = lines.next();
  if (!magic || *magic != kIndexManifestMagic) return std::unexpected(malformed("missing magic"));
  std::vector<BlobId> children;
  while (const auto line = lines.next()) {
    auto id = BlobId::from_hex(*line);
    if (!id) return std::unexpected(malformed("invalid child id"));
    children.push_back(*id);
  }
  return children;
}

core::ByteVec encode_index_manifest(std::span<const BlobId> children) {
  core::ByteVec out;
  // Two children of 64 digits need 24 + 1 + 2 * 65 = 155 bytes.
  out.reserve(kIndexManifestMagic.size() + 1 + children.size() * (BlobId::kTextSize + 1));
  out.insert(out.end(), kIndexManifestMagic.begin(), kIndexManifestMagic.end());
  out.push_back('\n');
  for (const auto& id : children) {
    const auto t = id.text();
    out.insert(out.end(), t.begin(), t.end());
    out.push_back('\n');
  }
  return out;
}

IndexBlobs build_index_blobs(std::span<const core::ByteVec> keys, std::size_t segment_bytes) {
  IndexBlobs result{digest({}), {}};
  std::vector<BlobId> segment_ids;
  core::ByteVec segment;
  auto flush = [&] {
    const BlobId id = digest(segment);
    segment_ids.push_back(id);
    result.blobs.emplace_back(id, std::move(segment));
    segment = {};
  };
  for (const auto& key : keys) {
    append_segment_key(segment, key);
    // Checked after appending, so a key is never split and a segment may exceed the limit: with a
    // limit of 100 and keys adding 60 bytes each, segments close at 120.
    if (segment.size() >= segment_bytes) flush();
  }
  // Writes the unfinished last segment. With no keys at all it still writes one empty segment, so
  // there is always a root.
  if (!segment.empty() || segment_ids.empty()) flush();
  if (segment_ids.size() == 1) {
    result.root = segment_ids.front();
    return result;
  }
  core::ByteVec manifest = encode_index_manifest(segment_ids);
  result.root = digest(manifest);
  result.blobs.emplace_back(result.root, std::move(manifest));
  return result;
}

}  // namespace zetrel::store::snapshot
