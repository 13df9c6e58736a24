#pragma once

// The reactor of a unary callback method whose answer may be finished from
// any thread (a committer, the blocking pool). It replaces gRPC's default
// reactor only to say, for ThreadSanitizer, that everything the finishing
// thread wrote (the response message above all) happens before gRPC tears
// the call down on one of its threads (runtime/handoff.h).

#include <grpcpp/grpcpp.h>

#include <utility>

#include "runtime/handoff.h"

namespace zetrel::runtime {

class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  // Ends the call with `status`; the response must be complete by now.
  void finish(grpc::Status status) {
    handoff(this, [&] { Finish(std::move(status)); });
  }

  // gRPC calls this before it frees the request and the response.
  void OnDone() override {
    handoff_acquire(this);
    delete this;
  }
};

// A new reactor for a method that answers `status` at once.
inline grpc::ServerUnaryReactor* finished_unary(grpc::Status status) {
  auto* reactor = new UnaryReactor();
  reactor->finish(std::move(status));
  return reactor;
}

}  // namespace zetrel::runtime
