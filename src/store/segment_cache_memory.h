#pragma once

// The memory tier of the segment cache: shared immutable blobs bounded by
// their total length, least recently used dropped first. A hit hands out the
// shared buffer itself, never a copy.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/shared_bytes.h"
#include "store/blob_id.h"
#include "store/segment_cache_metrics.h"

namespace zetrel::store {

class MemoryTier {
 public:
  MemoryTier(std::uint64_t capacity, std::shared_ptr<SegmentCacheMetrics> metrics);

  // The blob, made most recently used (a counted hit), or nothing (a
  // counted miss).
  std::optional<core::SharedBytes> get(const BlobId& id);

  // Holds the blob as the most recently used one, then drops the least
  // recently used blobs until the total fits. A blob longer than the
  // capacity is not held at all.
  void insert(const BlobId& id, core::SharedBytes bytes);

  // Drops the blob if held.
  void remove(const BlobId& id);

  bool contains(const BlobId& id) const;
  std::uint64_t bytes_held() const;

 private:
  struct Slot {
    core::SharedBytes bytes;
    std::list<BlobId>::iterator position;
  };
  void erase_locked(std::unordered_map<BlobId, Slot>::iterator it);
  void update_gauges_locked();

  const std::uint64_t capacity_;
  std::shared_ptr<SegmentCacheMetrics> metrics_;
  mutable std::mutex mutex_;
  std::unordered_map<BlobId, Slot> map_;
  // Least recently used at the front.
  std::list<BlobId> lru_;
  std::uint64_t total_ = 0;
};

}  // namespace zetrel::store
