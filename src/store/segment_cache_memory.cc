/*
 * Pairs a hash map with a recency list: each slot keeps its id's list position, so a hit is
 * reordered without a search. The public methods take the mutex, and the _locked helpers rely on
 * it being held.
 */
#include "store/segment_cache_memory.h"

#include <utility>

namespace zetrel::store {

using Metrics = SegmentCacheMetrics;

MemoryTier::MemoryTier(std::uint64_t capacity, std::shared_ptr<SegmentCacheMetrics> metrics)
    : capacity_(capacity), metrics_(std::move(metrics)) {}

std::optional<core::SharedBytes> MemoryTier::get(const BlobId& id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  if (it == map_.end()) {
    Metrics::add(metrics_->memory_misses, 1);
    return std::nullopt;
  }
  // Splicing relinks the node in place, so the stored position stays valid.
  lru_.splice(lru_.end(), lru_, it->second.position);
  Metrics::add(metrics_->memory_hits, 1);
  Metrics::add(metrics_->memory_hit_bytes, it->second.bytes.size());
  return it->second.bytes;
}

void MemoryTier::insert(const BlobId& id, core::SharedBytes bytes) {
  // Returns before anything is dropped, so an oversized blob leaves an entry already held under
  // this id untouched.
  if (capacity_ == 0 || bytes.size() > capacity_) return;
  std::lock_guard lock(mutex_);
  if (auto it = map_.find(id); it != map_.end()) erase_locked(it);
  // With capacity 100 and blobs of 60 and 30 held, oldest first, adding 50 gives 140; dropping the
  // 60 leaves 80.
  total_ += bytes.size();
  lru_.push_back(id);
  map_.emplace(id, Slot{std::move(bytes), std::prev(lru_.end())});
  while (total_ > capacity_) erase_locked(map_.find(lru_.front()));
  update_gauges_locked();
}

void MemoryTier::remove(const BlobId& id) {
  std::lock_guard lock(mutex_);
  if (auto it = map_.find(id); it != map_.end()) {
    erase_locked(it);
    update_gauges_locked();
  }
}

bool MemoryTier::contains(const BlobId& id) const {
  std::lock_guard lock(mutex_);
  return map_.contains(id);
}

std::uint64_t MemoryTier::bytes_held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void MemoryTier::erase_locked(std::unordered_map<BlobId, Slot>::iterator it) {
  // The slot supplies both the size and the list position, so it is erased last.
  total_ -= it->second.bytes.size();
  lru_.erase(it->second.position);
  map_.erase(it);
}

void MemoryTier::update_gauges_locked() {
  Metrics::set(metrics_->memory_bytes, total_);
  Metrics::set(metrics_->memory_entries, map_.size());
}

}  // namespace zetrel::store
