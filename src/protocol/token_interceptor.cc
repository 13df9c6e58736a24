#include "protocol/token_interceptor.h"

#include <algorithm>

namespace zetrel::protocol {

namespace {
// Control characters other than horizontal tab, and byte 127, can never be
// metadata. The gRPC library in use goes further and accepts only bytes 0x20
// to 0x7e in a text header value: it aborts the process on a call whose
// metadata holds a tab or a byte from 0x80 up. Those tokens are refused the
// same way, so that a bad token fails its calls instead of the process.
bool is_forbidden_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b >= 0x7f;
}
}  // namespace

grpc::Status TokenInterceptor::call(grpc::ClientContext& context) const {
  if (!token_) return grpc::Status::OK;
  std::string value = "Bearer " + *token_;
  if (std::any_of(value.begin(), value.end(), is_forbidden_byte)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "token is not valid metadata");
  }
  // Each call gets a fresh context, so there is no earlier value to replace.
  context.AddMetadata("authorization", value);
  return grpc::Status::OK;
}

}  // namespace zetrel::protocol
