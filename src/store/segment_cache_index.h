#pragma once

// The segment cache's index file: what the disk tier holds and how recently
// each object was used.
//
// Format (UTF-8 text), one line per object, sorted by id:
//
//   <64 hex digits id> SP <size, decimal u64> SP <generation, decimal u64> LF
//
// `size` is the object's byte length; `generation` is its last access
// generation (higher is more recent). A reader splits each line on
// whitespace; a line must hold exactly a valid id and two unsigned 64-bit
// decimals, or the whole file is malformed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/blob_id.h"

namespace zetrel::store {

struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
  bool operator==(const CacheEntry&) const = default;
};

// Ordered by id text, which is the order the file is written in.
using CacheIndex = std::map<BlobId, CacheEntry>;

inline constexpr std::string_view kMalformedCacheIndex = "malformed segment cache index";

std::string encode_cache_index(const CacheIndex& index);

// Nothing when any line is malformed. A later line for an id overrides an
// earlier one.
std::optional<CacheIndex> parse_cache_index(std::string_view text);

}  // namespace zetrel::store
