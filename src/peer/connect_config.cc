/*
 * Builds the configuration so that storage and cache_metrics stay in step: each setter that
 * replaces the storage also replaces or clears the metrics.
 */
#include "peer/connect_config.h"

namespace zetrel::peer {

ConnectConfig ConnectConfig::make(std::string endpoint, std::string db_name) {
  ConnectConfig c;
  c.endpoints.push_back(std::move(endpoint));
  c.db_name = std::move(db_name);
  return c;
}

ConnectConfig& ConnectConfig::with_storage(std::shared_ptr<const PeerStorage> s) {
  storage = std::move(s);
  cache_metrics.reset();
  return *this;
}

std::expected<void, store::IoError> ConnectConfig::with_storage_cache(std::shared_ptr<const PeerStorage> s,
                                                                     const store::SegmentCacheConfig& cache_config) {
  // Opened before any member changes, so a failure leaves the configuration as it was.
  auto cache = store::SegmentCache::open(cache_config);
  if (!cache) return std::unexpected(std::move(cache.error()));
  with_cached_storage(std::make_shared<const CachedPeerStorage>(std::move(*cache), std::move(s)));
  return {};
}

ConnectConfig& ConnectConfig::with_cached_storage(std::shared_ptr<const CachedPeerStorage> cached) {
  // Read before the move below, which leaves `cached` null; `cached` must not be null.
  cache_metrics = cached->cache()->metrics();
  storage = std::move(cached);
  return *this;
}

}  // namespace zetrel::peer
