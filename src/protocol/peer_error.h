#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <grpcpp/support/status_code_enum.h>

#include "core/entity_id.h"
#include "protocol/codec_error.h"

namespace zetrel::protocol {

// The error of every peer operation. Each variant's message is fixed:
//   Transport   the transport error's text
//   Status      the status's message
//   Codec       the codec error's message
//   Protocol    "protocol error: " + text
//   Closed      "connection closed"
//   NoClassKey  "cannot seal for protection class 42: this peer holds no key"
// Errors of storage, snapshots, transaction forms and protection join this
// union as variants of their own when those areas exist.
class PeerError {
 public:
  struct Transport {
    std::string text;
  };
  struct Status {
    grpc::StatusCode code;
    std::string message;
  };
  struct Protocol {
    std::string text;
  };
  struct Closed {};
  struct NoClassKey {
    core::EntityId protection_class;
  };
  using Payload = std::variant<Transport, Status, CodecError, Protocol, Closed, NoClassKey>;
  enum class Kind : std::uint8_t { Transport, Status, Codec, Protocol, Closed, NoClassKey };

  static PeerError transport(std::string text) { return PeerError(Transport{std::move(text)}); }
  static PeerError status(grpc::StatusCode code, std::string message) {
    return PeerError(Status{code, std::move(message)});
  }
  static PeerError codec(CodecError e) { return PeerError(std::move(e)); }
  static PeerError protocol(std::string text) { return PeerError(Protocol{std::move(text)}); }
  static PeerError closed() { return PeerError(Closed{}); }
  static PeerError no_class_key(core::EntityId protection_class) {
    return PeerError(NoClassKey{protection_class});
  }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  // The status of a Status error, null for every other kind.
  const Status* as_status() const noexcept { return std::get_if<Status>(&payload_); }
  std::string message() const;

 private:
  explicit PeerError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// Whether a failed transaction submission may be sent again: only when the
// failure shows the request cannot have been applied (a transport failure, an
// endpoint that is not or no longer the active transactor, or a refusal to
// connect). The message tests are case-sensitive substring tests.
bool retry_is_safe(const PeerError& error);

}  // namespace zetrel::protocol
