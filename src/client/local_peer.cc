/*
 * Turns one peer connection into database references and a change feed. Asynchronous calls pass a
 * shared pointer to the peer into free coroutines, which turn the connection's failures into Peer
 * errors and wrap its values in new backends through snapshot_db. The last hydrator obtained is
 * kept under a mutex, together with the protection classes it was obtained for. A feed reader
 * begins with the cursor from feed_start and goes on with the one each item returns.
 */
#include "client/local_peer.h"

#include "client/local_db_backend.h"

namespace zetrel::client {
namespace {

runtime::Awaitable<ClientResult<std::shared_ptr<LocalPeer>>> connect_peer(peer::ConnectConfig config) {
  auto connected = co_await peer::Connection::connect(std::move(config));
  if (!connected) co_return std::unexpected(ClientError::peer(std::move(connected.error())));
  co_return LocalPeer::wrap(std::move(*connected));
}

runtime::Awaitable<ClientResult<Db>> current_db(std::shared_ptr<const LocalPeer> self) {
  co_return self->snapshot_db(self->connection().db());
}

runtime::Awaitable<ClientResult<FeedItem>> next_applied(std::shared_ptr<const LocalPeer> self, FeedCursor after) {
  // Waits for a value at least one transaction past the cursor; the value may already be many
  // ahead.
  auto value = co_await self->connection().sync_to(after.basis_t + 1);
  if (!value) co_return std::unexpected(ClientError::peer(std::move(value.error())));
  const db::DatomLog& log = value->recorded();
  // A position equal to the size is refused too, because the run below needs a datom at the cursor
  // itself.
  if (after.position >= log.size()) {
    co_return std::unexpected(ClientError::protocol("change feed cursor " + std::to_string(after.position) +
                                                    " is past the log's end " + std::to_string(log.size())));
  }
  // The next transaction's datoms are the run that starts at the cursor.
  const core::EntityId tx = log[after.position].tx();
  std::vector<const core::Datom*> datoms;
  // With the cursor at 4, and entries 4 to 6 sharing a transaction that entry 7 does not, this
  // takes three datoms. The pointers lead into the log of `value`, which this frame keeps until
  // the rows are made.
  for (std::size_t i = after.position; i < log.size() && log[i].tx() == tx; ++i) datoms.push_back(&log[i]);
  // Subtracting the entity number of transaction 0 leaves t: an entity seven above it gives 7.
  const std::uint64_t t = tx.value() - core::EntityId::tx(0).value();
  const std::int64_t instant = value->instants().instant_of(t).value_or(0);

  auto built = self->built_hydrator(value->schema());
  auto hydrator = built ? ClientResult<std::shared_ptr<const db::Hydrator>>(std::move(built))
                        : co_await self->hydrator(value->schema());
  if (!hydrator) co_return std::unexpected(std::move(hydrator.error()));
  auto rows = co_await runtime::run_blocking([&] { return datom_rows(*value, datoms, **hydrator); });
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  Db after_tx = self->snapshot_db(*value);
  // When the value has run ahead, the view is pinned to this transaction: with the cursor after t
  // 7, the next transaction at 8 and the value at 12, the reader gets the value as of 8.
  if (value->basis_t() != t) after_tx = after_tx.with_view(View::as_of(t));
  // The cursor advances by datoms, not rows. Five datoms with one withheld give four rows, yet the
  // position moves by five; counting rows would make the next read start inside this transaction.
  co_return FeedItem{after.basis_t, t, instant, std::move(after_tx), std::move(*rows),
                     FeedCursor{t, after.position + datoms.size()}};
}

runtime::Awaitable<ClientResult<TxReport>> transact_forms(std::shared_ptr<const LocalPeer> self,
                                                         std::vector<edn::Edn> forms) {
  auto done = co_await self->connection().transact(std::move(forms));
  if (!done) co_return std::unexpected(ClientError::peer(std::move(done.error())));
  co_return TxReport{done->basis_before, done->basis_t, done->tx_instant, std::move(done->tempids),
                     self->snapshot_db(std::move(done->db))};
}

runtime::Awaitable<ClientResult<Db>> synced_db(std::shared_ptr<const LocalPeer> self) {
  auto synced = co_await self->connection().sync();
  if (!synced) co_return std::unexpected(ClientError::peer(std::move(synced.error())));
  co_return self->snapshot_db(std::move(*synced));
}

// Lets hydrator() return the same awaitable type when nothing has to be awaited.
runtime::Awaitable<ClientResult<std::shared_ptr<const db::Hydrator>>> ready(
    std::shared_ptr<const db::Hydrator> hydrator) {
  co_return hydrator;
}

runtime::Awaitable<ClientResult<std::shared_ptr<const db::Hydrator>>> peer_hydrator(
    std::shared_ptr<const LocalPeer> self, LocalPeer::Classes classes) {
  auto hydrator = co_await self->connection().hydrator();
  if (!hydrator) co_return std::unexpected(ClientError::peer(std::move(hydrator.error())));
  // Reached only on success, so a failure leaves the remembered hydrator as it was.
  self->remember_hydrator(std::move(classes), *hydrator);
  co_return std::move(*hydrator);
}

}  // namespace

// The classes must match as a whole. The returned pointer shares ownership, so a read keeps its
// hydrator even if another read replaces the remembered one meanwhile.
std::shared_ptr<const db::Hydrator> LocalPeer::built_hydrator(const core::Schema& schema) const {
  core::MutexLock lock(hydrator_mutex_);
  if (!hydrator_ || hydrator_classes_ != schema.classes) return nullptr;
  return hydrator_;
}

void LocalPeer::remember_hydrator(Classes classes, std::shared_ptr<const db::Hydrator> hydrator) const {
  // Both fields change under one lock, so no reader pairs a new hydrator with old classes.
  core::MutexLock lock(hydrator_mutex_);
  hydrator_ = std::move(hydrator);
  hydrator_classes_ = std::move(classes);
}

// Not a coroutine itself: `schema` is read and its classes are copied before the call returns, so
// the reference need not outlive it.
runtime::Awaitable<ClientResult<std::shared_ptr<const db::Hydrator>>> LocalPeer::hydrator(
    const core::Schema& schema) const {
  if (auto built = built_hydrator(schema)) return ready(std::move(built));
  return peer_hydrator(shared_from_this(), schema.classes);
}

runtime::Awaitable<ClientResult<std::shared_ptr<LocalPeer>>> LocalPeer::connect(peer::ConnectConfig config) {
  return connect_peer(std::move(config));
}

std::shared_ptr<LocalPeer> LocalPeer::wrap(peer::Connection connection) {
  return std::make_shared<LocalPeer>(Key{}, std::move(connection));
}

Db LocalPeer::snapshot_db(db::Db value) const {
  return Db(std::make_shared<const LocalDbBackend>(std::move(value), db_name(), shared_from_this()));
}

runtime::Awaitable<ClientResult<Db>> LocalPeer::db() const { return current_db(shared_from_this()); }

runtime::Awaitable<ClientResult<TxReport>> LocalPeer::transact(std::vector<edn::Edn> forms) const {
  return transact_forms(shared_from_this(), std::move(forms));
}

runtime::Awaitable<ClientResult<Db>> LocalPeer::sync() const { return synced_db(shared_from_this()); }

ClientResult<FeedCursor> LocalPeer::feed_start() const {
  // Basis and position come from a single value; asking the connection twice could mix two values
  // and give a cursor that matches neither.
  const db::Db value = connection_.db();
  return FeedCursor{value.basis_t(), value.recorded().size()};
}

runtime::Awaitable<ClientResult<FeedItem>> LocalPeer::next_transaction(FeedCursor after) const {
  return next_applied(shared_from_this(), after);
}

}  // namespace zetrel::client
