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
};

}  // namespace zetrel::client
