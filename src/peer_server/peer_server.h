#pragma once

// The peer server: a local peer of one database in this process, serving
// the PeerServer service of zetrel.v1 to remote peers. Reads are evaluated
// by the embedded local client, exactly as a local peer of the same database
// would answer them; transactions go through it to the transactor.
//
// Every call is checked first: the server is not stopping (UNAVAILABLE
// "peer server is shutting down"), then the bearer token (UNAUTHENTICATED
// "missing or invalid bearer token", compared in constant time), then the
// database name (NOT_FOUND "unknown database \"x\"").
//
// Reading at a basis. A read names a view of the server's latest value. An
// as-of view at a basis t the embedded peer has not reached yet (a remote
// peer's db_after right after a transaction that another server took) waits
// until it has, at most `read_wait`; past that the call fails with
// UNAVAILABLE "peer server has not reached basis t N within M ms (it is at
// B)". Transact answers only once the embedded peer has applied the
// transaction, so reads at the returned basis see it at once.
//
// Statuses of failures and chunking: see wire_answers.h.
//
// Threads: start() blocks (never call it on a runtime thread); stop() and
// the accessors may be called from any thread. gRPC's threads only accept
// calls and hand out messages; evaluation, encoding and index walks run on
// the runtime's blocking pool; the embedded peer's streams on its I/O
// threads. A stream holds one message in flight: the next chunk is made
// only once the client has taken the previous one (a query's chunks are all
// encoded before the first is sent; see max_held_result_bytes).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/channel.h"

namespace zetrel::peer_server {

struct ServerTlsFiles {
  std::string cert_pem;  // certificate chain
  std::string key_pem;   // private key
};

struct PeerServerOptions {
  std::vector<std::string> listen{"127.0.0.1:0"};  // HOST:PORT, port 0 = any
  std::vector<std::string> transactors;           // transactor endpoint URIs, e.g. "http://127.0.0.1:5000"
  std::string db_name;
  bool direct_storage = false;                     // load the published snapshot from storage (found via the Catalog)
  std::optional<std::filesystem::path> cache_dir;  // segment cache (with direct storage)
  std::uint64_t cache_bytes = 0;
  std::optional<std::string> token;             // required of every caller when set
  std::optional<std::string> transactor_token;  // sent to the transactor
  std::optional<ServerTlsFiles> tls;            // serve TLS
  std::optional<protocol::TlsConfig> transactor_tls;  // reach the transactor over TLS

  // Streamed results: elements and payload bytes per chunk (the payload is
  // also capped below gRPC's 4 MiB message limit).
  std::size_t chunk_rows = 4096;
  std::size_t chunk_bytes = 1u << 20;
  // How long a read at an as-of basis not yet reached may wait for it.
  std::chrono::milliseconds read_wait{10'000};
  // The largest request accepted; gRPC itself refuses larger ones.
  int max_request_bytes = 64 << 20;
  // Query answers wait encoded until their client takes each chunk; the
  // chunks after each answer's first may hold at most this many bytes in
  // all. A query whose answer does not fit is refused with UNAVAILABLE
  // (unless nothing else is held, so that one large answer still goes
  // through an otherwise idle server); one-chunk answers always fit.
  std::uint64_t max_held_result_bytes = 256u << 20;
  // A stream whose client has not taken the message in flight within this
  // time is cancelled, which frees what it holds; zero never cancels.
  std::chrono::milliseconds stall_timeout{60'000};
  // Queries evaluated at once; the rest wait their turn. Zero: as many as
  // the runtime has threads for blocking work.
  std::size_t max_concurrent_queries = 0;
  // How long stop() lets calls in flight finish before cancelling them.
  std::chrono::milliseconds stop_grace{2'000};
};

class PeerServer {
 public:
  // Connects the embedded local peer (blocks; never call on a runtime
  // thread), then serves. The error is one line naming what failed.
  static std::expected<std::unique_ptr<PeerServer>, std::string> start(PeerServerOptions options);
  // "http://HOST:PORT" ("https://" with TLS) of each listener, in listen
  // order, with the port actually bound.
  std::vector<std::string> endpoints() const;
  // Refuses new calls, lets calls in flight finish within the grace period,
  // cancels the rest, stops listening and drops the embedded peer. Idempotent.
  void stop();
  ~PeerServer();

  // Streams the server saw cancelled by their client (or by stop()).
  std::uint64_t cancelled_streams() const;
  // Streams cancelled because their client stopped taking messages, and
  // queries refused because the held results had no room for their answer.
  std::uint64_t stalled_streams() const;
  std::uint64_t refused_for_memory() const;
  // The basis t of the embedded peer's latest value.
  std::uint64_t basis_t() const;

  struct Impl;

 private:
  explicit PeerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zetrel::peer_server
