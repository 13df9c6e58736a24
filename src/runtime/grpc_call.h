#pragma once

// gRPC calls as coroutines. A call sends one request message and reads the
// response messages one at a time; unary and server-streaming methods both
// travel this way (the wire is the same: one request, then half-close).
//
// The call runs on gRPC's callback API: reactions happen on gRPC's threads,
// fill a small bounded buffer and wake the reading coroutine, whose
// continuation is posted to its own executor. At most `kReadAhead` messages
// are buffered; the next read is started only when the consumer makes room,
// so a slow consumer applies back-pressure to the server.
//
// Messages are raw bytes here; decoding them is the caller's concern, which
// keeps "the stream ended", "the server sent a status" and "a message did not
// decode" three separate outcomes.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

struct CallEvent {
  enum class Kind : std::uint8_t {
    Message,  // `message` holds the next response message
    End,      // the server closed the call with status OK
    Status,   // the call ended with the non-OK `status` (also after cancel())
  };
  Kind kind = Kind::End;
  grpc::ByteBuffer message;
  grpc::Status status;
};

class GrpcCall {
 public:
  static constexpr std::size_t kReadAhead = 16;

  // Starts `method` (a full path, "/package.Service/Method") on `stub` with
  // `context`, which the caller has already decorated (metadata, deadline).
  static std::unique_ptr<GrpcCall> start(grpc::GenericStub& stub, std::unique_ptr<grpc::ClientContext> context,
                                         const std::string& method, grpc::ByteBuffer request);
  // Cancels the call if it is still running.
  ~GrpcCall();
  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

  // Waits until the server has sent its response headers (true) or the call
  // has ended without them (false; next() then yields the final outcome).
  // Nothing when the wait was cancelled.
  asio::awaitable<std::optional<bool>> started();

  // The next message or the call's outcome; once the outcome has been seen it
  // is returned again on every later call. When the wait is cancelled the
  // call is cancelled too and the result is a Status with code CANCELLED.
  asio::awaitable<CallEvent> next();

  // Asks gRPC to cancel the call; the outcome becomes a CANCELLED status
  // unless the call had already ended. Thread-safe.
  void cancel();

  class Reactor;

 private:
  explicit GrpcCall(std::shared_ptr<Reactor> r) : reactor_(std::move(r)) {}
  std::shared_ptr<Reactor> reactor_;
};

}  // namespace zetrel::runtime
