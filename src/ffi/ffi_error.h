#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zetrel::client {
class ClientError;
}

namespace zetrel::ffi {

// The kinds of facade failure. The numbers are the contract with the Python
// module, which maps each to an exception class: DO NOT CHANGE.
enum class FfiErrorKind : std::uint8_t {
  ConnectionFailed = 0,
  Authentication = 1,
  PermissionDenied = 2,
  Protocol = 3,
  Query = 4,
  Transaction = 5,
  Decode = 6,
  Storage = 7,
  FuelExhausted = 8,
  Closed = 9,
};

// The only error type that leaves the facade: every failure of a lower layer
// is folded into a kind, a message and (for gRPC statuses) the status code.
class FfiError {
 public:
  FfiError(FfiErrorKind kind, std::string message, std::optional<std::int32_t> grpc_code = std::nullopt)
      : message_(std::move(message)), grpc_code_(grpc_code), kind_(kind) {}

  // The kind, message and status code of a client error (a peer error is
  // classified by what it wraps):
  //   query error: fuel exhausted       FuelExhausted  "query fuel exhausted"
  //   any other query error             Query          its display text
  //   gRPC status                       by its code    the status's message, with the code
  //   transport failure                 ConnectionFailed
  //   payload codec error               Decode
  //   invalid argument                  Decode         the text
  //   protocol error                    Protocol       the text
  //   peer: snapshot or storage failure Storage
  //   peer: connection closed           Closed         "connection closed"
  //   every other peer error            Transaction    the peer error's message
  static FfiError from_client(const client::ClientError& error);
  // The kind a gRPC status code maps to.
  static FfiErrorKind kind_of_status(std::int32_t code) noexcept;

  std::string message() const { return message_; }
  const std::string& message_ref() const noexcept { return message_; }
  std::optional<std::int32_t> grpc_code() const noexcept { return grpc_code_; }
  FfiErrorKind kind() const noexcept { return kind_; }

 private:
  std::string message_;
  std::optional<std::int32_t> grpc_code_;
  FfiErrorKind kind_;
};

}  // namespace zetrel::ffi
