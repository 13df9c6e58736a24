#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zetrel::core {

// Byte buffers that are built (keys, payloads, plaintexts) and byte views that
// are read. Keys compare as unsigned bytes, which std::vector<uint8_t> does.
using ByteVec = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace zetrel::core
