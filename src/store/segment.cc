/*
 * Packs keys into one length-prefixed byte string and unpacks it again, copying each key out so
 * the decoded list does not depend on the input buffer.
 */
#include "store/segment.h"

namespace zetrel::store::snapshot {

std::expected<std::vector<core::ByteVec>, IoError> decode_segment_keys(core::ByteSpan bytes) {
  std::vector<core::ByteVec> keys;
  auto done = for_each_segment_key(bytes, [&keys](core::ByteSpan key) { keys.emplace_back(key.begin(), key.end()); });
  if (!done) return std::unexpected(std::move(done.error()));
  return keys;
}

void append_segment_key(core::ByteVec& segment, core::ByteSpan key) {
  const std::uint64_t n = key.size();
  // The highest byte goes first: a 300-byte key gets the prefix 00 00 00 00 00 00 01 2C.
  for (int shift = 56; shift >= 0; shift -= 8) segment.push_back(static_cast<std::uint8_t>(n >> shift));
  segment.insert(segment.end(), key.begin(), key.end());
}

core::ByteVec encode_segment(std::span<const core::ByteVec> keys) {
  std::size_t total = 0;
  for (const auto& key : keys) total += kSegmentLengthSize + key.size();
  core::ByteVec segment;
  segment.reserve(total);
  for (const auto& key : keys) append_segment_key(segment, key);
  return segment;
}

}  // namespace zetrel::store::snapshot
