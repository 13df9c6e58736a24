/*
 * Turns channel and stub errors into the peer's own error type, renders each kind as text, and
 * judges from kind, status code and message words whether a failed submission may be repeated.
 */
#include "peer/peer_error.h"

namespace zetrel::peer {

namespace {
// std::visit needs a match for every alternative, so a new Payload alternative without its own
// lambda in message() fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

// The payload's type picks the matching alternative of Payload.
PeerError PeerError::from_wire(const protocol::WireError& e) {
  return std::visit([](const auto& payload) { return PeerError(payload); }, e.payload());
}

std::string PeerError::message() const {
  return std::visit(
      Overload{
          [](const Transport& e) { return e.text; },
          [](const Status& e) { return e.message; },
          [](const protocol::CodecError& e) { return e.message(); },
          [](const SnapshotError& e) { return e.message(); },
          [](const Protocol& e) { return "protocol error: " + e.text; },
          [](const Closed&) { return std::string("connection closed"); },
          [](const forms::TxFormError& e) { return e.message(); },
          [](const NoClassKey& e) {
            return "cannot seal for protection class " + e.protection_class.to_string() + ": this peer holds no key";
          },
          [](const db::ProtectError& e) { return e.message(); },
      },
      payload_);
}

bool retry_is_safe(const PeerError& error) {
  if (error.kind() == PeerError::Kind::Transport) return true;
  const auto* status = error.as_status();
  if (!status) return false;
  const auto contains = [&](const char* word) { return status->message.find(word) != std::string::npos; };
  switch (status->code) {
    // The code alone does not decide: FAILED_PRECONDITION with "standby" in its text gives true,
    // with neither word false.
    case grpc::StatusCode::FAILED_PRECONDITION:
      return contains("standby") || contains("deposed");
    case grpc::StatusCode::UNAVAILABLE:
      return contains("connect");
    default:
      return false;
  }
}

}  // namespace zetrel::peer
