/*
 * Brings a peer up to date with a transactor and hands the live stream to a background task.
 * Connecting optionally loads a snapshot, subscribes at the first endpoint that answers, takes the
 * handshake, applies items until the basis it named is reached, and only then spawns the task.
 * Connection itself is a thin handle: the value, basis cells, client and diagnostics live in a
 * shared Inner, which the task and pending awaitables also hold. Closing therefore has to cancel
 * the task and close the cells, because dropping the handle alone would not free Inner.
 */
#include "peer/connection.h"

#include <limits>
#include <utility>

#include "peer/connection_ops.h"
#include "peer/inner.h"
#include "peer/snapshot_load.h"
#include "peer/subscription.h"
#include "store/store_error.h"

namespace zetrel::peer {

namespace v1 = protocol::v1;
using std::chrono::milliseconds;

// ---- Inner ----

std::optional<milliseconds> Inner::heartbeat_deadline() const {
  // The override wins even when no heartbeat interval is known.
  if (config.heartbeat_timeout) return config.heartbeat_timeout;
  const std::uint64_t interval = heartbeat_interval_ms.load();
  if (interval == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // An interval of 10000 gives a limit of 30000 ms. Above kMax / 3 the product would wrap round to
  // a much shorter limit, so it saturates instead.
  const std::uint64_t limit = interval > kMax / 3 ? kMax : interval * 3;
  // milliseconds counts in a signed 64-bit integer: saturate there too.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return milliseconds(static_cast<milliseconds::rep>(std::min(limit, kMaxMs)));
}

db::Db Inner::db() const {
  core::ReaderLock lock(state_mutex);
  // Until a first state is installed, readers get an empty Db rather than an error.
  return state ? state->db : db::Db();
}

std::optional<protocol::TransactorClient> Inner::current_client() const {
  if (closed.load()) return std::nullopt;
  core::MutexLock lock(client_mutex);
  return client_;
}

// The two locks are taken one after the other, not nested, so a reader may briefly see the new
// client with the previous endpoint index.
void Inner::set_client(protocol::TransactorClient c, std::size_t endpoint) {
  {
    core::MutexLock lock(client_mutex);
    client_.emplace(std::move(c));
  }
  core::MutexLock lock(diagnostics_mutex);
  diagnostics_.endpoint_index = endpoint;
}

void Inner::set_connected(bool connected) {
  core::MutexLock lock(diagnostics_mutex);
  diagnostics_.connected = connected;
}

void Inner::record_failure(const std::string& text) {
  core::MutexLock lock(diagnostics_mutex);
  diagnostics_.last_error = text;
  diagnostics_.last_error_at = std::chrono::system_clock::now();
  ++diagnostics_.consecutive_failures;
}

void Inner::record_progress() {
  core::MutexLock lock(diagnostics_mutex);
  diagnostics_.consecutive_failures = 0;
}

void Inner::record_reconnect() {
  core::MutexLock lock(diagnostics_mutex);
  ++diagnostics_.reconnects;
}

ConnectionDiagnostics Inner::diagnostics() const {
  core::MutexLock lock(diagnostics_mutex);
  return diagnostics_;
}

// ---- operations on the shared state ----

runtime::Awaitable<std::expected<db::Db, PeerError>> sync_to(std::shared_ptr<Inner> inner, std::uint64_t t) {
  // The wait yields nothing once the cell is closed. The value is read after the wait, so it may
  // already be past `t`.
  auto reached = co_await inner->basis.wait_for([t](std::uint64_t basis) { return basis >= t; });
  if (!reached) co_return std::unexpected(PeerError::closed());
  co_return inner->db();
}

runtime::Awaitable<std::expected<std::shared_ptr<const db::Hydrator>, PeerError>> hydrator(
    std::shared_ptr<Inner> inner) {
  using Result = std::expected<std::shared_ptr<const db::Hydrator>, PeerError>;
  // The keys follow the value's classes: taken from one copy of the value,
  // so the slot and the build agree on them.
  const db::Db db = inner->db();
  Inner::HydratorCache::Classes classes;
  for (const auto& [id, cls] : db.schema().classes) classes.emplace_back(id, cls.current_epoch, cls.key_id);
  // Held locally because a call with other classes may replace the cache's slot during the build;
  // this reference keeps the cell being awaited alive.
  std::shared_ptr<Inner::HydratorCache::Slot> slot = inner->hydrator.slot_for(classes);
  auto built = co_await slot->cell.get_or_try_init([inner, db]() -> runtime::Awaitable<Result> {
    const auto& keyring = inner->config.key_source;
    if (!keyring) co_return std::make_shared<const db::Hydrator>(db::ClassKeys());
    auto keys = co_await db::ClassKeys::resolve(*keyring, db.schema());
    if (!keys) co_return std::unexpected(PeerError::snapshot(SnapshotError::store(store::StoreError::key(keys.error()))));
    co_return std::make_shared<const db::Hydrator>(std::move(*keys));
  });
  // Two results are nested here: the outer one tells whether the wait finished, the inner one is
  // the build's own and may still carry a key error, which is passed on as it is.
  if (!built) co_return std::unexpected(PeerError::closed());  // cancelled while waiting
  co_return std::move(*built);
}

// ---- Connection ----

namespace {

// Reads and applies items until the basis reaches `target`.
runtime::Awaitable<std::expected<void, PeerError>> backfill(std::shared_ptr<Inner> inner, SubscribeStream& stream,
                                                            std::uint64_t target) {
  // With a basis of 40 and a target of 42, items are read until the basis reaches 42; a target at
  // or below the basis reads nothing.
  while (inner->basis.get() < target) {
    // Asked afresh for each read, so it limits the silence between items and not the length of the
    // whole backfill.
    const auto deadline = inner->heartbeat_deadline();
    StreamRead read = co_await read_item(stream, deadline);
    if (read.kind != StreamRead::Kind::Message) {
      co_return std::unexpected(read_error(read, deadline, "subscription ended during backfill"));
    }
    // Protobuf also reports a oneof member unknown to this build as not set, so such an item is
    // skipped instead of failing the connection.
    if (read.item.item_case() == v1::SubscribeItem::ITEM_NOT_SET) continue;
    auto applied = co_await apply_item(inner, std::move(read.item));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  co_return std::expected<void, PeerError>();
}

}  // namespace

// Every failure return comes before the spawn, so a failed connect leaves no background task
// behind.
runtime::Awaitable<std::expected<Connection, PeerError>> Connection::connect(ConnectConfig config) {
  if (config.endpoints.empty()) co_return std::unexpected(PeerError::protocol("no endpoints configured"));

  // With storage, start from the snapshot published there: the stream then
  // only has to bring what was committed since.
  std::optional<LoadedSnapshot> snapshot;
  if (config.storage) {
    auto storage = co_await open_encrypted_storage(config.storage, config.db_name, config.key_source);
    if (!storage) co_return std::unexpected(PeerError::snapshot(std::move(storage.error())));
    auto loaded = co_await load_current_snapshot(std::move(*storage), config.db_name);
    if (!loaded) co_return std::unexpected(PeerError::snapshot(std::move(loaded.error())));
    snapshot = std::move(*loaded);
  }
  const std::uint64_t start_basis = snapshot ? snapshot->basis_t : 0;

  std::optional<Subscription> sub;
  std::optional<PeerError> last_error;
  std::size_t index = 0;
  for (; index < config.endpoints.size(); ++index) {
    auto opened = co_await open_subscription(config, config.endpoints[index], start_basis);
    if (opened) {
      sub.emplace(std::move(*opened));
      break;
    }
    last_error.emplace(std::move(opened.error()));
  }
  // `last_error` is set here: the endpoint list is not empty, and each pass either broke out with
  // a subscription or stored its error. Only the last endpoint's error is reported.
  if (!sub) co_return std::unexpected(std::move(*last_error));

  // Taken out before `config` is moved, since Inner's copy is const and could not give the storage
  // up on close.
  std::shared_ptr<const PeerStorage> storage = std::exchange(config.storage, nullptr);
  // The same number serves as first basis and as start of history: a snapshot at 40 gives 40 for
  // both, a start from the stream alone gives 0.
  auto inner = std::make_shared<Inner>(std::move(config), start_basis, start_basis);
  // Nothing else sees `inner` yet; the locks are for the analysis and cost nothing.
  {
    core::MutexLock lock(inner->storage_mutex);
    inner->storage = std::move(storage);
  }
  if (snapshot) {
    core::MutexLock writer(inner->writer_mutex);
    core::WriterLock write(inner->state_mutex);
    // Copies the table, so it must come before the next statement moves the snapshot's pointer
    // away. Later decoding can then add keywords without touching the table readers share.
    inner->writer_interner = *snapshot->interner;
    inner->state.emplace(PeerState{std::move(snapshot->db), std::move(snapshot->interner),
                                   std::move(snapshot->schema), std::move(snapshot->idents), {}});
    snapshot.reset();
  }
  inner->set_client(sub->client, index);
  auto target = co_await take_handshake(*inner, sub->stream);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto caught_up = co_await backfill(inner, sub->stream, *target);
  if (!caught_up) co_return std::unexpected(std::move(caught_up.error()));

  // Build the indexes and planner statistics now, on the blocking pool, so
  // that no first reader builds them (on whatever thread it runs) and every
  // later report carries them forward incrementally.
  co_await inner->db().build_planner_stats_async();

  // The task gets its own reference to Inner and takes over the stream, starting from the endpoint
  // that answered.
  auto task = runtime::spawn(runtime::Runtime::global(), run_loop(inner, std::move(sub->stream), index),
                             [](runtime::TaskResult<void>) {});
  co_return Connection(std::move(inner), std::move(task));
}

Connection::Connection(std::shared_ptr<Inner> inner, runtime::TaskHandle task)
    : inner_(std::move(inner)), task_(std::move(task)) {}

Connection::Connection(Connection&& o) noexcept : inner_(std::move(o.inner_)), task_(std::move(o.task_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-move would close the live connection. Otherwise the old connection is
  // closed first, so its task does not run on without a handle.
  if (this != &o) {
    close();
    inner_ = std::move(o.inner_);
    task_ = std::move(o.task_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // A moved-from connection has no Inner. The exchange lets exactly one caller do the teardown,
  // and since the flag is set first, current_client() hands out nothing from here on.
  if (!inner_ || inner_->closed.exchange(true)) return;
  task_.cancel();
  inner_->basis.close();
  inner_->index_basis.close();
  inner_->reports.close();
  // Declared outside the block so that, if this is the last reference, the storage is destroyed
  // after the mutex is released.
  std::shared_ptr<const PeerStorage> storage;
  {
    core::MutexLock lock(inner_->storage_mutex);
    storage.swap(inner_->storage);
  }
}

// close() leaves `inner_` in place, so these accessors still answer afterwards. The reference
// returned here points into Inner and is valid only while something holds it.
const ConnectConfig& Connection::config() const { return inner_->config; }
db::Db Connection::db() const { return inner_->db(); }
std::uint64_t Connection::basis_t() const { return inner_->basis.get(); }
std::uint64_t Connection::index_basis_t() const { return inner_->index_basis.get(); }
std::uint64_t Connection::history_from_t() const { return inner_->history_from_t; }
ConnectionDiagnostics Connection::diagnostics() const { return inner_->diagnostics(); }

runtime::Broadcast<PeerReport>::Receiver Connection::subscribe_reports() const { return inner_->reports.subscribe(); }

runtime::Awaitable<std::expected<db::Db, PeerError>> Connection::sync_to(std::uint64_t t) const {
  // Deliberately not a coroutine: one written as a member would keep `this`, which dangles once
  // the Connection is dropped or moved. The free function owns a copy of the pointer instead.
  return peer::sync_to(inner_, t);
}

runtime::Awaitable<std::expected<std::shared_ptr<const db::Hydrator>, PeerError>> Connection::hydrator() const {
  return peer::hydrator(inner_);
}

}  // namespace zetrel::peer
