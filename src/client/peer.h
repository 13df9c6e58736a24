#pragma once

// The interface over a peer, local or remote: where database references come
// from and where transactions go.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/db.h"
#include "core/entity_id.h"
#include "edn/edn.h"
#include "runtime/runtime.h"

namespace zetrel::client {

// What a committed transaction reports. `db_after` reads the database as it
// stood right after the transaction.
struct TxReport {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  std::map<std::string, core::EntityId> tempids;
  Db db_after;
};

// Where a reader of the transactions a peer applies stands: after basis t,
// at that position of the value's log.
struct FeedCursor {
  std::uint64_t basis_t = 0;
  std::uint64_t position = 0;
};

// One transaction as the peer applied it.
struct FeedItem {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  Db db_after;                  // the database right after it
  std::vector<DatomRow> datoms;  // in the order applied, :db/txInstant included
  FeedCursor next;              // where the following transaction starts
};

// The awaitables own what they use, the peer included. Peers are shared
// between tasks and called concurrently.
class Peer {
 public:
  virtual ~Peer() = default;

  virtual const std::string& db_name() const noexcept = 0;
  // The latest database this peer holds, current view.
  virtual runtime::Awaitable<ClientResult<Db>> db() const = 0;
  // The same, on the calling thread: it never waits.
  virtual ClientResult<Db> db_now() const = 0;
  virtual runtime::Awaitable<ClientResult<TxReport>> transact(std::vector<edn::Edn> forms) const = 0;
  // A database at least as recent as the transactor's basis at the time of
  // the call.
  virtual runtime::Awaitable<ClientResult<Db>> sync() const = 0;

  // The change feed: the cursor after the latest transaction this peer has
  // applied, then each following transaction in order, waiting for it
  // (without limit) when the peer has not applied it yet. Readers are
  // independent: each keeps its own cursor. Only a peer that applies the
  // transactions itself has a feed; others fail with Invalid.
  virtual ClientResult<FeedCursor> feed_start() const;
  // Stops whatever the peer does in the background (a local peer stops
  // following its transactor); calls already running finish. Idempotent.
  virtual void close() const {}
  virtual runtime::Awaitable<ClientResult<FeedItem>> next_transaction(FeedCursor after) const;
};

}  // namespace zetrel::client
