/*
 * Turns an endpoint string into a connected gRPC channel. The string is first split into scheme,
 * host and port without touching the network, and the scheme's only further use is to supply a
 * default port. The host and port then form the target, and the presence of a TLS configuration
 * picks the credentials. Finally the coroutine drives the connection itself and hands the channel
 * out only once gRPC reports it ready, so callers get either a connected channel or an error.
 */
#include "protocol/channel.h"

#include <algorithm>
#include <charconv>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace zetrel::protocol {

namespace {

// Works on bytes as unsigned, so anything from 0x7f up, including each byte of a non-ASCII UTF-8
// character, is refused along with spaces and controls.
bool is_uri_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_reg_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Any other scheme has no implied port, so such an endpoint must spell its port out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  if (!std::all_of(text.begin(), text.end(), is_uri_byte)) return std::unexpected("invalid uri character");
  Endpoint out;
  std::string_view rest = text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (!is_scheme(rest.substr(0, sep))) return std::unexpected("invalid scheme");
    out.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    out.scheme = "http";  // a bare authority, "host:port"
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("invalid authority");

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) return std::unexpected("invalid authority");
    // The brackets stay in the host so that target() gives an unambiguous "[::1]:443"; only the
    // character check below looks inside them.
    host = authority.substr(0, close + 1);
    const auto inner = host.substr(1, host.size() - 2);
    if (!std::all_of(inner.begin(), inner.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return std::unexpected("invalid authority");
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // Without a colon, npos makes the host the whole authority. An unbracketed IPv6 literal fails
    // below: "::1" splits into host ":" and port "1", and a colon is no host character.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (!is_reg_name(host)) return std::unexpected("invalid authority");
  }
  if (has_port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end check is what rejects "80x". It accepts
    // no sign for an unsigned type and reports overflow through ec; the range check keeps the cast
    // to 16 bits lossless.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  } else if (auto p = default_port(out.scheme)) {
    out.port = *p;
  } else {
    return std::unexpected("invalid port");
  }
  out.host = std::string(host);
  return out;
}

runtime::Awaitable<std::expected<ChannelPtr, WireError>> open_channel(std::string endpoint,
                                                                      std::optional<TlsConfig> tls,
                                                                      std::chrono::milliseconds connect_timeout) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) co_return std::unexpected(WireError::protocol("bad endpoint: " + parsed.error()));

  grpc::ChannelArguments args;
  // Every connection gets its own transport: channels to one address never
  // share (or inherit the failure of) another channel's connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    grpc::SslCredentialsOptions options;
    if (tls->ca_certificate) {
      if (tls->ca_certificate->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        co_return std::unexpected(
            WireError::transport("invalid TLS configuration: no PEM certificate in the CA file"));
      }
      options.pem_root_certs = *tls->ca_certificate;
    }
    // Without a CA of its own the channel trusts the system's roots (gRPC's
    // default when no root certificates are given).
    credentials = grpc::SslCredentials(options);
    // Changes the name used for the TLS handshake and certificate check, not the address dialled,
    // which stays the parsed target.
    if (tls->domain_name) args.SetSslTargetNameOverride(*tls->domain_name);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // Creating the channel does not connect it; the GetState(true) calls below ask for that.
  ChannelPtr channel = grpc::CreateCustomChannel(parsed->target(), credentials, args);

  // Eager connection. The wait runs on the blocking pool in short slices so
  // that a cancelled caller is released promptly.
  const auto deadline = std::chrono::system_clock::now() + connect_timeout;
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // gRPC would back off and retry after a transient failure; here the first one ends the
    // attempt.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      co_return std::unexpected(WireError::transport("failed to connect to " + endpoint));
    }
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      co_return std::unexpected(WireError::transport("timed out connecting to " + endpoint));
    }
    // Never sleeps past the deadline: with 20 ms left the slice is 20 ms, not 50.
    const auto slice = std::min(deadline, now + std::chrono::milliseconds(50));
    // Capturing the channel by reference works because the suspended coroutine frame keeps it
    // alive. WaitForStateChange returns early once the state differs from the one passed in, so
    // the last observed state must go along.
    state = co_await runtime::run_blocking([&channel, state, slice] {
      channel->WaitForStateChange(state, slice);
      return channel->GetState(true);
    });
  }
  co_return channel;
}

}  // namespace zetrel::protocol
