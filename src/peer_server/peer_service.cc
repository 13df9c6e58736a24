/*
 * Answers remote calls from the embedded peer through gRPC's callback reactors. Each service
 * method asks ServiceState::refusal first, then starts a coroutine task with its own copy of the
 * request; unary tasks end in answer_with, while stream tasks prepare a source that ChunkStream
 * empties one message at a time. Reads pass through target_of, which checks the database name and
 * waits for the basis. ServiceState is shared by all of it: it tracks running tasks so that
 * shutdown can drain them, budgets the bytes of waiting query results, and holds the watcher that
 * cancels stalled streams.
 */
#include "peer_server/peer_service.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <utility>

#include "client/local_db_backend.h"
#include "client/resolve_eid.h"
#include "client/scan_key.h"
#include "protocol/payload_codec.h"
#include "protocol/token_interceptor.h"
#include "query/boundary.h"
#include "runtime/handoff.h"
#include "runtime/unary_reactor.h"

namespace zetrel::peer_server {
namespace {

using grpc::StatusCode;
using client::ClientError;
using client::LocalDbBackend;
using client::View;
// The error is already the status the client will see, so tasks hand it up unchanged until
// answer_with or ChunkStream ends the call with it.
template <class T>
using Answer = std::expected<T, grpc::Status>;
using Backend = std::shared_ptr<const LocalDbBackend>;

grpc::Status invalid(std::string text) { return grpc::Status(StatusCode::INVALID_ARGUMENT, std::move(text)); }

grpc::ServerUnaryReactor* finish(grpc::Status status) { return runtime::finished_unary(std::move(status)); }

// Runs `task` and finishes the unary call with its answer.
template <class Resp>
grpc::ServerUnaryReactor* answer_with(ServiceState& state, Resp* response, runtime::Awaitable<Answer<Resp>> task) {
  auto* reactor = new runtime::UnaryReactor();
  state.run(std::move(task), [reactor, response](Answer<Resp> r) {
    if (!r) {
      reactor->finish(std::move(r.error()));
      return;
    }
    *response = std::move(*r);
    // The response must be complete before this, because gRPC owns it and may serialize and free
    // it once the call is finished.
    reactor->finish(grpc::Status::OK);
  });
  return reactor;
}

// ---- streams ----

// Writes the chunks a source makes, one message in flight at a time. The
// source is attached by the task that prepares it (start, or fail with a
// status); every chunk is made on the blocking pool once the previous one
// has been taken. A cancelled call (client gone, deadline, server stop, or a
// client that left a message untaken past the stall timeout) ends at the
// next step without making further chunks. Exactly one path finishes the
// call, and the reactor lives until gRPC reports it done.
template <class M>
class ChunkStream final : public grpc::ServerWriteReactor<M> {
 public:
  using Source = std::function<Answer<std::optional<M>>()>;

  // The watch is a separate shared object because a sweep may still be looking at it while the
  // stream deletes itself.
  ChunkStream(std::shared_ptr<ServiceState> state, grpc::CallbackServerContext* context)
      : state_(std::move(state)), watch_(std::make_shared<StreamWatch>(context)) {
    // Registered before anything is written; with writing_since empty a sweep passes it over, so
    // the time spent preparing the source does not count as a stall.
    state_->stalls.add(watch_);
    runtime::handoff_release(this);  // gRPC takes the reactor once the method returns it
  }

  // Only schedules, so even the first chunk is made on the blocking pool and not on the thread
  // that completed the task.
  void start(Source source) {
    source_ = std::move(source);
    schedule();
  }
  void fail(grpc::Status status) { finish(std::move(status)); }

  void OnWriteDone(bool ok) override {
    runtime::handoff_acquire(this);
    {
      core::MutexLock lock(watch_->mutex);
      // Stops the stall clock before the next chunk is made, so that only the client's time is
      // measured, not the server's.
      watch_->writing_since.reset();
    }
    // A failed write means the stream is broken; gRPC accepts no further writes, but the call
    // still has to be finished.
    if (!ok) {
      finish(grpc::Status(StatusCode::CANCELLED, "stream cancelled"));
      return;
    }
    schedule();
  }
  // Only raises the flag. A write or a produce() may be under way and will finish the call itself;
  // calling Finish here too would finish it twice.
  void OnCancel() override {
    runtime::handoff_acquire(this);
    cancelled_ = true;
    // Streams cancelled by the stall watcher are counted here as well, since TryCancel also leads
    // to this reaction.
    ++state_->cancelled_streams;
  }
  // The last reaction of the call, after which its context is gone. The pointer is cleared under
  // the watch's lock first, so a sweep that still holds the watch finds null instead of a dead
  // context.
  void OnDone() override {
    runtime::handoff_acquire(this);
    {
      core::MutexLock lock(watch_->mutex);
      watch_->context = nullptr;
    }
    delete this;
  }

 private:
  void schedule() {
    // Capturing the bare pointer works because gRPC does not report the call done before Finish,
    // and this pending step is what leads to the next write or to Finish.
    asio::post(runtime::Runtime::global().blocking_pool(), [this] { produce(); });
  }
  void produce() {
    if (cancelled_) {
      finish(grpc::Status(StatusCode::CANCELLED, "stream cancelled"));
      return;
    }
    // An error ends the call with its status, an empty optional ends it with OK, and a chunk is
    // written.
    auto chunk = source_();
    if (!chunk) {
      finish(std::move(chunk.error()));
    } else if (!*chunk) {
      finish(grpc::Status::OK);
    } else {
      // Kept in a member because gRPC needs the message to stay in place until OnWriteDone.
      message_ = std::move(**chunk);
      {
        core::MutexLock lock(watch_->mutex);
        // Set before StartWrite: OnWriteDone can run on another thread at once, and setting the
        // time after its reset would make an idle stream look stalled.
        watch_->writing_since = std::chrono::steady_clock::now();
      }
      // The last step of produce(), because from here on OnWriteDone may already be running and
      // scheduling the next chunk.
      runtime::handoff(this, [&] { this->StartWrite(&message_); });
    }
  }
  void finish(grpc::Status status) {
    source_ = nullptr;  // release the result before the call ends
    // Nothing of this object may be touched after Finish, since OnDone can delete it right away.
    runtime::handoff(this, [&] { this->Finish(std::move(status)); });
  }

  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<StreamWatch> watch_;
  // Atomic because OnCancel may run while produce() reads it on the pool.
  std::atomic<bool> cancelled_{false};
  Source source_;
  M message_;
};

// A streaming method must return a reactor even to refuse a call. gRPC allows Finish before the
// reactor is returned, so the ordinary ChunkStream serves here and cleans up after itself.
template <class M>
grpc::ServerWriteReactor<M>* refused_stream(std::shared_ptr<ServiceState> state, grpc::CallbackServerContext* context,
                                            grpc::Status status) {
  auto* stream = new ChunkStream<M>(std::move(state), context);
  stream->fail(std::move(status));
  return stream;
}

// Runs the task that prepares a stream's source, then streams it.
template <class M>
grpc::ServerWriteReactor<M>* stream_with(const std::shared_ptr<ServiceState>& state,
                                         grpc::CallbackServerContext* context,
                                         runtime::Awaitable<Answer<typename ChunkStream<M>::Source>> task) {
  auto* stream = new ChunkStream<M>(state, context);
  // The bare pointer stays valid until start() or fail() is called here, because before that
  // nothing can finish the stream.
  state->run(std::move(task), [stream](Answer<typename ChunkStream<M>::Source> r) {
    if (r) {
      stream->start(std::move(*r));
    } else {
      stream->fail(std::move(r.error()));
    }
  });
  return stream;
}

// ---- the database value a read runs against ----

grpc::Status unknown_database(const std::string& name) {
  std::string message = "unknown database ";
  edn::display_quoted(name, message);
  return grpc::Status(StatusCode::NOT_FOUND, message);
}

// The embedded peer's latest value, once it has reached `t`; at most
// `state.read_wait` of waiting.
runtime::Awaitable<Answer<db::Db>> value_at_least(std::shared_ptr<ServiceState> state, std::uint64_t t) {
  const peer::Connection& connection = state->peer->connection();
  // A `t` of 0 always passes, which is how target_of asks for the latest value without waiting.
  if (connection.basis_t() >= t) co_return connection.db();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, state->read_wait);
  // The first to complete wins and the other is cancelled: index 0 is the sync, 1 the timer. A
  // sync that returns an error also counts as complete, because the error is a value and not an
  // exception.
  auto raced = co_await (connection.sync_to(t) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) {
    auto synced = std::move(std::get<0>(raced));
    if (!synced) co_return std::unexpected(status_of(ClientError::peer(std::move(synced.error()))));
    co_return std::move(*synced);
  }
  // Waiting for 120 with a limit of 10000 ms while the peer stands at 118 reads "peer server has
  // not reached basis t 120 within 10000 ms (it is at 118)".
  co_return std::unexpected(grpc::Status(
      StatusCode::UNAVAILABLE, "peer server has not reached basis t " + std::to_string(t) + " within " +
                                   std::to_string(state->read_wait.count()) + " ms (it is at " +
                                   std::to_string(connection.basis_t()) + ")"));
}

struct Target {
  Backend backend;
  View view;
};

runtime::Awaitable<Answer<Target>> target_of(std::shared_ptr<ServiceState> state, v1::DbViewSpec spec) {
  // Checked before any waiting, so a wrong name is answered at once.
  if (spec.db_name() != state->db_name) co_return std::unexpected(unknown_database(spec.db_name()));
  const View view = view_of(spec);
  // Just an as-of view names a basis to wait for; other kinds run on whatever value is current.
  auto value = co_await value_at_least(state, view.kind == View::Kind::AsOf ? view.t : 0);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Target{std::make_shared<const LocalDbBackend>(std::move(*value), state->db_name, state->peer), view};
}

std::vector<edn::Edn> elements_of(const edn::Edn& vector) { return vector.items(); }

// ---- Pull, DbStats ----

runtime::Awaitable<Answer<v1::PullResponse>> pull_task(std::shared_ptr<ServiceState> state, v1::PullRequest request) {
  // Fields are decoded before target_of, so a malformed request fails without waiting for a basis.
  auto pattern = decode_field(request.pattern(), "pull pattern");
  if (!pattern) co_return std::unexpected(std::move(pattern.error()));
  auto entity = decode_field(request.eid(), "entity");
  if (!entity) co_return std::unexpected(std::move(entity.error()));
  auto target = co_await target_of(state, request.view());
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto pulled = co_await target->backend->pull(target->view, std::move(*pattern), std::move(*entity));
  if (!pulled) co_return std::unexpected(status_of(pulled.error()));
  // Capturing by reference works because the coroutine, which owns these values, stays suspended
  // until the pool is done.
  auto bytes = co_await runtime::run_blocking([&] { return protocol::encode_edn(*pulled); });
  // A unary answer cannot be split into chunks, so one that is too large is refused.
  if (bytes.size() > kMaxPayloadBytes) co_return std::unexpected(too_large("pull result", bytes.size()));
  v1::PullResponse response;
  response.set_result(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  co_return response;
}

runtime::Awaitable<Answer<v1::DbStatsResponse>> stats_task(std::shared_ptr<ServiceState> state,
                                                           v1::DbStatsRequest request) {
  auto target = co_await target_of(state, request.view());
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto stats = co_await target->backend->stats(target->view);
  if (!stats) co_return std::unexpected(status_of(stats.error()));
  v1::DbStatsResponse response;
  response.set_basis_t(stats->basis_t);
  response.set_datom_count(stats->total_datoms);
  response.set_entity_count(stats->entity_count);
  response.set_attribute_count(stats->attribute_count);
  co_return response;
}

// ---- Query ----

// The query and its arguments of a Query or Insight request.
struct QueryInputs {
  edn::Edn query;
  std::vector<edn::Edn> args;
};

Answer<QueryInputs> decode_query_inputs(const std::string& query_bytes, const std::string& args_bytes) {
  // The query is decoded first, so when both fields are bad the error names the query.
  auto query = decode_field(query_bytes, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto args = decode_field(args_bytes, "query arguments");
  if (!args) return std::unexpected(std::move(args.error()));
  if (args->kind() != edn::Edn::Kind::Vector) return std::unexpected(invalid("query arguments must be a vector"));
  return QueryInputs{std::move(*query), elements_of(*args)};
}

using QuerySource = ChunkStream<v1::QueryResultChunk>::Source;

// A query answer's encoded chunks. The first goes to the client at once, as
// a datom stream's chunk does; the rest count against the server's budget
// for results held for clients, each until it is taken.
struct HeldChunks {
  explicit HeldChunks(std::shared_ptr<ServiceState> s) : state(std::move(s)) {}
  HeldChunks(const HeldChunks&) = delete;
  HeldChunks& operator=(const HeldChunks&) = delete;
  // Gives back what was never sent when a stream ends early: ChunkStream::finish drops the source,
  // and the last owner of the chunks goes with it.
  ~HeldChunks() { state->release(reserved); }

  // Payload bytes of every chunk after the first.
  std::uint64_t held_after_first() const {
    std::uint64_t n = 0;
    // Must run before next() takes anything, while the front is still the first chunk. Chunks of
    // 900, 800 and 300 bytes count as 1100.
    for (std::size_t i = 1; i < chunks.size(); ++i) n += chunks[i].rows().size();
    return n;
  }
  std::optional<v1::QueryResultChunk> next() {
    if (chunks.empty()) return std::nullopt;
    v1::QueryResultChunk chunk = std::move(chunks.front());
    chunks.pop_front();
    // The first chunk was never reserved, so it releases nothing. With 900, 800 and 300 bytes,
    // `reserved` goes from 1100 to 300 at the second chunk and to 0 at the third.
    if (taken++ > 0) {
      // The minimum keeps `reserved` from wrapping below zero.
      const std::uint64_t size = std::min<std::uint64_t>(reserved, chunk.rows().size());
      state->release(size);
      reserved -= size;
    }
    return chunk;
  }

  std::shared_ptr<ServiceState> state;
  std::deque<v1::QueryResultChunk> chunks;
  std::size_t taken = 0;
  std::uint64_t reserved = 0;  // of the budget, not yet given back
};

runtime::Awaitable<Answer<QuerySource>> query_task(std::shared_ptr<ServiceState> state, v1::QueryRequest request) {
  if (request.views_size() != 1) {
    co_return std::unexpected(invalid("a query names exactly one database view, got " +
                                      std::to_string(request.views_size())));
  }
  auto inputs = decode_query_inputs(request.query(), request.args());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto target = co_await target_of(state, request.views(0));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Taken after target_of, so a query waiting for its basis does not occupy an evaluation slot.
  auto permit = co_await state->evaluations->acquire();
  if (!permit) co_return std::unexpected(grpc::Status(StatusCode::UNAVAILABLE, kShuttingDownMessage));
  auto answer =
      co_await target->backend->query(target->view, std::move(inputs->query), std::move(inputs->args), fuel_of(request.fuel()));
  if (!answer) co_return std::unexpected(status_of(answer.error()));
  // The answer is encoded at once: the chunks are several times smaller
  // than the values they carry, and a slow client then holds only them.
  auto held = co_await runtime::run_blocking([&]() -> Answer<std::shared_ptr<HeldChunks>> {
    QueryChunker chunker(std::move(*answer), state->limits);
    auto chunks = std::make_shared<HeldChunks>(state);
    for (;;) {
      auto chunk = chunker.next();
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (!*chunk) break;
      chunks->chunks.push_back(std::move(**chunk));
    }
    return chunks;
  });
  // Held through the encoding, which therefore counts against the limit on concurrent queries, and
  // freed before any client is waited for.
  permit->release();
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto chunks = std::move(*held);
  const std::uint64_t bytes = chunks->held_after_first();
  // The size is known only after encoding. On refusal the chunks are dropped with `reserved` still
  // 0, so nothing is given back that was not taken.
  if (!state->reserve(bytes)) {
    ++state->refused_for_memory;
    co_return std::unexpected(grpc::Status(
        StatusCode::UNAVAILABLE, "peer server is holding " + std::to_string(state->held_bytes.load()) +
                                     " bytes of results that clients have not read yet; this answer needs " +
                                     std::to_string(bytes) + " more, try again later"));
  }
  // Set only once the budget has granted the bytes, because the destructor returns whatever stands
  // here.
  chunks->reserved = bytes;
  // Shared ownership is needed because std::function requires a copyable callable and HeldChunks
  // cannot be copied.
  co_return QuerySource([chunks]() -> Answer<std::optional<v1::QueryResultChunk>> { return chunks->next(); });
}

// ---- Insight ----

// Explains or profiles a query like query_task runs it; a profile runs the
// query, so it waits for an evaluation permit as a query does.
runtime::Awaitable<Answer<v1::InsightResponse>> insight_task(std::shared_ptr<ServiceState> state,
                                                             v1::InsightRequest request) {
  client::Insight kind;
  switch (request.kind()) {
    case v1::INSIGHT_KIND_EXPLAIN: kind = client::Insight::Explain; break;
    case v1::INSIGHT_KIND_PROFILE: kind = client::Insight::Profile; break;
    // An unset or unknown kind ends here, so `kind` has a value whenever the code below is
    // reached.
    default: co_return std::unexpected(invalid("insight kind must be explain or profile"));
  }
  auto inputs = decode_query_inputs(request.query(), request.args());
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto target = co_await target_of(state, request.view());
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Stays empty for an explain, which goes ahead without waiting for a slot.
  std::optional<runtime::AsyncSemaphore::Permit> permit;
  if (kind == client::Insight::Profile) {
    permit = co_await state->evaluations->acquire();
    if (!permit) co_return std::unexpected(grpc::Status(StatusCode::UNAVAILABLE, kShuttingDownMessage));
  }
  auto report = co_await target->backend->insight(target->view, kind, std::move(inputs->query), std::move(inputs->args),
                                                  fuel_of(request.fuel()));
  // Released before the report is encoded, unlike in query_task, where the encoding is still under
  // the permit.
  if (permit) permit->release();
  if (!report) co_return std::unexpected(status_of(report.error()));
  auto bytes = co_await runtime::run_blocking([&] { return protocol::encode_edn(*report); });
  if (bytes.size() > kMaxPayloadBytes) co_return std::unexpected(too_large("insight report", bytes.size()));
  v1::InsightResponse response;
  response.set_report(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  co_return response;
}

// ---- Datoms ----

using DatomSource = ChunkStream<v1::DatomChunk>::Source;

using client::scan_key;

runtime::Awaitable<Answer<DatomSource>> datoms_task(std::shared_ptr<ServiceState> state, v1::DatomsRequest request) {
  auto index = index_of(request.index());
  if (!index) co_return std::unexpected(std::move(index.error()));
  auto components = decode_field(request.components(), "datoms components");
  if (!components) co_return std::unexpected(std::move(components.error()));
  if (components->kind() != edn::Edn::Kind::Vector) {
    co_return std::unexpected(invalid("datoms components must be a vector"));
  }
  if (components->items().size() > 3) {
    co_return std::unexpected(status_of(ClientError::invalid("at most three components")));
  }
  auto target = co_await target_of(state, request.view());
  if (!target) co_return std::unexpected(std::move(target.error()));
  const Backend backend = target->backend;
  // A hydrator that is already built is used at once; otherwise it is awaited here, because the
  // blocking lambda below cannot suspend.
  auto built = backend->built_hydrator();
  const LocalDbBackend::HydratorResult hydrator =
      built ? LocalDbBackend::HydratorResult(std::move(built)) : co_await backend->hydrator();
  co_return co_await runtime::run_blocking([&]() -> Answer<DatomSource> {
    db::Db value = backend->resolve(target->view);
    auto key = scan_key(value, *index, components->items());
    if (!key) return std::unexpected(status_of(key.error()));
    // Looked at after the scan key, so a bad component is reported ahead of a hydrator that
    // failed.
    if (!hydrator) return std::unexpected(status_of(hydrator.error()));
    // The chunker takes the resolved value with it, so the whole stream reads one fixed value
    // however many transactions arrive meanwhile.
    auto chunker = std::make_shared<DatomChunker>(std::move(value), *index, key->e, key->a, std::move(key->v),
                                                  request.limit(), *hydrator, state->limits);
    return DatomSource([chunker] { return chunker->next(); });
  });
}

// ---- Transact ----

// The datoms of transaction `t` in `value`'s log: the last run of the log
// with that transaction.
std::vector<core::Datom> transaction_datoms(const db::Db& value, std::uint64_t t) {
  const db::DatomLog& log = value.recorded();
  const core::EntityId tx = core::EntityId::tx(t);
  // Walks back from the newest entry and relies on the log being in transaction order. For
  // transactions 7, 8, 8, 9 and t = 8, `end` stops at 3 and `begin` at 1, which gives two datoms.
  // A transaction not in the log gives an empty result.
  std::size_t end = log.size();
  while (end > 0 && log[end - 1].tx() > tx) --end;
  std::size_t begin = end;
  while (begin > 0 && log[begin - 1].tx() == tx) --begin;
  std::vector<core::Datom> out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.push_back(log[i]);
  return out;
}

runtime::Awaitable<Answer<v1::TransactResponse>> transact_task(std::shared_ptr<ServiceState> state,
                                                               v1::TransactRequest request) {
  // Checked before the payload is touched, so a client of another version is told so instead of
  // getting a decoding error.
  if (request.protocol_version() != kProtocolVersion) {
    co_return std::unexpected(grpc::Status(
        StatusCode::UNIMPLEMENTED, "unsupported protocol version " + std::to_string(request.protocol_version()) +
                                       "; this peer server speaks version " + std::to_string(kProtocolVersion)));
  }
  if (request.db_name() != state->db_name) co_return std::unexpected(unknown_database(request.db_name()));
  auto tx_data = decode_field(request.tx_data(), "transaction data");
  if (!tx_data) co_return std::unexpected(std::move(tx_data.error()));
  if (tx_data->kind() != edn::Edn::Kind::Vector) {
    co_return std::unexpected(invalid("transaction data must be a vector of forms"));
  }
  // Returns once the embedded peer has applied the transaction.
  auto report = co_await state->peer->transact(elements_of(*tx_data));
  if (!report) co_return std::unexpected(status_of(report.error()));
  // Casting to a reference throws std::bad_cast for any other backend. `after` points into
  // `report`, which the coroutine keeps until the response is built.
  const auto& after = dynamic_cast<const LocalDbBackend&>(*report->db_after.backend()).snapshot();
  co_return co_await runtime::run_blocking([&] {
    v1::TransactResponse response;
    response.set_basis_before(report->basis_before);
    response.set_basis_t(report->basis_t);
    response.set_tx_instant(report->tx_instant);
    edn::EdnMap tempids;
    for (const auto& [tempid, id] : report->tempids) {
      tempids.emplace_back(edn::Edn::str(tempid), edn::Edn::long_(static_cast<std::int64_t>(id.value())));
    }
    const core::ByteVec tempid_bytes = protocol::encode_edn(edn::Edn::map_sorted(std::move(tempids)));
    response.set_tempids(std::string(reinterpret_cast<const char*>(tempid_bytes.data()), tempid_bytes.size()));
    // The transaction is committed whatever happens here: a datom batch that
    // cannot travel is left out rather than failing the answer (clients do
    // not read it).
    auto datoms = protocol::encode_datoms(transaction_datoms(after, report->basis_t), after.interner());
    // Tempids and datoms travel in one message, so their sizes are added before comparing with the
    // limit.
    if (datoms && datoms->size() + tempid_bytes.size() <= kMaxPayloadBytes) {
      response.set_tx_data(std::string(reinterpret_cast<const char*>(datoms->data()), datoms->size()));
    }
    return Answer<v1::TransactResponse>(std::move(response));
  });
}

}  // namespace

// ---- ServiceState ----

std::optional<grpc::Status> ServiceState::refusal(const grpc::CallbackServerContext& context) const {
  // Tested ahead of the token, so during shutdown every caller gets UNAVAILABLE.
  if (stopping.load()) return grpc::Status(StatusCode::UNAVAILABLE, kShuttingDownMessage);
  if (authorization && !protocol::call_is_authorized(context, *authorization)) {
    return grpc::Status(StatusCode::UNAUTHENTICATED, kUnauthenticatedMessage);
  }
  return std::nullopt;
}

bool ServiceState::reserve(std::uint64_t bytes) {
  // A one-chunk answer reserves nothing and passes even when the budget is used up.
  if (bytes == 0) return true;
  std::uint64_t held = held_bytes.load();
  do {
    // With a limit of 256, a held 200 refuses 100 more, but a held 0 admits 300. When another
    // thread changes the count first, the exchange reloads `held` and the test runs again.
    if (held != 0 && held + bytes > max_held_bytes) return false;
  } while (!held_bytes.compare_exchange_weak(held, held + bytes));
  return true;
}

// ---- StallWatcher ----

void StallWatcher::start(std::chrono::milliseconds timeout) {
  // Stored before the thread starts, because run() and sweep() read it without the lock.
  timeout_ = timeout;
  if (timeout_.count() > 0) thread_ = std::thread([this] { run(); });
}

void StallWatcher::stop() {
  {
    core::MutexLock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined outside the lock, because run() needs the lock to see the flag and leave. Without a
  // started thread there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

void StallWatcher::add(std::shared_ptr<StreamWatch> watch) {
  // With no timeout there is no thread to sweep, and the list would grow with each stream.
  if (timeout_.count() == 0) return;
  core::MutexLock lock(mutex_);
  watches_.push_back(std::move(watch));
}

// A timeout of 60000 ms is checked every 1000 ms, one of 2000 ms every 500 ms, and one of 20 ms
// every 10 ms.
void StallWatcher::run() {
  // A stalled stream is found within a quarter of the timeout past it (and
  // looked for at least once a second).
  const auto period = std::clamp<std::chrono::milliseconds>(timeout_ / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
  core::UniqueLock lock(mutex_);
  while (!stopping_) {
    lock.wait_for(cv_, period);
    // Tested again after the wait, so stop() is not held up by one more sweep.
    if (stopping_) break;
    // Released because sweep() takes the same mutex itself.
    lock.unlock();
    sweep();
    lock.lock();
  }
}

// Works in two steps so that the list's lock and a watch's lock are never held together here: live
// watches are collected first, then each is examined on its own. New streams can register while
// old ones are being cancelled.
void StallWatcher::sweep() {
  std::vector<std::shared_ptr<StreamWatch>> live;
  {
    core::MutexLock lock(mutex_);
    std::erase_if(watches_, [&](const std::weak_ptr<StreamWatch>& w) {
      auto watch = w.lock();
      // The stream has deleted itself, so its entry is removed.
      if (!watch) return true;
      live.push_back(std::move(watch));
      return false;
    });
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& watch : live) {
    core::MutexLock lock(watch->mutex);
    // Passes over finished calls, streams with no message in flight, and writes still within the
    // limit: at 60 s, one that began 59 s ago is left alone.
    if (watch->context == nullptr || !watch->writing_since || now - *watch->writing_since < timeout_) continue;
    // gRPC runs the call's reactions on its own threads, never inside
    // TryCancel, so OnDone (which takes this lock) cannot run here.
    watch->context->TryCancel();
    // Keeps the next sweep from cancelling and counting the same stream again.
    watch->writing_since.reset();
    ++cancelled_;
  }
}

std::uint64_t ServiceState::begin_task() {
  core::MutexLock lock(tasks_mutex_);
  const std::uint64_t id = next_task_++;
  // Entered with an empty handle, so drain() already waits for the task before track() supplies
  // the real one.
  tasks_.emplace(id, runtime::TaskHandle());
  return id;
}

void ServiceState::end_task(std::uint64_t id) {
  core::MutexLock lock(tasks_mutex_);
  tasks_.erase(id);
  tasks_cv_.notify_all();
}

void ServiceState::track(std::uint64_t id, runtime::TaskHandle handle) {
  core::MutexLock lock(tasks_mutex_);
  // A short task may have ended before its handle arrives; the handle is then dropped, since
  // adding it again would leave an entry that nobody removes.
  if (auto it = tasks_.find(id); it != tasks_.end()) it->second = std::move(handle);
}

// Waits up to `grace` for the tasks to end by themselves, then cancels the rest and waits for them
// without a limit, so no tracked task is left when it returns.
void ServiceState::drain(std::chrono::milliseconds grace) {
  core::UniqueLock lock(tasks_mutex_);
  // Fixed once, so tasks that end one by one do not extend the grace period.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!tasks_.empty() && lock.wait_until(tasks_cv_, deadline)) {
  }
  if (tasks_.empty()) return;
  for (const auto& [id, handle] : tasks_) handle.cancel();
  while (!tasks_.empty()) lock.wait(tasks_cv_);
}

// ---- the service ----

grpc::ServerUnaryReactor* PeerService::Insight(grpc::CallbackServerContext* context,
                                               const v1::InsightRequest* request, v1::InsightResponse* response) {
  if (auto refused = state_->refusal(*context)) return finish(std::move(*refused));
  // The task gets a copy of the request, because it may still be running after this method has
  // returned.
  return answer_with(*state_, response, insight_task(state_, *request));
}

grpc::ServerUnaryReactor* PeerService::Pull(grpc::CallbackServerContext* context, const v1::PullRequest* request,
                                            v1::PullResponse* response) {
  if (auto refused = state_->refusal(*context)) return finish(std::move(*refused));
  return answer_with(*state_, response, pull_task(state_, *request));
}

grpc::ServerWriteReactor<v1::QueryResultChunk>* PeerService::Query(grpc::CallbackServerContext* context,
                                                                   const v1::QueryRequest* request) {
  if (auto refused = state_->refusal(*context)) return refused_stream<v1::QueryResultChunk>(state_, context, *refused);
  // Query chunks are all encoded before the first is sent, so an encoding error reaches the client
  // without any rows before it.
  return stream_with<v1::QueryResultChunk>(state_, context, query_task(state_, *request));
}

grpc::ServerWriteReactor<v1::DatomChunk>* PeerService::Datoms(grpc::CallbackServerContext* context,
                                                              const v1::DatomsRequest* request) {
  if (auto refused = state_->refusal(*context)) return refused_stream<v1::DatomChunk>(state_, context, *refused);
  // Chunks are made while the stream runs, so an error can follow chunks the client already has;
  // it arrives as the final status.
  return stream_with<v1::DatomChunk>(state_, context, datoms_task(state_, *request));
}

grpc::ServerUnaryReactor* PeerService::DbStats(grpc::CallbackServerContext* context,
                                               const v1::DbStatsRequest* request, v1::DbStatsResponse* response) {
  if (auto refused = state_->refusal(*context)) return finish(std::move(*refused));
  return answer_with(*state_, response, stats_task(state_, *request));
}

grpc::ServerUnaryReactor* PeerService::Transact(grpc::CallbackServerContext* context,
                                                const v1::TransactRequest* request, v1::TransactResponse* response) {
  // A refused call returns before transact_task is created, so nothing of it reaches the
  // transactor.
  if (auto refused = state_->refusal(*context)) return finish(std::move(*refused));
  return answer_with(*state_, response, transact_task(state_, *request));
}

}  // namespace zetrel::peer_server
