/*
 * Connects an embedded peer to one database and puts a gRPC service in front of it. start() checks
 * the options, blocks until the peer is connected, fills the shared ServiceState and only then
 * listens, so that no call meets a half-filled state. With direct storage, the transactors are
 * first asked where the storage is, and it is opened and handed to the connection. Impl holds the
 * running parts; its stop() ends calls before it drops what they use, and also serves the
 * destructor and a failed listen.
 */
#include "peer_server/peer_server.h"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <utility>

#include "client/local_peer.h"
#include "core/thread_annotations.h"
#include "peer/connect_config.h"
#include "peer/peer_storage.h"
#include "peer/storage_connection.h"
#include "peer_server/peer_service.h"
#include "protocol/wire_clients.h"
#include "runtime/runtime.h"
#include "store/discovery.h"

namespace zetrel::peer_server {
namespace {

using Failure = std::string;

// Asks each transactor in turn where the database's storage is; the first
// answer wins. The error names the last failure.
runtime::Awaitable<std::expected<std::optional<store::StorageBackend>, Failure>> ask_catalog(
    const PeerServerOptions& o) {
  auto backend = co_await peer::ask_catalogs(o.transactors, o.db_name, o.transactor_token, o.transactor_tls);
  // A successful answer may still be nullopt; it is passed on as it is, and from_connection in
  // discover_storage deals with it.
  if (backend) co_return std::move(*backend);
  if (!backend.error().error) co_return std::unexpected(Failure("no transactor endpoint accepted storage discovery"));
  co_return std::unexpected("storage discovery at " + backend.error().endpoint + ": " +
                            backend.error().error->message());
}

// The published storage, found through the catalog and opened read-only,
// behind the segment cache when one is configured.
runtime::Awaitable<std::expected<std::shared_ptr<const peer::PeerStorage>, Failure>> discover_storage(
    const PeerServerOptions& o) {
  auto backend = co_await ask_catalog(o);
  if (!backend) co_return std::unexpected(backend.error());
  auto spec = store::DiscoveredStoreSpec::from_connection(*backend, peer::kOpensPostgres);
  if (!spec) {
    co_return std::unexpected(spec.error().message.value_or("transactor returned no direct-storage backend"));
  }
  auto opened = co_await spec->open_existing();
  if (!opened) co_return std::unexpected("cannot open storage: " + opened.error().message());
  std::shared_ptr<const peer::PeerStorage> storage =
      std::make_shared<const peer::DiscoveredPeerStorage>(std::move(*opened));
  if (!o.cache_dir) co_return storage;
  // The last figure is the cache size capped at 64 MiB: a cache of 10 MiB gives 10 MiB, one of 1
  // GiB gives 64 MiB.
  store::SegmentCacheConfig cache{*o.cache_dir, o.cache_bytes, std::min<std::uint64_t>(o.cache_bytes, 64u << 20)};
  auto cached = co_await peer::CachedPeerStorage::open(storage, std::move(cache));
  if (!cached) co_return std::unexpected("cannot open the segment cache at " + o.cache_dir->string() + ": " +
                                         cached.error().message());
  co_return std::shared_ptr<const peer::PeerStorage>(std::move(*cached));
}

// Takes the options by value, so the coroutine owns what discover_storage and ask_catalog refer to
// while they are suspended.
runtime::Awaitable<std::expected<std::shared_ptr<client::LocalPeer>, Failure>> connect_peer(PeerServerOptions o) {
  // front() needs a non-empty list, which start() has checked. The single endpoint given here is
  // replaced by the whole list on the next line.
  peer::ConnectConfig config = peer::ConnectConfig::make(o.transactors.front(), o.db_name);
  config.endpoints = o.transactors;
  config.token = o.transactor_token;
  config.tls = o.transactor_tls;
  if (o.direct_storage) {
    auto storage = co_await discover_storage(o);
    if (!storage) co_return std::unexpected(storage.error());
    config.with_storage(std::move(*storage));
  }
  auto peer = co_await client::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected("cannot connect to the transactor: " + peer.error().message());
  co_return std::move(*peer);
}

// "HOST:PORT" split at the last colon; the host keeps its brackets.
std::optional<std::string> host_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
  return address.substr(0, colon);
}

}  // namespace

struct PeerServer::Impl {
  PeerServerOptions options;
  std::shared_ptr<ServiceState> state = std::make_shared<ServiceState>();
  std::unique_ptr<PeerService> service;
  std::unique_ptr<grpc::Server> server;
  std::vector<std::string> hosts;
  std::vector<int> ports;  // filled by BuildAndStart, one per listen address

  core::Mutex stop_mutex;
  bool stopped ZETREL_GUARDED_BY(stop_mutex) = false;

  std::expected<void, Failure> listen() {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (options.tls) {
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
      creds = grpc::SslServerCredentials(ssl);
    }
    // gRPC does not own a registered service, so it is kept in Impl and must outlive the server.
    service = std::make_unique<PeerService>(state);
    grpc::ServerBuilder builder;
    // Sized before the loop because gRPC keeps the address of each element until BuildAndStart
    // writes the bound port there; growing the vector later would leave those pointers dangling.
    ports.assign(options.listen.size(), 0);
    for (std::size_t i = 0; i < options.listen.size(); ++i) {
      auto host = host_of(options.listen[i]);
      if (!host) return std::unexpected("bad listen address \"" + options.listen[i] + "\": expected HOST:PORT");
      // Stays in step with ports by index, which endpoints() relies on.
      hosts.push_back(*host);
      builder.AddListeningPort(options.listen[i], creds, &ports[i]);
    }
    builder.SetMaxReceiveMessageSize(options.max_request_bytes);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    if (!server) return std::unexpected("cannot listen on " + options.listen.front());
    // A port still 0 marks an address that was not bound, even though the server object exists;
    // start() then calls stop() to take it down.
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (ports[i] == 0) return std::unexpected("cannot listen on " + options.listen[i]);
    }
    return {};
  }

  void stop() {
    // Held for the whole shutdown, so a second caller returns only after the first has finished.
    core::MutexLock lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    // Set before draining, so that refusal() turns new calls away while the running ones end.
    state->stopping = true;
    state->stalls.stop();
    // Calls in flight finish within the grace period; the rest are
    // cancelled, streams included, before the listener goes.
    state->drain(options.stop_grace);
    // Null when listen() failed before or in BuildAndStart.
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + options.stop_grace);
      server->Wait();
    }
    // A call that passed refusal() just before stopping was set may have begun its task after the
    // first drain. With the server down no more can come, so this one leaves none behind.
    state->drain(options.stop_grace);
    // The server goes before the service it points to, and the peer goes last because tasks and
    // the service work through it.
    server.reset();
    service.reset();
    state->peer.reset();
  }
};

std::expected<std::unique_ptr<PeerServer>, std::string> PeerServer::start(PeerServerOptions options) {
  if (options.listen.empty()) return std::unexpected("no listen address given");
  if (options.transactors.empty()) return std::unexpected("at least one transactor endpoint is required");
  if (options.db_name.empty()) return std::unexpected("no database name given");
  if (options.cache_dir && !options.direct_storage) return std::unexpected("a segment cache needs direct storage");
  if (options.cache_dir && options.cache_bytes == 0) return std::unexpected("cache capacity must be non-zero");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Two layers of result: the outer error is a failure to run the task, the inner one is
  // connect_peer's own text.
  auto connected = runtime::block_on(connect_peer(impl->options));
  if (!connected) return std::unexpected(connected.error().message());
  if (!*connected) return std::unexpected(connected->error());
  ServiceState& state = *impl->state;
  state.peer = std::move(**connected);
  state.db_name = impl->options.db_name;
  // With the token "abc" a call must carry "Bearer abc"; without a token the field stays empty and
  // refusal() skips the check.
  if (impl->options.token) state.authorization = "Bearer " + *impl->options.token;
  state.limits = ChunkLimits{impl->options.chunk_rows, impl->options.chunk_bytes};
  state.read_wait = impl->options.read_wait;
  state.max_held_bytes = impl->options.max_held_result_bytes;
  state.evaluations = std::make_unique<runtime::AsyncSemaphore>(
      impl->options.max_concurrent_queries != 0 ? impl->options.max_concurrent_queries
                                                : runtime::Runtime::global().blocking_thread_count());
  // Has to come before listen(), since each new stream reads the timeout when it registers.
  state.stalls.start(impl->options.stall_timeout);
  if (auto listening = impl->listen(); !listening) {
    // No PeerServer exists yet whose destructor would do this, so the watcher thread is joined and
    // the peer dropped by hand.
    impl->stop();
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<PeerServer>(new PeerServer(std::move(impl)));
}

PeerServer::PeerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerServer::~PeerServer() { stop(); }

void PeerServer::stop() { impl_->stop(); }

std::vector<std::string> PeerServer::endpoints() const {
  const std::string scheme = impl_->options.tls ? "https://" : "http://";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < impl_->ports.size(); ++i) {
    out.push_back(scheme + impl_->hosts[i] + ":" + std::to_string(impl_->ports[i]));
  }
  return out;
}

std::uint64_t PeerServer::cancelled_streams() const { return impl_->state->cancelled_streams.load(); }

std::uint64_t PeerServer::stalled_streams() const { return impl_->state->stalls.cancelled(); }

std::uint64_t PeerServer::refused_for_memory() const { return impl_->state->refused_for_memory.load(); }

std::uint64_t PeerServer::basis_t() const {
  const auto& peer = impl_->state->peer;
  // Gives 0 once stop() has dropped the peer.
  return peer ? peer->connection().basis_t() : 0;
}

}  // namespace zetrel::peer_server
