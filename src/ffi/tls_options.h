#pragma once

#include <optional>
#include <string>

#include "protocol/channel.h"

namespace zetrel::ffi {

// TLS settings a caller gives for its channels: a CA certificate (PEM) to
// trust instead of the system's roots, and a server name to verify instead of
// the endpoint's host. Either may be absent.
struct ClientTlsOptions {
  std::optional<std::string> ca_pem;
  std::optional<std::string> domain;

  protocol::TlsConfig into_config() const { return protocol::TlsConfig{ca_pem, domain}; }
};

}  // namespace zetrel::ffi
