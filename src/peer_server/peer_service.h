#pragma once

// The PeerServer service of one server, over the state its calls share.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/local_peer.h"
#include "core/thread_annotations.h"
#include "peer_server/wire_answers.h"
#include "runtime/async_semaphore.h"
#include "runtime/runtime.h"
#include "zetrel/v1/zetrel.grpc.pb.h"

namespace zetrel::peer_server {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr char kUnauthenticatedMessage[] = "missing or invalid bearer token";
inline constexpr char kShuttingDownMessage[] = "peer server is shutting down";

// What a stream's stall watch knows of its call: the context while the call
// lives, and since when the message in flight has waited for its client.
struct StreamWatch {
  core::Mutex mutex;
  grpc::CallbackServerContext* context ZETREL_GUARDED_BY(mutex);  // null once the call is done
  std::optional<std::chrono::steady_clock::time_point> writing_since ZETREL_GUARDED_BY(mutex);
  explicit StreamWatch(grpc::CallbackServerContext* c) : context(c) {}
};

// Cancels streams whose client has not taken the message in flight within
// the timeout: a client that stopped reading would otherwise keep its
// result, and the database value it reads, alive for as long as its
// connection lasts. One thread looks at every stream a few times per
// timeout.
class StallWatcher {
 public:
  StallWatcher() = default;
  StallWatcher(const StallWatcher&) = delete;
  StallWatcher& operator=(const StallWatcher&) = delete;
  ~StallWatcher() { stop(); }

  // Starts watching with `timeout` (zero: never cancels; no thread).
  void start(std::chrono::milliseconds timeout);
  void stop();
  void add(std::shared_ptr<StreamWatch> watch);
  std::uint64_t cancelled() const { return cancelled_.load(); }

 private:
  void run();
  void sweep();

  std::chrono::milliseconds timeout_{0};
  core::Mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ ZETREL_GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<StreamWatch>> watches_ ZETREL_GUARDED_BY(mutex_);
  std::thread thread_;
  std::atomic<std::uint64_t> cancelled_{0};
};

struct ServiceState {
  std::shared_ptr<client::LocalPeer> peer;  // fixed once serving
  std::string db_name;
  std::optional<std::string> authorization;  // the expected "Bearer " + token
  ChunkLimits limits;
  std::chrono::milliseconds read_wait{10'000};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> cancelled_streams{0};

  // Query answers wait, encoded, until their client takes them. Every chunk
  // after an answer's first counts until it is taken, and together they may
  // hold at most `max_held_bytes`: a query whose answer would go past it is
  // refused, unless nothing else is held. The chunk a stream is writing is
  // not counted (datom streams only ever hold that one).
  std::uint64_t max_held_bytes = 256u << 20;
  std::atomic<std::uint64_t> held_bytes{0};
  std::atomic<std::uint64_t> refused_for_memory{0};
  StallWatcher stalls;
  // Queries evaluated at once. A query's answer exists as values from its
  // evaluation until it is encoded; without a bound, a burst of queries
  // would hold every answer while their encodings queue behind the other
  // evaluations. Set before serving.
  std::unique_ptr<runtime::AsyncSemaphore> evaluations = std::make_unique<runtime::AsyncSemaphore>(4);

  // Takes `bytes` of the budget; false when they do not fit.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes) { held_bytes.fetch_sub(bytes); }

  // The refusal of a call that may not proceed, or nothing.
  std::optional<grpc::Status> refusal(const grpc::CallbackServerContext& context) const;

  // Runs `task` on the runtime and hands its status to `done` (a task
  // cancelled by stop() gives UNAVAILABLE kShuttingDownMessage). Tracked so
  // that stop() can wait for it and cancel it.
  template <class T, class Done>
  void run(runtime::Awaitable<T> task, Done done);
  // Waits until no task runs or `grace` passes, then cancels what is left
  // and waits for it to end.
  void drain(std::chrono::milliseconds grace);

 private:
  std::uint64_t begin_task();
  void end_task(std::uint64_t id);
  void track(std::uint64_t id, runtime::TaskHandle handle);

  core::Mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::uint64_t next_task_ ZETREL_GUARDED_BY(tasks_mutex_) = 0;
  std::map<std::uint64_t, runtime::TaskHandle> tasks_ ZETREL_GUARDED_BY(tasks_mutex_);
};

template <class T, class Done>
void ServiceState::run(runtime::Awaitable<T> task, Done done) {
  const std::uint64_t id = begin_task();
  auto handle = runtime::spawn(runtime::Runtime::global(), std::move(task),
                               [this, id, done = std::move(done)](runtime::TaskResult<T> r) mutable {
                                 if (r) {
                                   done(std::move(*r));
                                 } else {
                                   done(T(std::unexpect, grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                                      kShuttingDownMessage)));
                                 }
                                 end_task(id);
                               });
  track(id, std::move(handle));
}

class PeerService final : public v1::PeerServer::CallbackService {
 public:
  explicit PeerService(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  grpc::ServerUnaryReactor* Pull(grpc::CallbackServerContext* context, const v1::PullRequest* request,
                                 v1::PullResponse* response) override;
  grpc::ServerWriteReactor<v1::QueryResultChunk>* Query(grpc::CallbackServerContext* context,
                                                        const v1::QueryRequest* request) override;
  grpc::ServerWriteReactor<v1::DatomChunk>* Datoms(grpc::CallbackServerContext* context,
                                                   const v1::DatomsRequest* request) override;
  grpc::ServerUnaryReactor* DbStats(grpc::CallbackServerContext* context, const v1::DbStatsRequest* request,
                                    v1::DbStatsResponse* response) override;
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* context, const v1::TransactRequest* request,
                                     v1::TransactResponse* response) override;
  grpc::ServerUnaryReactor* Insight(grpc::CallbackServerContext* context, const v1::InsightRequest* request,
                                    v1::InsightResponse* response) override;

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace zetrel::peer_server
