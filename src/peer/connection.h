#pragma once

// The local peer's live link to one database.
//
// `connect` subscribes to the transactor's stream, takes the handshake,
// backfills to the handshake's basis and starts one background task that
// applies every later transaction report, so that `db()` is always current.
// The task reconnects on its own (back-off, endpoint rotation) and ends only
// when the Connection is closed or dropped.
//
// With `storage` configured, `connect` first loads the snapshot the
// transactor last published there and subscribes from its basis, so that
// only the transactions committed since come over the stream.
//
// History after a snapshot start. A snapshot holds the datoms current at its
// basis, each with the transaction that asserted it, and nothing of what was
// retracted before that basis. A value started from one therefore answers the
// current view, and as-of and since views at or after the snapshot's basis,
// exactly as a value that followed the stream from basis 0 does; but as-of
// and since views before that basis, and the history view, lack every fact
// retracted before it (both its assertion and its retraction). Storage holds
// no history to mend this from. `history_from_t()` says which kind of value a
// connection holds, and every value says so too (`Db::complete_history()` is
// false); a caller that needs full history connects without storage.
//
// Threads: every member may be called from any thread, concurrently. The
// awaitables run on the runtime and hold the connection's shared state, so
// they stay valid if the Connection is dropped while they wait: they then
// end with "connection closed".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/datom.h"
#include "core/entity_id.h"
#include "db/db.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "peer/tempids.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"

namespace zetrel::peer {

struct Inner;

// What is published for each applied transaction.
struct PeerReport {
  db::Db db;
  std::uint64_t t = 0;
  std::int64_t tx_instant = 0;
  std::shared_ptr<const std::vector<core::Datom>> datoms;
};

// The answer of one Transact call, as sent.
struct RawTransactResponse {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;
  core::ByteVec tempids;  // EDN payload: map from temporary id to entity id
  core::ByteVec tx_data;  // datom-batch payload (unused by the local peer)
};

// The result of a transaction: the answer's bases and instant, the
// decoded tempids, and the peer's value once it has applied the transaction.
struct TransactResult {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;
  TempidMap tempids;
  db::Db db;
};

// A snapshot of the subscription's health, for diagnostics only.
struct ConnectionDiagnostics {
  bool connected = false;        // the task holds a stream
  std::size_t endpoint_index = 0;  // of the endpoint serving (or last serving) the subscription
  // The latest failure of the loop: a dropped stream, a failed reconnect
  // attempt, a report that did not apply. Kept after recovery.
  std::optional<std::string> last_error;
  std::optional<std::chrono::system_clock::time_point> last_error_at;
  // Failures since the last report applied or reconnect succeeded.
  std::uint64_t consecutive_failures = 0;
  // Successful reconnects since connect.
  std::uint64_t reconnects = 0;
};

class Connection {
 public:
  // The start-up; returns once the peer has caught up with the
  // handshake's basis.
  static runtime::Awaitable<std::expected<Connection, PeerError>> connect(ConnectConfig config);

  // An empty connection, as a move leaves behind: only assignment and
  // destruction are valid on it.
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // close()
  ~Connection();

  // Aborts the subscription task (its stream is cancelled) and closes the
  // basis cell: every sync_to waiting now or later fails with Closed, and
  // transact/sync fail with Closed. db() keeps answering with the last value.
  // Releases the storage the connection started from, so that its segment
  // cache gives up its directory now (or, closed on an I/O thread, as soon
  // as the blocking pool has flushed it). Idempotent.
  void close();

  const ConnectConfig& config() const;
  // The current value: a cheap copy taken under the read lock.
  db::Db db() const;
  // The basis t of db().
  std::uint64_t basis_t() const;
  // The latest index basis announced by the transactor.
  std::uint64_t index_basis_t() const;
  // 0 when the value holds the complete history (the start came from the
  // stream alone); otherwise the basis t of the snapshot the connection
  // started from: views before it lack what was retracted earlier (above).
  std::uint64_t history_from_t() const;
  // Waits until the basis is at least `t`, then returns db(); Closed once
  // the connection is closed. No time limit.
  runtime::Awaitable<std::expected<db::Db, PeerError>> sync_to(std::uint64_t t) const;
  // The hydrator for the protection classes of the current value: the key
  // source's key for each class at its current epoch, or no keys without a
  // key source. Built once per set of (class, current epoch, key id) and
  // shared by concurrent callers; when a handshake brings a new class or
  // rotates an epoch the next call builds a new one, so the new keys are
  // used. A failed build is not cached. A key-source failure is reported as
  // the Snapshot error of a store Key error ("storage key unavailable: ...").
  runtime::Awaitable<std::expected<std::shared_ptr<const db::Hydrator>, PeerError>> hydrator() const;
  // A receiver of every report applied from now on (capacity 1024).
  runtime::Broadcast<PeerReport>::Receiver subscribe_reports() const;
  ConnectionDiagnostics diagnostics() const;

  // transact = seal_protected, then transact_at.
  runtime::Awaitable<std::expected<TransactResult, PeerError>> transact(std::vector<edn::Edn> forms) const;
  // The forms with every value of a protected attribute sealed;
  // unchanged (and the hydrator untouched) when the schema protects nothing.
  runtime::Awaitable<std::expected<std::vector<edn::Edn>, PeerError>> seal_protected(
      std::vector<edn::Edn> forms) const;
  // Encode, submit with retries inside transact_timeout,
  // decode the tempids and wait for the basis. The forms are sent as given.
  runtime::Awaitable<std::expected<TransactResult, PeerError>> transact_at(std::vector<edn::Edn> forms) const;
  // One Transact call with the encoded forms, on the client serving the
  // subscription. No retry.
  runtime::Awaitable<std::expected<RawTransactResponse, PeerError>> transact_raw_at(core::ByteVec tx_data) const;
  // Sync, then sync_to its basis. Not retried.
  runtime::Awaitable<std::expected<db::Db, PeerError>> sync() const;

  // The shared state, for the area's own tests.
  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  Connection(std::shared_ptr<Inner> inner, runtime::TaskHandle task);
  std::shared_ptr<Inner> inner_;
  runtime::TaskHandle task_;
};

}  // namespace zetrel::peer
