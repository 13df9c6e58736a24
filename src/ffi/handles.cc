/*
 * Carries out calls on a peer and its databases by copying what they need out of shared state and
 * handing it to free coroutines. Database operations start from a Db copied out of a DbState,
 * while peer operations look the peer up through PeerState::get_peer. Results that contain a
 * database pass through DbHandle::make, which registers it so that PeerHandle::close can empty it
 * later. Errors from the client layer are folded by FfiError::from_client, and EDN results leave
 * as CompositeValue.
 */
#include "ffi/handles.h"

#include <cctype>
#include <utility>

#include "client/local_peer.h"
#include "client/remote_peer.h"
#include "ffi/storage_selection.h"
#include "peer/connect_config.h"
#include "peer/peer_storage.h"

namespace zetrel::ffi {
namespace {

FfiError closed() { return FfiError(FfiErrorKind::Closed, kPeerClosed); }

std::vector<edn::Edn> decode_all(const std::vector<CompositeValue>& values) {
  std::vector<edn::Edn> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.decode());
  return out;
}

// The state comes in by value so the coroutine frame keeps it alive after the handle is dropped.
// If close() runs during the await, a successful answer is still returned, but DbHandle::make
// finds the peer gone and the new handle is already closed.
runtime::Awaitable<std::expected<DbHandle, FfiError>> db_of(std::shared_ptr<PeerState> state, bool sync) {
  auto peer = state->get_peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto db = sync ? co_await (*peer)->sync() : co_await (*peer)->db();
  if (!db) co_return std::unexpected(FfiError::from_client(db.error()));
  co_return DbHandle::make(std::move(*db), std::move(state));
}

runtime::Awaitable<std::expected<TxReport, FfiError>> transact_on(std::shared_ptr<PeerState> state,
                                                                  CompositeValue tx_data) {
  const edn::Edn& data = tx_data.edn();
  // The shape is checked before the peer, so a map sent to a closed peer fails with Decode, not
  // Closed. An empty vector passes and reaches the peer as zero forms.
  if (data.kind() != edn::Edn::Kind::Vector) {
    co_return std::unexpected(FfiError(FfiErrorKind::Decode, "transaction data must be a vector of forms"));
  }
  auto peer = state->get_peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  std::vector<edn::Edn> forms(data.items().begin(), data.items().end());
  auto report = co_await (*peer)->transact(std::move(forms));
  if (!report) co_return std::unexpected(FfiError::from_client(report.error()));
  // Members of a braced list are evaluated left to right, so the plain fields are read before
  // tempids and db_after are moved out, and state is given up last.
  co_return TxReport{report->basis_before, report->basis_t, report->tx_instant, std::move(report->tempids),
                     DbHandle::make(std::move(report->db_after), std::move(state))};
}

using DbOrError = std::expected<client::Db, FfiError>;

// Takes the result of DbHandle::db() whole, error included, so a closed handle is reported through
// the awaitable like any other failure.
runtime::Awaitable<std::expected<CompositeValue, FfiError>> query_on(DbOrError db, CompositeValue query,
                                                                     std::vector<CompositeValue> args,
                                                                     std::optional<std::uint64_t> fuel) {
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto result = co_await db->query_edn_with_fuel(query.decode(), decode_all(args), fuel);
  if (!result) co_return std::unexpected(FfiError::from_client(result.error()));
  co_return CompositeValue::from_edn(std::move(*result));
}

runtime::Awaitable<std::expected<CompositeValue, FfiError>> insight_on(DbOrError db, client::Insight kind,
                                                                       CompositeValue query,
                                                                       std::vector<CompositeValue> args,
                                                                       std::optional<std::uint64_t> fuel) {
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto result = co_await db->insight_edn(kind, query.decode(), decode_all(args), fuel);
  if (!result) co_return std::unexpected(FfiError::from_client(result.error()));
  co_return CompositeValue::from_edn(std::move(*result));
}

runtime::Awaitable<std::expected<CompositeValue, FfiError>> pull_on(DbOrError db, CompositeValue pattern,
                                                                    CompositeValue entity) {
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto result = co_await db->pull_edn(pattern.decode(), entity.decode());
  if (!result) co_return std::unexpected(FfiError::from_client(result.error()));
  co_return CompositeValue::from_edn(std::move(*result));
}

runtime::Awaitable<std::expected<std::vector<Datom>, FfiError>> datoms_on(DbOrError db, core::IndexOrder index,
                                                                          std::vector<CompositeValue> components,
                                                                          std::uint64_t limit) {
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto rows = co_await db->datoms(index, decode_all(components), limit);
  if (!rows) co_return std::unexpected(FfiError::from_client(rows.error()));
  std::vector<Datom> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(Datom{r.e.value(), r.a.value(), CompositeValue::from_edn(std::move(r.v)), r.tx, r.added});
  }
  co_return out;
}

runtime::Awaitable<std::expected<DbStats, FfiError>> stats_on(DbOrError db) {
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto s = co_await db->stats();
  if (!s) co_return std::unexpected(FfiError::from_client(s.error()));
  co_return DbStats{s->basis_t, s->total_datoms, s->entity_count, s->attribute_count};
}

runtime::Awaitable<std::expected<FeedReport, FfiError>> next_transaction_on(std::shared_ptr<PeerState> state,
                                                                           client::FeedCursor after) {
  auto peer = state->get_peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto item = co_await (*peer)->next_transaction(after);
  if (!item) co_return std::unexpected(FfiError::from_client(item.error()));
  std::vector<Datom> datoms;
  datoms.reserve(item->datoms.size());
  for (auto& r : item->datoms) {
    datoms.push_back(Datom{r.e.value(), r.a.value(), CompositeValue::from_edn(std::move(r.v)), r.tx, r.added});
  }
  co_return FeedReport{item->basis_before, item->basis_t, item->tx_instant, std::move(datoms),
                       DbHandle::make(std::move(item->db_after), std::move(state)), item->next};
}

bool blank(const std::string& text) {
  // The unsigned type matters: std::isspace is undefined for most negative values, which a plain
  // char can hold for non-ASCII bytes. Empty text never enters the loop and counts as blank.
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

// Hands out a second owner, so an operation that got the peer before close() can keep using it
// after the state has dropped its own reference.
std::expected<std::shared_ptr<const client::Peer>, FfiError> PeerState::get_peer() {
  core::MutexLock lock(peer_mutex);
  if (!peer) return std::unexpected(closed());
  return peer;
}

// ---- DbHandle ---------------------------------------------------------------

DbHandle DbHandle::make(client::Db db, std::shared_ptr<PeerState> peer) {
  auto state = std::make_shared<DbState>();
  {
    core::MutexLock lock(state->mutex);  // not shared yet: for the analysis
    state->db = std::move(db);
  }
  {
    // Held from the open check through the push, to pair with close(), which clears the peer first
    // and takes the list second. If the check sees an open peer, the list is taken only after this
    // lock is released and includes the new entry; if the peer was cleared first, the check sees
    // null and the handle is emptied below. Without this lock an entry could be added after the
    // list was taken, and close() would never empty its Db.
    core::MutexLock dbs_lock(peer->dbs_mutex);
    bool open = false;
    {
      core::MutexLock peer_lock(peer->peer_mutex);
      open = peer->peer != nullptr;
    }
    if (open) {
      // Entries of dropped handles are removed at each registration, so the list does not keep
      // growing with them: of three entries with two expired, one remains and the push makes two.
      std::erase_if(peer->dbs, [](const std::weak_ptr<DbState>& w) { return w.expired(); });
      peer->dbs.push_back(state);
    } else {
      core::MutexLock lock(state->mutex);
      state->db.reset();
    }
  }
  return DbHandle(std::move(state), std::move(peer));
}

std::expected<client::Db, FfiError> DbHandle::db() const {
  {
    // Asks the peer first because close() empties the databases one by one after clearing it. A
    // handle thus fails as soon as the peer is gone, even while its own Db is still waiting to be
    // emptied. The second check is needed too, as close() can run between the two locks.
    core::MutexLock lock(peer_->peer_mutex);
    if (!peer_->peer) return std::unexpected(closed());
  }
  core::MutexLock lock(state_->mutex);
  if (!state_->db) return std::unexpected(closed());
  return *state_->db;
}

// Works from a copy, so this handle keeps its own view. The new handle has a DbState of its own,
// registered with the same peer; if close() comes between the two steps, it is closed at birth.
std::expected<DbHandle, FfiError> DbHandle::with_view(client::View view) const {
  auto db = this->db();
  if (!db) return std::unexpected(std::move(db.error()));
  return make(db->with_view(view), peer_);
}

std::expected<DbHandle, FfiError> DbHandle::as_of(std::uint64_t t) const { return with_view(client::View::as_of(t)); }
std::expected<DbHandle, FfiError> DbHandle::since(std::uint64_t t) const { return with_view(client::View::since(t)); }
std::expected<DbHandle, FfiError> DbHandle::as_of_instant(std::int64_t ms) const {
  return with_view(client::View::as_of_instant(ms));
}
std::expected<DbHandle, FfiError> DbHandle::since_instant(std::int64_t ms) const {
  return with_view(client::View::since_instant(ms));
}
std::expected<DbHandle, FfiError> DbHandle::history() const { return with_view(client::View::history()); }

// Every operation takes the handle's Db when it is called (a closed handle
// gives an awaitable that fails at once); the awaitable owns that copy and
// never refers back to the handle.

runtime::Awaitable<std::expected<CompositeValue, FfiError>> DbHandle::query(CompositeValue query,
                                                                            std::vector<CompositeValue> args,
                                                                            std::optional<std::uint64_t> fuel) const {
  return query_on(db(), std::move(query), std::move(args), fuel);
}

runtime::Awaitable<std::expected<CompositeValue, FfiError>> DbHandle::insight(client::Insight kind,
                                                                              CompositeValue query,
                                                                              std::vector<CompositeValue> args,
                                                                              std::optional<std::uint64_t> fuel) const {
  return insight_on(db(), kind, std::move(query), std::move(args), fuel);
}

runtime::Awaitable<std::expected<CompositeValue, FfiError>> DbHandle::pull(CompositeValue pattern,
                                                                           CompositeValue entity) const {
  return pull_on(db(), std::move(pattern), std::move(entity));
}

runtime::Awaitable<std::expected<std::vector<Datom>, FfiError>> DbHandle::datoms(
    core::IndexOrder index, std::vector<CompositeValue> components, std::uint64_t limit) const {
  return datoms_on(db(), index, std::move(components), limit);
}

runtime::Awaitable<std::expected<DbStats, FfiError>> DbHandle::stats() const { return stats_on(db()); }

// ---- PeerHandle -------------------------------------------------------------

PeerHandle PeerHandle::make(std::shared_ptr<const client::Peer> peer) {
  auto state = std::make_shared<PeerState>();
  // Read while the parameter still holds the peer, which must not be null.
  state->database_name = peer->db_name();
  core::MutexLock lock(state->peer_mutex);  // not shared yet: for the analysis
  state->peer = std::move(peer);
  // The returned handle owns the state before the lock is released on the way out, so the mutex
  // still exists when it is unlocked.
  return PeerHandle(std::move(state));
}

runtime::Awaitable<std::expected<PeerHandle, FfiError>> PeerHandle::connect_local(LocalConnectOptions options) {
  if (options.endpoints.empty()) {
    co_return std::unexpected(FfiError(FfiErrorKind::ConnectionFailed, "at least one transactor endpoint is required"));
  }
  peer::ConnectConfig config;
  // Copied, not moved, because storage discovery below needs the endpoints, database and token
  // again.
  config.endpoints = options.endpoints;
  config.db_name = options.database;
  config.token = options.token;
  if (options.tls) config.tls = options.tls->into_config();
  config.key_source = options.key_source;

  // Storage has to be settled before the connect, which consumes the config. Without
  // direct_storage, a given segment_cache is ignored.
  if (options.direct_storage) {
    auto store = co_await discover_storage(
        StorageDiscovery{options.endpoints, options.database, options.token, options.tls});
    if (!store) co_return std::unexpected(std::move(store.error()));
    std::shared_ptr<const peer::PeerStorage> storage =
        std::make_shared<const peer::DiscoveredPeerStorage>(std::move(*store));
    if (options.segment_cache) {
      const auto& c = *options.segment_cache;
      // The cache takes over the discovered storage and is what the config receives. If it cannot
      // be opened the whole connect fails; there is no fallback to uncached reads.
      auto cached = co_await peer::CachedPeerStorage::open(
          std::move(storage), store::SegmentCacheConfig{c.directory, c.capacity_bytes, c.memory_bytes});
      if (!cached) co_return std::unexpected(storage_error(cached.error()));
      config.with_cached_storage(std::move(*cached));
    } else {
      config.with_storage(std::move(storage));
    }
  }

  auto peer = co_await client::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(peer.error()));
  co_return make(std::move(*peer));
}

runtime::Awaitable<std::expected<PeerHandle, FfiError>> PeerHandle::connect_remote(
    std::string endpoint, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls) {
  // Text of only spaces is refused like empty text, before any connection is tried.
  if (blank(endpoint)) {
    co_return std::unexpected(FfiError(FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"));
  }
  std::optional<protocol::TlsConfig> config;
  if (tls) config = tls->into_config();
  auto peer = co_await client::RemotePeer::connect(std::move(endpoint), std::move(database), std::move(token),
                                                   std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(peer.error()));
  co_return make(std::move(*peer));
}

runtime::Awaitable<std::expected<DbHandle, FfiError>> PeerHandle::db(bool sync) const {
  return db_of(state_, sync);
}

runtime::Awaitable<std::expected<TxReport, FfiError>> PeerHandle::transact(CompositeValue tx_data) const {
  return transact_on(state_, std::move(tx_data));
}

std::expected<DbHandle, FfiError> PeerHandle::db_now() const {
  auto peer = state_->get_peer();
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto db = (*peer)->db_now();
  if (!db) return std::unexpected(FfiError::from_client(db.error()));
  return DbHandle::make(std::move(*db), state_);
}

std::expected<client::FeedCursor, FfiError> PeerHandle::feed_start() const {
  auto peer = state_->get_peer();
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto cursor = (*peer)->feed_start();
  if (!cursor) return std::unexpected(FfiError::from_client(cursor.error()));
  return *cursor;
}

runtime::Awaitable<std::expected<FeedReport, FfiError>> PeerHandle::next_transaction(client::FeedCursor after) const {
  return next_transaction_on(state_, after);
}

// Const because only the shared state changes, which closes all copies of this handle together.
// The peer is cleared before the list is taken; DbHandle::make relies on that order. A later call
// finds a null peer and an empty list and has nothing to do.
void PeerHandle::close() const {
  std::shared_ptr<const client::Peer> peer;
  {
    core::MutexLock lock(state_->peer_mutex);
    // Taken out under the lock but closed after it is released, so get_peer() and DbHandle::db()
    // do not wait for the peer's shutdown.
    peer = std::move(state_->peer);
    state_->peer = nullptr;
  }
  // Operations still running hold the peer; it stops its background work
  // now all the same.
  if (peer) peer->close();
  peer.reset();
  std::vector<std::weak_ptr<DbState>> dbs;
  {
    core::MutexLock lock(state_->dbs_mutex);
    dbs.swap(state_->dbs);
  }
  for (const auto& weak : dbs) {
    if (auto db = weak.lock()) {
      core::MutexLock lock(db->mutex);
      db->db.reset();
    }
  }
}

}  // namespace zetrel::ffi
