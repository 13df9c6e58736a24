#pragma once

// Opening the gRPC channel that every client stub of a connection runs over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "protocol/wire_error.h"
#include "runtime/runtime.h"

namespace zetrel::protocol {

using ChannelPtr = std::shared_ptr<grpc::Channel>;

// TLS for a channel: the server's certificate must chain to `ca_certificate`
// (PEM) when one is given, to the system's trusted roots otherwise, and name
// `domain_name` when one is given, the endpoint's host otherwise.
struct TlsConfig {
  std::optional<std::string> ca_certificate;
  std::optional<std::string> domain_name;
};

// An endpoint URI taken apart: "scheme://host[:port][/path]" or the bare
// authority "host:port". http and https imply ports 80 and 443.
struct Endpoint {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::uint16_t port = 0;
  // The gRPC target, "host:port".
  std::string target() const { return host + ":" + std::to_string(port); }
};

// The parser's error texts: "empty string", "invalid uri character",
// "invalid scheme", "invalid authority", "invalid port".
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// Parses `endpoint` (failure: Protocol "bad endpoint: " + parser text, before
// any network activity), applies `tls` when given, then connects and waits
// for the connection. Refused, unreachable, failed TLS handshakes and a
// connection not made within `connect_timeout` are Transport errors. The
// channel requests no compression and keeps gRPC's default message limits.
runtime::Awaitable<std::expected<ChannelPtr, WireError>> open_channel(
    std::string endpoint, std::optional<TlsConfig> tls, std::chrono::milliseconds connect_timeout = kConnectTimeout);

}  // namespace zetrel::protocol
