#pragma once

// The state a Connection shares with its background task and every reader
// (the peer state and the Inner behind a connection). Internal to the peer area.
//
// Writers: the start-up sequence, then the subscription task, one at a time.
// They hold `writer_mutex` (never contended) around applying an item, do
// the decoding and applying without `state_mutex`, and take it exclusively
// only to install the result. Readers take `state_mutex` shared for the copy
// of the value. No lock is held across a suspension point.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "core/thread_annotations.h"
#include "db/hydrator.h"
#include "peer/connect_config.h"
#include "peer/connection.h"
#include "protocol/wire_clients.h"
#include "runtime/broadcast.h"
#include "runtime/once_cell.h"
#include "runtime/watch_cell.h"

namespace zetrel::peer {

struct PeerState {
  // The current value.
  db::Db db;
  // The keyword table of `db`, shared with every reader of it: never changed.
  // Reports decode into Inner::writer_interner, and a copy replaces this one
  // when they bring new keywords.
  std::shared_ptr<const core::KeywordInterner> interner;
  // The schema and idents of the latest handshake (or snapshot).
  core::Schema schema;
  core::Idents idents;
  // Basis t -> instant (ms) of every applied report.
  std::map<std::uint64_t, std::int64_t> tx_instants;
};

struct Inner {
  // `history_from` is 0 when the value will hold the complete history (a
  // start from the stream alone), else the basis of the snapshot it starts
  // from.
  Inner(ConnectConfig c, std::uint64_t start_basis, std::uint64_t history_from = 0)
      : config(std::move(c)), history_from_t(history_from), basis(start_basis) {}

  // The silence limit of one read: the configured override, else three
  // heartbeat intervals (saturating), else none when heartbeats are off.
  std::optional<std::chrono::milliseconds> heartbeat_deadline() const;

  db::Db db() const;
  // A copy of the client serving the subscription; nothing once closed.
  std::optional<protocol::TransactorClient> current_client() const;
  void set_client(protocol::TransactorClient c, std::size_t endpoint);

  void set_connected(bool connected);
  void record_failure(const std::string& text);
  void record_progress();
  void record_reconnect();
  ConnectionDiagnostics diagnostics() const;

  // Without `storage`: the connection reads storage only while it starts.
  const ConnectConfig config;
  const std::uint64_t history_from_t;

  // The storage the connection started from, held (with its segment cache,
  // which owns its directory) until the connection closes, and released by
  // close() itself, so that a new peer can take the cache directory as soon
  // as the old one is closed.
  core::Mutex storage_mutex;
  std::shared_ptr<const PeerStorage> storage ZETREL_GUARDED_BY(storage_mutex);

  mutable core::SharedMutex state_mutex;
  std::optional<PeerState> state ZETREL_GUARDED_BY(state_mutex);

  core::Mutex writer_mutex;
  // The interner reports decode into; only the writer touches it. Equal to
  // state->interner plus whatever a failed decode left behind.
  core::KeywordInterner writer_interner ZETREL_GUARDED_BY(writer_mutex);

  runtime::WatchCell<std::uint64_t> basis;
  runtime::WatchCell<std::uint64_t> index_basis{0};
  runtime::Broadcast<PeerReport> reports{runtime::Broadcast<PeerReport>::kDefaultCapacity};
  std::atomic<std::uint64_t> heartbeat_interval_ms{0};
  // The hydrator of the protection classes the value has now: one build
  // per set of (class, current epoch, key id), shared by concurrent callers;
  // a change of that set (a class added, an epoch rotated) starts a new one.
  class HydratorCache {
   public:
    using Classes = std::vector<std::tuple<core::EntityId, std::uint32_t, std::string>>;
    struct Slot {
      Classes classes;
      runtime::OnceCell<std::shared_ptr<const db::Hydrator>> cell;
    };
    // The slot for `classes`: the current one when it matches, else a new
    // one that replaces it.
    std::shared_ptr<Slot> slot_for(const Classes& classes) {
      core::MutexLock lock(mutex_);
      if (!slot_ || slot_->classes != classes) {
        slot_ = std::make_shared<Slot>();
        slot_->classes = classes;
      }
      return slot_;
    }
    // The hydrator of the current slot, once built.
    std::optional<std::shared_ptr<const db::Hydrator>> get() const {
      std::shared_ptr<Slot> slot;
      {
        core::MutexLock lock(mutex_);
        slot = slot_;
      }
      return slot ? slot->cell.get() : std::nullopt;
    }

   private:
    mutable core::Mutex mutex_;
    std::shared_ptr<Slot> slot_ ZETREL_GUARDED_BY(mutex_);
  };
  HydratorCache hydrator;
  std::atomic<bool> closed{false};

 private:
  mutable core::Mutex client_mutex;
  std::optional<protocol::TransactorClient> client_ ZETREL_GUARDED_BY(client_mutex);
  mutable core::Mutex diagnostics_mutex;
  // Holds endpoint_index.
  ConnectionDiagnostics diagnostics_ ZETREL_GUARDED_BY(diagnostics_mutex);
};

}  // namespace zetrel::peer
