#pragma once

// A segment: a batch of datom keys (history form, with the tx and added
// suffix) in index order. Binary, one record per key:
//
//   offset  size  field
//   0       8     n: key length, unsigned big-endian
//   8       n     the key's bytes
//
// The segment ends exactly after its last record; the empty byte string is
// an empty segment. DO NOT CHANGE: the layout is read from storage written
// by the transactor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "store/io_error.h"

namespace zetrel::store::snapshot {

inline constexpr std::size_t kSegmentLengthSize = 8;  // DO NOT CHANGE

// Calls `visit(ByteSpan key)` for each key in order, the spans pointing into
// `bytes`. An Other error "truncated segment" when a length or a key runs
// past the end; the keys before it have been visited.
template <class Visit>
std::expected<void, IoError> for_each_segment_key(core::ByteSpan bytes, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kSegmentLengthSize) return std::unexpected(IoError::other("truncated segment"));
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kSegmentLengthSize; ++i) n = (n << 8) | bytes[pos + i];
    pos += kSegmentLengthSize;
    if (n > bytes.size() - pos) return std::unexpected(IoError::other("truncated segment"));
    visit(bytes.subspan(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return {};
}

// Every key of the segment as an owned byte string, or "truncated segment".
std::expected<std::vector<core::ByteVec>, IoError> decode_segment_keys(core::ByteSpan bytes);

// Appends one record holding `key` to `segment`.
void append_segment_key(core::ByteVec& segment, core::ByteSpan key);

// The segment holding `keys` in the order given.
core::ByteVec encode_segment(std::span<const core::ByteVec> keys);

}  // namespace zetrel::store::snapshot
