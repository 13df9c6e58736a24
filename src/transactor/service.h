#pragma once

// The Transactor and Catalog services of one listener, over the state that
// every listener of a server shares.
//
// Every call is checked in this order: the server is not stopping
// (UNAVAILABLE), the bearer token (UNAUTHENTICATED, compared in constant time
// and never echoed), the listener's role (FAILED_PRECONDITION "transactor is
// standby" / "transactor was deposed"), then the request itself.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "transactor/database.h"
#include "transactor/server.h"
#include "transactor/subscription.h"
#include "zetrel/v1/zetrel.grpc.pb.h"

namespace zetrel::transactor {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr char kUnauthenticatedMessage[] = "missing or invalid bearer token";

struct ServiceState {
  std::map<std::string, std::shared_ptr<Database>> databases;  // fixed once serving
  std::shared_ptr<StreamKnobs> knobs = std::make_shared<StreamKnobs>();
  std::optional<std::string> authorization;  // the expected "Bearer " + token
  std::vector<std::atomic<Role>> roles;      // one per listener
  v1::GetStorageInfoResponse storage_info;   // basis_t filled per call
  std::atomic<bool> stopping{false};

  core::Mutex fault_mutex;
  std::uint64_t fail_transacts ZETREL_GUARDED_BY(fault_mutex) = 0;
  grpc::Status fail_status ZETREL_GUARDED_BY(fault_mutex);
  bool fail_after_apply ZETREL_GUARDED_BY(fault_mutex) = false;

  explicit ServiceState(std::size_t listeners) : roles(listeners) {}

  // The refusal of a call that may not proceed on `listener`, or nothing.
  std::optional<grpc::Status> refusal(const grpc::CallbackServerContext& context, std::size_t listener) const;
  Database* find(const std::string& name) const;
};

class TransactorService final : public v1::Transactor::CallbackService {
 public:
  TransactorService(std::shared_ptr<ServiceState> state, std::size_t listener)
      : state_(std::move(state)), listener_(listener) {}

  grpc::ServerWriteReactor<v1::SubscribeItem>* Subscribe(grpc::CallbackServerContext* context,
                                                         const v1::SubscribeRequest* request) override;
  grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* context, const v1::SyncRequest* request,
                                 v1::SyncResponse* response) override;
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* context, const v1::TransactRequest* request,
                                     v1::TransactResponse* response) override;

 private:
  std::shared_ptr<ServiceState> state_;
  std::size_t listener_;
};

class CatalogService final : public v1::Catalog::CallbackService {
 public:
  CatalogService(std::shared_ptr<ServiceState> state, std::size_t listener)
      : state_(std::move(state)), listener_(listener) {}

  grpc::ServerUnaryReactor* GetStorageInfo(grpc::CallbackServerContext* context,
                                           const v1::GetStorageInfoRequest* request,
                                           v1::GetStorageInfoResponse* response) override;

 private:
  std::shared_ptr<ServiceState> state_;
  std::size_t listener_;
};

}  // namespace zetrel::transactor
