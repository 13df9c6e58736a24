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

#include "client/local_peer.h"
#include "core/thread_annotations.h"
#include "peer_server/wire_answers.h"
#include "runtime/runtime.h"
#include "zetrel/v1/zetrel.grpc.pb.h"

namespace zetrel::peer_server {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr char kUnauthenticatedMessage[] = "missing or invalid bearer token";
inline constexpr char kShuttingDownMessage[] = "peer server is shutting down";

struct ServiceState {
  std::shared_ptr<client::LocalPeer> peer;  // fixed once serving
  std::string db_name;
  std::optional<std::string> authorization;  // the expected "Bearer " + token
  ChunkLimits limits;
  std::chrono::milliseconds read_wait{10'000};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> cancelled_streams{0};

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

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace zetrel::peer_server
