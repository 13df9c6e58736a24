#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

namespace zetrel::protocol {

// Attaches the connection's bearer token to every outgoing call. A copy lives
// in every client stub of a connection; the token never changes.
class TokenInterceptor {
 public:
  TokenInterceptor() = default;
  explicit TokenInterceptor(std::optional<std::string> token) : token_(std::move(token)) {}

  // Runs on a call's fresh context before the call starts. Without a token
  // the context is left alone. Otherwise it sets "authorization" to
  // "Bearer " + token, or refuses the call with Internal "token is not valid
  // metadata" (nothing is sent) when that text holds a control character
  // (bytes 0-31), byte 127, or a byte from 0x80 up. Tab and bytes from 0x80
  // up are refused because the gRPC library cannot carry them in a header.
  grpc::Status call(grpc::ClientContext& context) const;

  const std::optional<std::string>& token() const noexcept { return token_; }

 private:
  std::optional<std::string> token_;
};

// The server's side: whether the call's "authorization" metadata equals
// `expected` (the whole value, "Bearer " + token). Compared in time that
// depends only on the lengths, so a caller learns nothing from the timing.
bool call_is_authorized(const grpc::ServerContextBase& context, std::string_view expected);

}  // namespace zetrel::protocol
