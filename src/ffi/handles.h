#pragma once

// The handles through which a foreign caller holds a peer and its database
// values.
//
// A PeerHandle shares one PeerState with every copy of it; every DbHandle
// made from it (views, results of db(), sync() and transact()) registers a
// weak reference with that state, so that close() invalidates them all at
// once: afterwards every operation on the peer or any of its database
// handles fails with Closed "peer is closed", and a database handle made
// later is closed at birth. Operations that were already running keep what
// they copied and finish normally.
//
// Locks. A PeerState has two mutexes, `peer` and `dbs`; a DbState one. Only
// DbHandle::make holds two at once, `dbs` before `peer`; close() takes them
// one after the other and then each DbState's lock alone. No lock is held
// across an await: operations copy the peer reference or the Db and release
// the lock first.
//
// Awaitables returned here own everything they use (the state is shared,
// never borrowed), so a handle may be dropped while its operations run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/db.h"
#include "client/db_backend.h"
#include "client/peer.h"
#include "core/datom.h"
#include "core/thread_annotations.h"
#include "db/keyring.h"
#include "core/entity_id.h"
#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "ffi/tls_options.h"
#include "runtime/runtime.h"

namespace zetrel::ffi {

inline constexpr char kPeerClosed[] = "peer is closed";

struct DbState {
  core::Mutex mutex;
  std::optional<client::Db> db ZETREL_GUARDED_BY(mutex);  // empty once closed
};

struct PeerState {
  std::string database_name;
  core::Mutex peer_mutex;
  std::shared_ptr<const client::Peer> peer ZETREL_GUARDED_BY(peer_mutex);  // null once closed
  core::Mutex dbs_mutex;
  std::vector<std::weak_ptr<DbState>> dbs ZETREL_GUARDED_BY(dbs_mutex);

  // The peer, or Closed "peer is closed".
  std::expected<std::shared_ptr<const client::Peer>, FfiError> get_peer();
};

class DbHandle;

// One datom of a scan, its value as a boundary value.
struct Datom {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  CompositeValue v = CompositeValue::from_edn(edn::Edn());
  std::uint64_t tx = 0;
  bool added = false;
};

struct DbStats {
  std::uint64_t basis_t = 0;
  std::uint64_t datom_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;
};

struct SegmentCacheOptions {
  std::filesystem::path directory;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

struct LocalConnectOptions {
  std::vector<std::string> endpoints;  // every transactor endpoint, in order
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
  bool direct_storage = false;
  // Only with direct storage.
  std::optional<SegmentCacheOptions> segment_cache;
  // Supplies storage keys and protection-class keys.
  std::shared_ptr<const db::Keyring> key_source;
};

class DbHandle {
 public:
  // Registers `db` with the peer's state; closed at birth when the peer is.
  static DbHandle make(client::Db db, std::shared_ptr<PeerState> peer);

  const std::string& database_name() const noexcept { return peer_->database_name; }
  // The Db, or Closed "peer is closed" once the peer (or this handle) is closed.
  std::expected<client::Db, FfiError> db() const;

  // New handles on the same backend through another view.
  std::expected<DbHandle, FfiError> as_of(std::uint64_t t) const;
  std::expected<DbHandle, FfiError> since(std::uint64_t t) const;
  std::expected<DbHandle, FfiError> as_of_instant(std::int64_t ms) const;
  std::expected<DbHandle, FfiError> since_instant(std::int64_t ms) const;
  std::expected<DbHandle, FfiError> history() const;

  runtime::Awaitable<std::expected<CompositeValue, FfiError>> query(CompositeValue query,
                                                                    std::vector<CompositeValue> args,
                                                                    std::optional<std::uint64_t> fuel) const;
  // The query's explain or profile as plain EDN (client::DbBackend::insight).
  runtime::Awaitable<std::expected<CompositeValue, FfiError>> insight(client::Insight kind, CompositeValue query,
                                                                      std::vector<CompositeValue> args,
                                                                      std::optional<std::uint64_t> fuel) const;
  runtime::Awaitable<std::expected<CompositeValue, FfiError>> pull(CompositeValue pattern,
                                                                   CompositeValue entity) const;
  runtime::Awaitable<std::expected<std::vector<Datom>, FfiError>> datoms(core::IndexOrder index,
                                                                         std::vector<CompositeValue> components,
                                                                         std::uint64_t limit) const;
  runtime::Awaitable<std::expected<DbStats, FfiError>> stats() const;

 private:
  DbHandle(std::shared_ptr<DbState> state, std::shared_ptr<PeerState> peer)
      : state_(std::move(state)), peer_(std::move(peer)) {}
  std::expected<DbHandle, FfiError> with_view(client::View view) const;

  std::shared_ptr<DbState> state_;
  std::shared_ptr<PeerState> peer_;
};

struct TxReport {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  std::map<std::string, core::EntityId> tempids;  // ascending by text
  DbHandle db_after;
};

// One transaction of the change feed.
struct FeedReport {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  std::vector<Datom> datoms;
  DbHandle db_after;
  client::FeedCursor next;
};

class PeerHandle {
 public:
  // Wraps a peer; copies its database name.
  static PeerHandle make(std::shared_ptr<const client::Peer> peer);

  // A local peer following the transactors, optionally reading the published
  // snapshot straight from storage (behind a segment cache when asked).
  static runtime::Awaitable<std::expected<PeerHandle, FfiError>> connect_local(LocalConnectOptions options);
  // A remote peer forwarding everything to a peer server.
  static runtime::Awaitable<std::expected<PeerHandle, FfiError>> connect_remote(
      std::string endpoint, std::string database, std::optional<std::string> token,
      std::optional<ClientTlsOptions> tls);

  const std::string& database_name() const noexcept { return state_->database_name; }
  const std::shared_ptr<PeerState>& state() const noexcept { return state_; }

  // The peer's latest value (sync false) or one at least as recent as the
  // transactor's basis (sync true).
  runtime::Awaitable<std::expected<DbHandle, FfiError>> db(bool sync) const;
  // The peer's latest value, on the calling thread (it never waits).
  std::expected<DbHandle, FfiError> db_now() const;
  // `tx_data` must be a vector of transaction forms.
  runtime::Awaitable<std::expected<TxReport, FfiError>> transact(CompositeValue tx_data) const;
  // The change feed: the cursor after the latest applied transaction, and
  // the transaction after a cursor (waiting for it).
  std::expected<client::FeedCursor, FfiError> feed_start() const;
  runtime::Awaitable<std::expected<FeedReport, FfiError>> next_transaction(client::FeedCursor after) const;
  // Idempotent.
  void close() const;

 private:
  explicit PeerHandle(std::shared_ptr<PeerState> state) : state_(std::move(state)) {}
  std::shared_ptr<PeerState> state_;
};

}  // namespace zetrel::ffi
