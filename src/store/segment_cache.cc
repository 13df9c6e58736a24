/*
 * Answers a blob request from memory, then disk, then the store, and fills the faster tiers on the
 * way back. Requests that miss both tiers meet in a per-id flight, whose async lock lets one at a
 * time recheck the tiers and fetch. Fetched bytes are checked against the id, then go to disk, to
 * memory and into the flight's outcome, where waiting requests find them. The flight map holds
 * weak pointers, so a flight lives only while some request holds it.
 */
#include "store/segment_cache.h"

#include <utility>

#include "runtime/async_mutex.h"

namespace zetrel::store {

using Metrics = SegmentCacheMetrics;

// One fetch in progress. The first request holds `lock` while it reads the
// store; the others wait for it and take the recorded outcome. A failed
// fetch records nothing, so the next waiter fetches again.
struct SegmentCache::Flight {
  runtime::AsyncMutex lock;
  // Guards outcome and, unlike lock, is never held across a co_await.
  std::mutex mutex;
  // Set once fetched: the bytes, or nothing when the store lacks the blob.
  std::optional<std::optional<core::SharedBytes>> outcome;
};

SegmentCache::SegmentCache(std::uint64_t memory_bytes, std::shared_ptr<Metrics> metrics,
                           std::unique_ptr<DiskTier> disk)
    : metrics_(metrics), memory_(memory_bytes, metrics), disk_(std::move(disk)) {}

std::expected<std::shared_ptr<SegmentCache>, IoError> SegmentCache::open(const SegmentCacheConfig& config) {
  if (config.capacity_bytes == 0) {
    return std::unexpected(IoError{IoError::Kind::InvalidInput, std::string(kCacheCapacityZero)});
  }
  if (config.capacity_bytes < config.memory_bytes) {
    return std::unexpected(IoError{IoError::Kind::InvalidInput, std::string(kMemoryExceedsCapacity)});
  }
  auto metrics = std::make_shared<Metrics>();
  auto disk = DiskTier::open(config.directory, config.capacity_bytes, metrics);
  if (!disk) return std::unexpected(disk.error());
  return std::shared_ptr<SegmentCache>(new SegmentCache(config.memory_bytes, metrics, std::move(*disk)));
}

runtime::Awaitable<std::expected<std::shared_ptr<SegmentCache>, IoError>> SegmentCache::open_async(
    SegmentCacheConfig config) {
  co_return co_await runtime::run_blocking([config = std::move(config)] { return open(config); });
}

SegmentCache::~SegmentCache() {
  // Moving disk_ into the job leaves a null member, so no file work is left for the I/O thread; on
  // other threads disk_ is destroyed in place.
  runtime::Runtime* rt = runtime::Runtime::global_if_started();
  if (rt && rt->on_io_thread()) asio::post(rt->blocking_pool(), [disk = std::move(disk_)]() mutable { disk.reset(); });
}

runtime::Awaitable<std::optional<core::SharedBytes>> SegmentCache::disk_get(BlobId id) {
  const auto size = disk_->pin(id);
  if (!size) co_return std::nullopt;
  DiskTier* disk = disk_.get();
  co_return co_await runtime::run_blocking([disk, &id, s = *size] { return disk->read_pinned(id, s); });
}

void SegmentCache::disk_admit(const BlobId& id, const core::SharedBytes& bytes) {
  record_evictions(disk_->admit(id, bytes.span()));
}

void SegmentCache::record_evictions(const std::vector<DiskTier::Evicted>& evicted) {
  for (const auto& e : evicted) {
    memory_.remove(e.id);
    Metrics::add(metrics_->evictions, 1);
    Metrics::add(metrics_->evicted_bytes, e.size);
  }
}

std::shared_ptr<SegmentCache::Flight> SegmentCache::join_flight(const BlobId& id) {
  std::lock_guard lock(flights_mutex_);
  // Sweeping on each join keeps the map from growing with every id ever missed.
  std::erase_if(flights_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = flights_[id];
  // A slot just created is an empty weak_ptr, so lock() gives null and a new flight is made.
  if (auto live = slot.lock()) return live;
  auto flight = std::make_shared<Flight>();
  slot = flight;
  return flight;
}

std::size_t SegmentCache::flights_in_progress() {
  std::lock_guard lock(flights_mutex_);
  std::size_t n = 0;
  for (const auto& [id, flight] : flights_) n += flight.expired() ? 0 : 1;
  return n;
}

runtime::Awaitable<BlobResult> SegmentCache::get_or_load(BlobId id, SegmentReader& reader) {
  if (auto hit = memory_get(id)) co_return std::move(hit);
  if (auto hit = co_await disk_get(id)) {
    memory_insert(id, *hit);
    co_return std::move(hit);
  }
  std::shared_ptr<Flight> flight = join_flight(id);
  auto guard = co_await flight->lock.lock();
  if (!guard) co_return BlobResult(std::unexpect, StoreError::io(IoError::other("segment fetch cancelled")));
  {
    std::lock_guard lock(flight->mutex);
    if (flight->outcome) {
      Metrics::add(metrics_->flight_joins, 1);
      // Bytes count per request, not per store read: three requests sharing one fetch of 1000
      // bytes add 3000 here, but 1 to store_fetches and 2 to flight_joins.
      if (*flight->outcome) Metrics::add(metrics_->fetched_bytes, (*flight->outcome)->size());
      co_return *flight->outcome;
    }
  }
  // guard stays in this frame until the fetch ends, so a successful outcome is recorded before the
  // next waiter gets the lock.
  co_return co_await fetch_in_flight(id, *flight, reader);
}

runtime::Awaitable<BlobResult> SegmentCache::fetch_in_flight(const BlobId& id, Flight& flight,
                                                             SegmentReader& reader) {
  // A previous holder of this flight, or a flight that ended just before this
  // one began, may have filled a tier meanwhile.
  if (auto hit = memory_get(id)) co_return std::move(hit);
  if (auto hit = co_await disk_get(id)) {
    memory_insert(id, *hit);
    co_return std::move(hit);
  }

  Metrics::add(metrics_->store_fetches, 1);
  BlobResult fetched = co_await reader.read_segment(id);
  if (!fetched) {
    Metrics::add(metrics_->store_errors, 1);
    co_return fetched;
  }
  if (!*fetched) {
    Metrics::add(metrics_->store_not_found, 1);
    std::lock_guard lock(flight.mutex);
    // emplace sets the outer optional around an empty inner one; assigning std::nullopt would
    // clear the outer one and make waiters fetch again.
    flight.outcome.emplace(std::nullopt);
    co_return fetched;
  }
  const core::SharedBytes bytes = **fetched;
  if (!matches_digest(id, bytes.span())) {
    Metrics::add(metrics_->store_digest_mismatches, 1);
    co_return BlobResult(std::unexpect, StoreError::digest_mismatch(id));
  }
  Metrics::add(metrics_->fetched_bytes, bytes.size());
  // Awaited, so the captured references stay valid; evictions it causes are removed from memory
  // before this blob is inserted there.
  co_await runtime::run_blocking([this, &id, &bytes] { disk_admit(id, bytes); });
  memory_insert(id, bytes);
  {
    std::lock_guard lock(flight.mutex);
    flight.outcome.emplace(bytes);
  }
  co_return fetched;
}

}  // namespace zetrel::store
