#pragma once

// Everything a local peer's connection needs. Configuration comes
// only from here: the peer reads no environment and no files.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/keyring.h"
#include "peer/peer_storage.h"
#include "protocol/channel.h"
#include "store/io_error.h"
#include "store/segment_cache.h"
#include "store/segment_cache_metrics.h"

namespace zetrel::peer {

struct ConnectConfig {
  // Transactor endpoint URIs, tried in list order.
  std::vector<std::string> endpoints;
  std::string db_name;
  // Bearer token of every call.
  std::optional<std::string> token;
  std::optional<protocol::TlsConfig> tls;
  // First reconnect back-off, and the pause between transaction retries.
  std::chrono::milliseconds retry_delay{100};
  // Ceiling of the reconnect back-off.
  std::chrono::milliseconds max_backoff{5000};
  // Window within which a failed transaction submission is retried.
  std::chrono::milliseconds transact_timeout{30000};
  // Overrides the subscription silence limit (three heartbeat intervals).
  std::optional<std::chrono::milliseconds> heartbeat_timeout;
  // Direct read access to the database's storage.
  std::shared_ptr<const PeerStorage> storage;
  // Supplies storage keys and protection-class keys.
  std::shared_ptr<const db::Keyring> key_source;
  // Metrics of the segment cache in front of `storage`.
  std::shared_ptr<const store::SegmentCacheMetrics> cache_metrics;

  // ConnectConfig::new: one endpoint and the defaults above.
  static ConnectConfig make(std::string endpoint, std::string db_name);

  // Sets `storage` and clears `cache_metrics`.
  ConnectConfig& with_storage(std::shared_ptr<const PeerStorage> s);

  // Opens a segment cache with `cache_config` (its error unchanged: an
  // invalid capacity, a directory already owned by another cache, a file
  // system failure), puts it in front of `s` and sets `storage` to the cached
  // storage and `cache_metrics` to the cache's metrics. Opening does file
  // work: from a coroutine, open CachedPeerStorage::open and pass the result
  // to with_cached_storage instead.
  std::expected<void, store::IoError> with_storage_cache(std::shared_ptr<const PeerStorage> s,
                                                         const store::SegmentCacheConfig& cache_config);
  // Sets `storage` to `cached` and `cache_metrics` to its cache's metrics.
  ConnectConfig& with_cached_storage(std::shared_ptr<const CachedPeerStorage> cached);
};

}  // namespace zetrel::peer
