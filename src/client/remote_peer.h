#pragma once

// The remote client: a thin peer that holds no database, no storage, no
// subscription and no keys. Every read goes to a peer server's PeerServer
// service and every transaction to its Transact; the answers are assembled
// into the results the local client returns.
//
// RemotePeer and RemoteDbBackend never change after connect. Every Db they
// hand out shares the one backend, and so the one channel; a Db is only a
// view on it, resolved by the server when each call arrives, so a current
// view always reads the server's latest state.
//
// Threads. Everything may be called from any thread, concurrently; calls
// share the channel and take no lock here. Each call owns its request, its
// stream and, for datoms, its keyword table. Decoding a large answer runs on
// the runtime's blocking pool, never on the I/O threads that carry the
// streams.
//
// Errors. A failed call or stream is Status (gRPC's own refusal of an
// oversized message is Protocol instead, so that it is never taken for a
// query out of fuel); a channel that cannot be opened is Transport, an
// endpoint that does not parse Protocol "bad endpoint: ..."; an undecodable
// tempids or datoms payload is Codec, tempids of the wrong shape Protocol
// ("tempids must be a map", "bad entity id", "bad tempid entry"); a query
// result that does not assemble is Invalid (the codec error's message, or
// "bad result chunk " + the chunk's rows). No partial result is returned.
//
// Where the remote client differs from the local one (LocalPeer,
// LocalDbBackend), on purpose:
//   - Arguments travel as given. Entity references, lookup references,
//     idents and datoms components are resolved by the server, so a bad
//     one fails with the server's status (e.g. INVALID_ARGUMENT) instead of
//     an Invalid error raised before any work; the same holds for a query's
//     arity and a second database source.
//   - Fuel: an absent fuel and a fuel of 0 are both sent as 0, which the
//     server reads as "no limit". Locally a fuel of 0 is a budget of zero and
//     a query that scans a datom fails with "query fuel exhausted".
//   - sync() is db(): neither waits or calls the server, since every call is
//     answered from the server's state when it arrives.
//   - transact() is sent once, never retried, and not sealed here; db_after
//     is the as-of view at the new basis, not a snapshot held in process.
//   - Protected values are never opened here: a datom of a protected
//     attribute arrives sealed and comes out as
//     #zetrel/redacted {:class <class id>, :type :db.type/<type>}, with the
//     class as its number; a keyword id the stream never named comes out as
//     nil.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/db.h"
#include "client/db_backend.h"
#include "client/peer.h"
#include "client/view.h"
#include "core/datom.h"
#include "edn/edn.h"
#include "protocol/channel.h"
#include "protocol/wire_clients.h"
#include "runtime/runtime.h"

namespace zetrel::client {

class RemoteDbBackend final : public DbBackend, public std::enable_shared_from_this<RemoteDbBackend> {
 public:
  RemoteDbBackend(protocol::PeerServerClient client, std::string db_name)
      : client_(std::move(client)), db_name_(std::move(db_name)) {}

  const protocol::PeerServerClient& client() const noexcept { return client_; }

  const std::string& db_name() const noexcept override { return db_name_; }
  // The result value with the shape the stream's first chunk announces.
  runtime::Awaitable<ClientResult<QueryAnswer>> query(View view, edn::Edn query, std::vector<edn::Edn> args,
                                                      std::optional<std::uint64_t> fuel) const override;
  runtime::Awaitable<ClientResult<edn::Edn>> insight(View view, Insight kind, edn::Edn query,
                                                     std::vector<edn::Edn> args,
                                                     std::optional<std::uint64_t> fuel) const override;
  runtime::Awaitable<ClientResult<edn::Edn>> pull(View view, edn::Edn pattern, edn::Edn entity) const override;
  // Rows in arrival order; `limit` is sent as given and applied by the server.
  runtime::Awaitable<ClientResult<std::vector<DatomRow>>> datoms(View view, core::IndexOrder index,
                                                                 std::vector<edn::Edn> components,
                                                                 std::uint64_t limit) const override;
  runtime::Awaitable<ClientResult<Stats>> stats(View view) const override;

 private:
  protocol::PeerServerClient client_;
  std::string db_name_;
};

class RemotePeer final : public Peer {
 public:
  // Opens the channel to `endpoint` (eagerly, within the connect timeout;
  // with `tls` when given) and builds the stub with `token`. Nothing is sent
  // to the server, so `db_name` is first checked by the first call.
  // Failures: Protocol "bad endpoint: " + the parser's text; Transport.
  // A blank endpoint is the caller's to refuse.
  static runtime::Awaitable<ClientResult<std::shared_ptr<RemotePeer>>> connect(
      std::string endpoint, std::string db_name, std::optional<std::string> token,
      std::optional<protocol::TlsConfig> tls);

  explicit RemotePeer(std::shared_ptr<const RemoteDbBackend> backend) : backend_(std::move(backend)) {}

  const std::shared_ptr<const RemoteDbBackend>& backend() const noexcept { return backend_; }

  const std::string& db_name() const noexcept override { return backend_->db_name(); }
  // A current-view Db on the shared backend; no server call.
  runtime::Awaitable<ClientResult<Db>> db() const override;
  ClientResult<Db> db_now() const override { return Db(backend_); }
  // Sends the forms to the server's Transact once; db_after is the as-of
  // view at the new basis.
  runtime::Awaitable<ClientResult<TxReport>> transact(std::vector<edn::Edn> forms) const override;
  // The same as db().
  runtime::Awaitable<ClientResult<Db>> sync() const override;

 private:
  std::shared_ptr<const RemoteDbBackend> backend_;
};

}  // namespace zetrel::client
