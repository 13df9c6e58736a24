#pragma once

// Diagnostic counters of one segment cache, shared with whoever asked for
// them. Counters only grow; the four gauges follow the tiers. Every update is
// a relaxed atomic addition or store: readers get a consistent value per
// field, not a consistent set of fields.

#include <atomic>
#include <cstdint>

namespace zetrel::store {

struct SegmentCacheMetrics {
  using Counter = std::atomic<std::uint64_t>;

  Counter memory_hits{0};
  Counter memory_misses{0};
  Counter memory_hit_bytes{0};
  Counter disk_hits{0};
  Counter disk_misses{0};
  Counter disk_hit_bytes{0};
  Counter corrupt_entries_removed{0};
  Counter store_fetches{0};
  Counter store_not_found{0};
  Counter store_errors{0};
  // Fetched bytes that did not hash to the requested id (never cached).
  Counter store_digest_mismatches{0};
  Counter flight_joins{0};
  // Bytes obtained from the store or from another request's flight.
  Counter fetched_bytes{0};
  Counter disk_admissions{0};
  Counter admissions_refused_too_large{0};
  Counter evictions{0};
  Counter evicted_bytes{0};

  // Gauges: accounted disk bytes (size + 96 per object), objects on disk,
  // bytes and blobs held in memory.
  Counter disk_bytes{0};
  Counter disk_entries{0};
  Counter memory_bytes{0};
  Counter memory_entries{0};

  static void add(Counter& c, std::uint64_t n) noexcept { c.fetch_add(n, std::memory_order_relaxed); }
  static void set(Counter& c, std::uint64_t n) noexcept { c.store(n, std::memory_order_relaxed); }
};

}  // namespace zetrel::store
