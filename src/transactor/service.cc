/*
 * Answers the gRPC calls of one listener over the ServiceState that its services share. Each
 * handler asks refusal() first, then checks the request, and ends a call it cannot serve with a
 * status. Sync and GetStorageInfo fill the response and finish at once. Transact hands its reactor
 * to the database's submit callback, which finishes it, and Subscribe passes the database on to a
 * SubscribeStream.
 */
#include "transactor/service.h"

#include <utility>

#include "protocol/payload_codec.h"
#include "protocol/token_interceptor.h"
#include "runtime/handoff.h"
#include "runtime/unary_reactor.h"

namespace zetrel::transactor {

namespace {

// A stream refused before it starts.
class RefusedStream final : public grpc::ServerWriteReactor<v1::SubscribeItem> {
 public:
  // Finishes from the constructor, so a handler only has to return the new object and no item is
  // ever written. It must come from new, because OnDone deletes it.
  explicit RefusedStream(grpc::Status status) {
    runtime::handoff(this, [&] { Finish(std::move(status)); });
  }
  // gRPC calls OnDone last, so nothing else touches the object afterwards and it can free itself.
  // The acquire uses this and must therefore precede the delete.
  void OnDone() override {
    runtime::handoff_acquire(this);
    delete this;
  }
};

// The reactor comes back already finished, so a handler must have filled its response before
// calling this.
grpc::ServerUnaryReactor* finish(grpc::Status status) {
  return runtime::finished_unary(std::move(status));
}

grpc::Status unsupported_version(std::uint32_t version) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unsupported protocol version " + std::to_string(version) +
                                                           "; this transactor speaks version " +
                                                           std::to_string(kProtocolVersion));
}

grpc::Status not_found(const std::string& name) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, unknown_database_message(name));
}

}  // namespace

// Because the token is checked before the role, a caller without it is not told that the listener
// is standby or deposed.
std::optional<grpc::Status> ServiceState::refusal(const grpc::CallbackServerContext& context,
                                                  std::size_t listener) const {
  if (stopping.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor is shutting down");
  // With no authorization configured, the token check is skipped.
  if (authorization && !protocol::call_is_authorized(context, *authorization)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnauthenticatedMessage);
  }
  // The index is not range-checked: listener must be below the count given to ServiceState's
  // constructor. The role is loaded afresh on each call, so a change affects later calls, not ones
  // already admitted.
  switch (roles[listener].load()) {
    case Role::Active:
      return std::nullopt;
    case Role::Standby:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kStandbyMessage);
    case Role::Deposed:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kDeposedMessage);
  }
  return std::nullopt;
}

// The pointer is borrowed from the map's shared_ptr, or null for an unknown name. No lock is
// taken, which relies on the map staying unchanged while serving.
Database* ServiceState::find(const std::string& name) const {
  const auto it = databases.find(name);
  return it == databases.end() ? nullptr : it->second.get();
}

grpc::ServerWriteReactor<v1::SubscribeItem>* TransactorService::Subscribe(grpc::CallbackServerContext* context,
                                                                          const v1::SubscribeRequest* request) {
  if (auto refused = state_->refusal(*context, listener_)) return new RefusedStream(std::move(*refused));
  if (request->protocol_version() != kProtocolVersion) {
    return new RefusedStream(unsupported_version(request->protocol_version()));
  }
  // Searches the map directly instead of through find(), because the stream is given the
  // shared_ptr and not a borrowed pointer.
  const auto it = state_->databases.find(request->db_name());
  if (it == state_->databases.end()) return new RefusedStream(not_found(request->db_name()));
  return new SubscribeStream(it->second, state_->knobs, listener_, request->from_t());
}

grpc::ServerUnaryReactor* TransactorService::Sync(grpc::CallbackServerContext* context,
                                                  const v1::SyncRequest* request, v1::SyncResponse* response) {
  if (auto refused = state_->refusal(*context, listener_)) return finish(std::move(*refused));
  Database* db = state_->find(request->db_name());
  if (!db) return finish(not_found(request->db_name()));
  response->set_basis_t(db->basis_t());
  return finish(grpc::Status::OK);
}

grpc::ServerUnaryReactor* TransactorService::Transact(grpc::CallbackServerContext* context,
                                                      const v1::TransactRequest* request,
                                                      v1::TransactResponse* response) {
  if (auto refused = state_->refusal(*context, listener_)) return finish(std::move(*refused));
  if (request->protocol_version() != kProtocolVersion) {
    return finish(unsupported_version(request->protocol_version()));
  }
  Database* db = state_->find(request->db_name());
  if (!db) return finish(not_found(request->db_name()));
  const auto& bytes = request->tx_data();
  auto tx_data = protocol::decode_edn(
      core::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!tx_data) {
    return finish(grpc::Status(grpc::StatusCode::ABORTED, "transaction rejected: tx_data is not a valid "
                                                                   "payload: " +
                                                                       tx_data.error().message()));
  }

  // Injected failures are counted only here, after the payload has decoded, so a call refused
  // earlier uses none up. With fail_transacts at 2, the next two calls to get this far take
  // fail_status and the third runs normally. The status is copied under the lock, which is
  // released before submit.
  std::optional<grpc::Status> injected;
  bool after_apply = false;
  {
    core::MutexLock lock(state_->fault_mutex);
    if (state_->fail_transacts > 0) {
      --state_->fail_transacts;
      injected = state_->fail_status;
      after_apply = state_->fail_after_apply;
    }
  }
  // Returning before submit means that nothing is applied for this kind of injected failure.
  if (injected && !after_apply) return finish(std::move(*injected));

  auto* reactor = new runtime::UnaryReactor();
  // The injected status is captured by copy, so the callback does not depend on this frame. Each
  // branch calls finish exactly once, and the response is written before it because finishing ends
  // the call.
  db->submit(std::move(*tx_data), [reactor, response, injected](TransactOutcome outcome) {
    // A real failure wins over an injected one: the caller then gets the database's own error.
    if (!outcome) {
      reactor->finish(std::move(outcome.error()));
    } else if (injected) {
      reactor->finish(*injected);  // committed, but the caller hears only the injected failure
    } else {
      *response = std::move(*outcome);
      reactor->finish(grpc::Status::OK);
    }
  });
  return reactor;
}

grpc::ServerUnaryReactor* CatalogService::GetStorageInfo(grpc::CallbackServerContext* context,
                                                         const v1::GetStorageInfoRequest* request,
                                                         v1::GetStorageInfoResponse* response) {
  if (auto refused = state_->refusal(*context, listener_)) return finish(std::move(*refused));
  Database* db = state_->find(request->db_name());
  if (!db) return finish(not_found(request->db_name()));
  *response = state_->storage_info;
  // Must follow the assignment above, which replaces the whole message and would overwrite a
  // basis_t set earlier.
  response->set_basis_t(db->basis_t());
  return finish(grpc::Status::OK);
}

}  // namespace zetrel::transactor
