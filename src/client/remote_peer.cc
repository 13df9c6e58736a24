/*
 * Carries client reads and transactions to a peer server over one shared channel and turns the
 * replies into client results. The backend's methods only forward: they hand their arguments by
 * value to a free coroutine, together with a shared pointer to the backend, so the coroutine's
 * frame owns what it uses across suspensions. Those coroutines build a protobuf request, with any
 * forms as EDN text, await the call, map a failure to a ClientError and decode the reply. Streamed
 * replies are gathered whole before decoding starts. Connecting builds the backend that later
 * calls share.
 */
#include "client/remote_peer.h"

#include "client/remote_wire.h"
#include "peer/tempids.h"
#include "protocol/payload_codec.h"

namespace zetrel::client {

namespace {

namespace v1 = protocol::v1;
using Backend = std::shared_ptr<const RemoteDbBackend>;

// Answers up to this many payload bytes are decoded on the I/O thread that
// received them; larger ones on the blocking pool, whose hop costs more than
// decoding a small answer does.
constexpr std::size_t kInlineDecodeBytes = 64 * 1024;

std::string payload_text(const core::ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Borrows the field's storage without copying, so the string must outlive the span and stay
// unmodified while it is in use.
core::ByteSpan bytes_of(const std::string& field) {
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

// f() inline for small answers, on the blocking pool for large ones.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> decode(std::size_t bytes, F f) {
  // The limit is inclusive: 65536 bytes still run here, 65537 go to the pool. f is a by-value
  // parameter, so what it captured stays in this frame until it has run or is moved to the pool.
  if (bytes <= kInlineDecodeBytes) co_return f();
  co_return co_await runtime::run_blocking(std::move(f));
}

// One EDN payload of a response, decoded as decode() places it.
runtime::Awaitable<ClientResult<edn::Edn>> decode_value(std::string payload) {
  // Read before the call below, because the order in which call arguments are evaluated is
  // unspecified and the closure's capture may empty payload.
  const std::size_t bytes = payload.size();
  co_return co_await decode(bytes, [payload = std::move(payload)]() -> ClientResult<edn::Edn> {
    auto value = protocol::decode_edn(bytes_of(payload));
    if (!value) return std::unexpected(ClientError::codec(value.error()));
    return std::move(*value);
  });
}

// Translates a failure to open the channel. std::get throws when the variant holds another
// alternative, so each case must name the type that goes with its kind; Closed leaves the switch
// and becomes a transport error with the general message.
ClientError wire_error(const protocol::WireError& e) {
  using Kind = protocol::WireError::Kind;
  switch (e.kind()) {
    case Kind::Transport: return ClientError::transport(std::get<protocol::WireError::Transport>(e.payload()).text);
    case Kind::Status: return ClientError::status(e.as_status()->code, e.as_status()->message);
    case Kind::Codec: return ClientError::codec(std::get<protocol::CodecError>(e.payload()));
    case Kind::Protocol: return ClientError::protocol(std::get<protocol::WireError::Protocol>(e.payload()).text);
    case Kind::Closed: break;
  }
  return ClientError::transport(e.message());
}

ClientError tempid_error(const peer::PeerError& e) {
  if (const auto* codec = std::get_if<protocol::CodecError>(&e.payload())) return ClientError::codec(*codec);
  if (const auto* p = std::get_if<peer::PeerError::Protocol>(&e.payload())) return ClientError::protocol(p->text);
  return ClientError::peer(e);
}

// Reads `stream` to its end, keeping every message in arrival order. A
// status, including a message that did not decode, fails the whole read.
template <class M>
runtime::Awaitable<std::expected<std::vector<M>, grpc::Status>> read_all(protocol::ServerStream<M> stream,
                                                                         std::size_t& bytes) {
  using Kind = typename protocol::StreamItem<M>::Kind;
  std::vector<M> messages;
  for (;;) {
    auto item = co_await stream.next();
    switch (item.kind) {
      case Kind::Message:
        // Measured before the move on the next line, which may leave the message empty. The sum is
        // what decode() later compares with its limit, so two messages of 40000 bytes count as
        // 80000 and go to the pool.
        bytes += item.message.ByteSizeLong();
        messages.push_back(std::move(item.message));
        break;
      case Kind::End:
        co_return messages;
      case Kind::Status:
      case Kind::Undecodable:
        // The messages gathered so far are dropped with the frame, so a caller gets either the
        // whole stream or an error.
        co_return std::unexpected(std::move(item.status));
    }
  }
}

// Runs a query against one view. The call can fail when it is started and again while its stream
// is read; both go through status_error, so an oversized message is treated alike at either point.
runtime::Awaitable<ClientResult<QueryAnswer>> run_query(Backend self, View view, edn::Edn query,
                                                        std::vector<edn::Edn> args,
                                                        std::optional<std::uint64_t> fuel) {
  v1::QueryRequest request;
  *request.add_views() = remote::view_spec(view, self->db_name());
  request.set_query(payload_text(protocol::encode_edn(query)));
  // The arguments travel as a single EDN vector in their given order; with none, the payload is an
  // encoded empty vector rather than empty text.
  request.set_args(payload_text(protocol::encode_edn(edn::Edn::vector(std::move(args)))));
  request.set_fuel(fuel.value_or(0));
  const protocol::PeerServerClient client = self->client();
  auto stream = co_await client.query(std::move(request));
  if (!stream) co_return std::unexpected(remote::status_error(stream.error()));
  // read_all takes this by reference, so it has to live in this frame until the await below
  // finishes.
  std::size_t bytes = 0;
  auto chunks = co_await read_all(std::move(*stream), bytes);
  if (!chunks) co_return std::unexpected(remote::status_error(chunks.error()));
  // The chunks move into the closure, so a job on the pool owns the data it reads. The value and
  // the shape both come from these chunks, which assembling leaves untouched.
  co_return co_await decode(bytes, [chunks = std::move(*chunks)]() -> ClientResult<QueryAnswer> {
    auto value = remote::assemble_query_result(chunks);
    if (!value) return std::unexpected(ClientError::invalid(std::move(value.error())));
    return QueryAnswer{std::move(*value), remote::find_shape(chunks)};
  });
}

runtime::Awaitable<ClientResult<edn::Edn>> run_insight(Backend self, View view, Insight kind, edn::Edn query,
                                                       std::vector<edn::Edn> args, std::optional<std::uint64_t> fuel) {
  v1::InsightRequest request;
  *request.mutable_view() = remote::view_spec(view, self->db_name());
  request.set_query(payload_text(protocol::encode_edn(query)));
  request.set_args(payload_text(protocol::encode_edn(edn::Edn::vector(std::move(args)))));
  request.set_fuel(fuel.value_or(0));
  // Anything other than Explain is sent as PROFILE, so a new Insight value would need its own
  // branch here.
  request.set_kind(kind == Insight::Explain ? v1::INSIGHT_KIND_EXPLAIN : v1::INSIGHT_KIND_PROFILE);
  const protocol::PeerServerClient client = self->client();
  auto response = co_await client.insight(std::move(request));
  if (!response) co_return std::unexpected(remote::status_error(response.error()));
  co_return co_await decode_value(std::move(*response->mutable_report()));
}

runtime::Awaitable<ClientResult<edn::Edn>> run_pull(Backend self, View view, edn::Edn pattern, edn::Edn entity) {
  v1::PullRequest request;
  *request.mutable_view() = remote::view_spec(view, self->db_name());
  request.set_pattern(payload_text(protocol::encode_edn(pattern)));
  request.set_eid(payload_text(protocol::encode_edn(entity)));
  const protocol::PeerServerClient client = self->client();
  auto response = co_await client.pull(std::move(request));
  if (!response) co_return std::unexpected(remote::status_error(response.error()));
  co_return co_await decode_value(std::move(*response->mutable_result()));
}

runtime::Awaitable<ClientResult<std::vector<DatomRow>>> run_datoms(Backend self, View view, core::IndexOrder index,
                                                                   std::vector<edn::Edn> components,
                                                                   std::uint64_t limit) {
  v1::DatomsRequest request;
  *request.mutable_view() = remote::view_spec(view, self->db_name());
  request.set_index(std::string(remote::index_text(index)));
  request.set_components(payload_text(protocol::encode_edn(edn::Edn::vector(std::move(components)))));
  request.set_limit(limit);
  const protocol::PeerServerClient client = self->client();
  auto stream = co_await client.datoms(std::move(request));
  if (!stream) co_return std::unexpected(remote::status_error(stream.error()));
  std::size_t bytes = 0;
  auto chunks = co_await read_all(std::move(*stream), bytes);
  if (!chunks) co_return std::unexpected(remote::status_error(chunks.error()));
  // datom_rows already returns a ClientResult, so its error passes through unchanged. It gets the
  // whole stream at once because its keyword table spans the chunks.
  co_return co_await decode(bytes, [chunks = std::move(*chunks)] { return remote::datom_rows(chunks); });
}

// The reply holds plain numbers, so there is no payload to decode and the pool is not involved.
runtime::Awaitable<ClientResult<Stats>> run_stats(Backend self, View view) {
  v1::DbStatsRequest request;
  *request.mutable_view() = remote::view_spec(view, self->db_name());
  const protocol::PeerServerClient client = self->client();
  auto response = co_await client.db_stats(std::move(request));
  if (!response) co_return std::unexpected(remote::status_error(response.error()));
  // The values are positional, so their order must follow the members of Stats.
  co_return Stats{response->basis_t(), response->datom_count(), response->entity_count(),
                  response->attribute_count()};
}

// Sends the forms and builds the report from the reply. The request names the database directly,
// without a view.
runtime::Awaitable<ClientResult<TxReport>> run_transact(Backend backend, std::vector<edn::Edn> forms) {
  v1::TransactRequest request;
  request.set_db_name(backend->db_name());
  request.set_protocol_version(3);
  request.set_tx_data(payload_text(protocol::encode_edn(edn::Edn::vector(std::move(forms)))));
  // This copy lets backend be moved into db_after at the end while the stub is still in scope.
  const protocol::PeerServerClient client = backend->client();
  auto response = co_await client.transact(std::move(request));
  if (!response) co_return std::unexpected(remote::status_error(response.error()));
  auto tempids = peer::decode_tempids(bytes_of(response->tempids()));
  // The server has already answered by now, so an error from here does not tell the caller that
  // the transaction was not applied.
  if (!tempids) co_return std::unexpected(tempid_error(tempids.error()));
  TxReport report;
  report.basis_before = response->basis_before();
  report.basis_t = response->basis_t();
  report.tx_instant = response->tx_instant();
  report.tempids = std::move(*tempids);
  // The view is pinned to the reply's basis: with basis_before 41 and basis_t 42, db_after reads
  // as of 42 even after later transactions. Moving backend is allowed only because this is its
  // last use.
  report.db_after = Db(std::move(backend), View::as_of(response->basis_t()));
  co_return report;
}

runtime::Awaitable<ClientResult<Db>> current_db(Backend backend) { co_return Db(std::move(backend)); }

// Builds the channel, then the stub, the backend and the peer, each taking over the one before.
// The only ClientError comes from the channel step.
runtime::Awaitable<ClientResult<std::shared_ptr<RemotePeer>>> open(std::string endpoint, std::string db_name,
                                                                  std::optional<std::string> token,
                                                                  std::optional<protocol::TlsConfig> tls) {
  auto channel = co_await protocol::open_channel(std::move(endpoint), std::move(tls));
  if (!channel) co_return std::unexpected(wire_error(channel.error()));
  protocol::PeerServerClient client(std::move(*channel), protocol::TokenInterceptor(std::move(token)));
  // The backend has to be owned by a shared_ptr: its methods call shared_from_this, which throws
  // std::bad_weak_ptr on an object that none owns.
  auto backend = std::make_shared<const RemoteDbBackend>(std::move(client), std::move(db_name));
  co_return std::make_shared<RemotePeer>(std::move(backend));
}

}  // namespace

runtime::Awaitable<ClientResult<QueryAnswer>> RemoteDbBackend::query(View view, edn::Edn query,
                                                                     std::vector<edn::Edn> args,
                                                                     std::optional<std::uint64_t> fuel) const {
  // The shared pointer in the coroutine's frame keeps the backend alive even if every Db and peer
  // is dropped while the query is running.
  return run_query(shared_from_this(), view, std::move(query), std::move(args), fuel);
}

runtime::Awaitable<ClientResult<edn::Edn>> RemoteDbBackend::insight(View view, Insight kind, edn::Edn query,
                                                                    std::vector<edn::Edn> args,
                                                                    std::optional<std::uint64_t> fuel) const {
  return run_insight(shared_from_this(), view, kind, std::move(query), std::move(args), fuel);
}

runtime::Awaitable<ClientResult<edn::Edn>> RemoteDbBackend::pull(View view, edn::Edn pattern, edn::Edn entity) const {
  return run_pull(shared_from_this(), view, std::move(pattern), std::move(entity));
}

runtime::Awaitable<ClientResult<std::vector<DatomRow>>> RemoteDbBackend::datoms(View view, core::IndexOrder index,
                                                                                std::vector<edn::Edn> components,
                                                                                std::uint64_t limit) const {
  return run_datoms(shared_from_this(), view, index, std::move(components), limit);
}

runtime::Awaitable<ClientResult<Stats>> RemoteDbBackend::stats(View view) const {
  return run_stats(shared_from_this(), view);
}

runtime::Awaitable<ClientResult<std::shared_ptr<RemotePeer>>> RemotePeer::connect(
    std::string endpoint, std::string db_name, std::optional<std::string> token,
    std::optional<protocol::TlsConfig> tls) {
  return open(std::move(endpoint), std::move(db_name), std::move(token), std::move(tls));
}

runtime::Awaitable<ClientResult<Db>> RemotePeer::db() const { return current_db(backend_); }

runtime::Awaitable<ClientResult<Db>> RemotePeer::sync() const { return current_db(backend_); }

runtime::Awaitable<ClientResult<TxReport>> RemotePeer::transact(std::vector<edn::Edn> forms) const {
  return run_transact(backend_, std::move(forms));
}

}  // namespace zetrel::client
