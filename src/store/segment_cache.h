#pragma once

// A two-tier cache of immutable, content-addressed segments in front of a
// store: a byte-bounded memory tier (shared buffers, LRU) over a byte-bounded
// disk tier in a private directory that survives restarts. Concurrent
// requests for one missing segment cause a single store read (single
// flight). Every blob that enters or leaves either tier is verified against
// its id, so a caller never receives a corrupt byte; failures on the write
// side are logged and swallowed.
//
// Locks: the memory tier, the disk tier and the flight map each have their
// own mutex, never two held at once and none across file work (a read, a
// write, a flush) or a store fetch. get_or_load runs all file work on the
// runtime's blocking pool; on the calling thread it only takes those
// mutexes briefly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/shared_bytes.h"
#include "runtime/runtime.h"
#include "store/blob_id.h"
#include "store/blob_store.h"
#include "store/io_error.h"
#include "store/segment_cache_disk.h"
#include "store/segment_cache_memory.h"
#include "store/segment_cache_metrics.h"
#include "store/store_error.h"

namespace zetrel::store {

struct SegmentCacheConfig {
  std::filesystem::path directory;
  // Bounds the disk tier, in accounted bytes (length + 96 per object).
  std::uint64_t capacity_bytes = 0;
  // Bounds the memory tier, in blob bytes; at most capacity_bytes.
  std::uint64_t memory_bytes = 0;
};

inline constexpr std::string_view kCacheCapacityZero = "cache capacity must be non-zero";
inline constexpr std::string_view kMemoryExceedsCapacity = "memory cache exceeds total capacity";

// How the cache reads the store on a miss.
class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  // The blob's bytes, nothing when the store does not have it, or an error.
  virtual runtime::Awaitable<BlobResult> read_segment(BlobId id) = 0;
};

class SegmentCache {
 public:
  // Creates the directory tree, takes its LOCK (a second cache on the same
  // directory fails with WouldBlock while this one lives), deletes leftovers
  // in tmp/, rebuilds the index from the objects present and evicts down to
  // capacity. Errors: InvalidInput for a zero capacity or a memory bound
  // above it; otherwise the file system's failure.
  static std::expected<std::shared_ptr<SegmentCache>, IoError> open(const SegmentCacheConfig& config);
  // open(), run on the runtime's blocking pool: the call for coroutines.
  static runtime::Awaitable<std::expected<std::shared_ptr<SegmentCache>, IoError>> open_async(
      SegmentCacheConfig config);

  // Flushes access generations to the index and releases the directory.
  // When the last reference goes on one of the global runtime's I/O
  // threads, that flush is handed to its blocking pool, so the directory is
  // released shortly after rather than at once.
  ~SegmentCache();

  // The blob's verified bytes, nothing when the store does not have it, or
  // the store's error (DigestMismatch when it returned other bytes). The
  // cache and `reader` must outlive the returned awaitable.
  runtime::Awaitable<BlobResult> get_or_load(BlobId id, SegmentReader& reader);

  // The tier operations get_or_load is made of.
  std::optional<core::SharedBytes> memory_get(const BlobId& id) { return memory_.get(id); }
  void memory_insert(const BlobId& id, core::SharedBytes bytes) { memory_.insert(id, std::move(bytes)); }
  // Reads the disk tier on the blocking pool; a corrupt object is removed
  // and reported as a miss.
  runtime::Awaitable<std::optional<core::SharedBytes>> disk_get(BlobId id);
  // Stores verified bytes on disk and drops whatever it evicted from memory
  // too. Blocks on file writes and flushes (call it on the blocking pool;
  // get_or_load does); failures are logged. Readers of the disk tier are not
  // held up meanwhile.
  void disk_admit(const BlobId& id, const core::SharedBytes& bytes);
  void record_evictions(const std::vector<DiskTier::Evicted>& evicted);

  const std::shared_ptr<SegmentCacheMetrics>& metrics() const noexcept { return metrics_; }
  DiskTier& disk() noexcept { return *disk_; }
  MemoryTier& memory() noexcept { return memory_; }

  // Fetches in progress (flights some request still holds).
  std::size_t flights_in_progress();

 private:
  struct Flight;
  SegmentCache(std::uint64_t memory_bytes, std::shared_ptr<SegmentCacheMetrics> metrics,
               std::unique_ptr<DiskTier> disk);

  std::shared_ptr<Flight> join_flight(const BlobId& id);
  runtime::Awaitable<BlobResult> fetch_in_flight(const BlobId& id, Flight& flight, SegmentReader& reader);

  std::shared_ptr<SegmentCacheMetrics> metrics_;
  MemoryTier memory_;
  std::unique_ptr<DiskTier> disk_;
  std::mutex flights_mutex_;
  std::unordered_map<BlobId, std::weak_ptr<Flight>> flights_;
};

}  // namespace zetrel::store
