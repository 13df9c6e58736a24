#pragma once

// The local client: a peer connection in this process, and database
// references that answer from the values it produces.
//
// LocalPeer owns one connection; every LocalDbBackend it hands out shares the
// peer (and so keeps the connection alive) and holds the database value it
// was made from. A backend is immutable: a Db taken before a transaction
// keeps answering from the older value; new values come only from db(),
// sync() and transact().
//
// Threads. Everything may be called from any thread, concurrently. Reads
// run their CPU work (view and index builds, statistics, lookups, query
// evaluation, pulls, scans) on the runtime's blocking pool, never on the I/O
// threads, which carry the subscription streams and their heartbeat timers.
//
// Keys. Reads open protected values with the connection's hydrator, built
// on the first read that needs it and shared afterwards. When it cannot be
// built (the key source fails), query, pull and datoms fail with that Peer
// error: each first checks its own arguments (query parsing and input
// binding, entity and component resolution, which may fail as Query or
// Invalid), then reports the hydrator's failure before evaluating anything;
// nothing is cached, so a later read tries again. Opening one stored value
// is another matter: a class that makes a missing key an error fails the read
// with Query Protected naming the class, any other failure to open a value
// with Query Type carrying its text, in query, pull and datoms alike.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/db.h"
#include "client/peer.h"
#include "client/view.h"
#include "core/thread_annotations.h"
#include "db/db.h"
#include "core/schema.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "peer/connection.h"
#include "runtime/runtime.h"

namespace zetrel::client {

class LocalPeer final : public Peer, public std::enable_shared_from_this<LocalPeer> {
  struct Key {};

 public:
  // Connects a peer connection (returns once it has caught up with the
  // transactor) and wraps it. Failures are Peer errors.
  static runtime::Awaitable<ClientResult<std::shared_ptr<LocalPeer>>> connect(peer::ConnectConfig config);
  // Wraps a connected connection.
  static std::shared_ptr<LocalPeer> wrap(peer::Connection connection);

  LocalPeer(Key, peer::Connection connection) : connection_(std::move(connection)) {}

  const peer::Connection& connection() const noexcept { return connection_; }

  // The hydrator a read of a value with `schema` obtained last, when that
  // value had the same protection classes (and epochs); null otherwise.
  // Reads check this first so that, once built, the hydrator costs them no
  // await; a class added or an epoch rotated makes the next read ask the
  // connection again, which builds a hydrator holding the new keys.
  std::shared_ptr<const db::Hydrator> built_hydrator(const core::Schema& schema) const;
  // The connection's hydrator (built on first use; a failure is not kept,
  // so a later call tries again), remembered for values whose protection
  // classes are those of `schema`. Failures are Peer errors.
  runtime::Awaitable<ClientResult<std::shared_ptr<const db::Hydrator>>> hydrator(const core::Schema& schema) const;
  using Classes = std::map<core::EntityId, core::ProtectionClass>;
  // Keeps `hydrator` for values with these protection classes.
  void remember_hydrator(Classes classes, std::shared_ptr<const db::Hydrator> hydrator) const;

  // A current-view Db on a new backend holding `value`.
  Db snapshot_db(db::Db value) const;

  // The configured database name.
  const std::string& db_name() const noexcept override { return connection_.config().db_name; }
  // The connection's latest value; never waits for the transactor.
  runtime::Awaitable<ClientResult<Db>> db() const override;
  ClientResult<Db> db_now() const override { return snapshot_db(connection_.db()); }
  // Seals, submits (with the connection's retries) and waits until the
  // connection has applied the transaction; db_after holds that value.
  runtime::Awaitable<ClientResult<TxReport>> transact(std::vector<edn::Edn> forms) const override;
  // Asks the transactor for its basis and waits until the connection has
  // reached it.
  runtime::Awaitable<ClientResult<Db>> sync() const override;

  // The feed reads the connection's values: a transaction's datoms are the
  // ones its report appended to the value's log, so a reader never misses
  // one however far behind it is, across reconnects and transactor restarts.
  ClientResult<FeedCursor> feed_start() const override;
  // Closes the connection: it stops following the transactor and releases
  // its storage; values already taken keep answering.
  void close() const override { connection_.close(); }
  runtime::Awaitable<ClientResult<FeedItem>> next_transaction(FeedCursor after) const override;

 private:
  mutable peer::Connection connection_;  // close() is thread-safe
  mutable core::Mutex hydrator_mutex_;
  // The last hydrator obtained from the connection, and the protection
  // classes of the value it was obtained for.
  mutable std::shared_ptr<const db::Hydrator> hydrator_ ZETREL_GUARDED_BY(hydrator_mutex_);
  mutable Classes hydrator_classes_ ZETREL_GUARDED_BY(hydrator_mutex_);
};

}  // namespace zetrel::client
