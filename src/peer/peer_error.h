#pragma once

// The error of every peer operation and the one classification of
// failures that decides whether a transaction submission may be sent again.

#include <cstdint>
#include <string>
#include <variant>

#include <grpcpp/support/status_code_enum.h>

#include "core/entity_id.h"
#include "db/protect_error.h"
#include "forms/tx_form_error.h"
#include "peer/snapshot_error.h"
#include "protocol/codec_error.h"
#include "protocol/wire_error.h"

namespace zetrel::peer {

// Variants and their fixed messages:
//   Transport   the transport error's text
//   Status      the status's message
//   Codec       the codec error's message
//   Snapshot    the snapshot error's message
//   Protocol    "protocol error: " + text
//   Closed      "connection closed"
//   TxForm      the transaction-form error's message
//   NoClassKey  "cannot seal for protection class 42: this peer holds no key"
//   Protect     the protection error's message
class PeerError {
 public:
  // The kinds a channel or stub reports are the wire error's own.
  using Transport = protocol::WireError::Transport;
  using Status = protocol::WireError::Status;
  using Protocol = protocol::WireError::Protocol;
  using Closed = protocol::WireError::Closed;
  struct NoClassKey {
    core::EntityId protection_class;
  };
  using Payload = std::variant<Transport, Status, protocol::CodecError, SnapshotError, Protocol, Closed,
                               forms::TxFormError, NoClassKey, db::ProtectError>;
  // In the order of Payload's alternatives.
  enum class Kind : std::uint8_t { Transport, Status, Codec, Snapshot, Protocol, Closed, TxForm, NoClassKey, Protect };

  static PeerError transport(std::string text) { return PeerError(Transport{std::move(text)}); }
  static PeerError status(grpc::StatusCode code, std::string message) {
    return PeerError(Status{code, std::move(message)});
  }
  static PeerError codec(protocol::CodecError e) { return PeerError(e); }
  static PeerError snapshot(SnapshotError e) { return PeerError(std::move(e)); }
  static PeerError protocol(std::string text) { return PeerError(Protocol{std::move(text)}); }
  static PeerError closed() { return PeerError(Closed{}); }
  static PeerError tx_form(forms::TxFormError e) { return PeerError(std::move(e)); }
  static PeerError no_class_key(core::EntityId protection_class) { return PeerError(NoClassKey{protection_class}); }
  static PeerError protect(db::ProtectError e) { return PeerError(std::move(e)); }
  // The same kind and payload as the channel's or stub's error.
  static PeerError from_wire(const protocol::WireError& e);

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

}  // namespace zetrel::peer
