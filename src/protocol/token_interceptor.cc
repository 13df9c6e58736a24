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

namespace {

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

bool call_is_authorized(const grpc::ServerContextBase& context, std::string_view expected) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find("authorization");
  return found != metadata.end() &&
         constant_time_equal(std::string_view(found->second.data(), found->second.size()), expected);
}

}  // namespace zetrel::protocol
