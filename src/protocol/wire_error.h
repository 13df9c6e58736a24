#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <grpcpp/support/status_code_enum.h>

#include "protocol/codec_error.h"

namespace zetrel::protocol {

// The error of channels and stubs. Each variant's message is fixed:
//   Transport   the transport error's text
//   Status      the status's message
//   Codec       the codec error's message
//   Protocol    "protocol error: " + text
//   Closed      "connection closed"
// The peer's error (peer::PeerError) has these kinds and more, and
// converts from this one.
class WireError {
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
  using Payload = std::variant<Transport, Status, CodecError, Protocol, Closed>;
  enum class Kind : std::uint8_t { Transport, Status, Codec, Protocol, Closed };

  static WireError transport(std::string text) { return WireError(Transport{std::move(text)}); }
  static WireError status(grpc::StatusCode code, std::string message) {
    return WireError(Status{code, std::move(message)});
  }
  static WireError codec(CodecError e) { return WireError(std::move(e)); }
  static WireError protocol(std::string text) { return WireError(Protocol{std::move(text)}); }
  static WireError closed() { return WireError(Closed{}); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  // The status of a Status error, null for every other kind.
  const Status* as_status() const noexcept { return std::get_if<Status>(&payload_); }
  std::string message() const;

 private:
  explicit WireError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

}  // namespace zetrel::protocol
