/*
 * Folds a client error into one FfiError by visiting the variant it carries. A peer error nested
 * in a client error goes through a second visitor, and gRPC statuses from either level share one
 * code table, so a status gets the same kind whether it came through a peer or directly. The
 * status code is kept only on the gRPC paths; elsewhere it stays empty.
 */
#include "ffi/ffi_error.h"

#include <type_traits>
#include <variant>

#include "client/client_error.h"

namespace zetrel::ffi {
namespace {

// The numeric code is stored beside the kind because the mapping loses detail: codes 9 and 10 both
// become Transaction.
FfiError from_status(grpc::StatusCode code, const std::string& message) {
  const auto c = static_cast<std::int32_t>(code);
  return FfiError(FfiError::kind_of_status(c), message, c);
}

FfiError from_peer(const peer::PeerError& e) {
  return std::visit(
      [&e](const auto& p) -> FfiError {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, peer::PeerError::Status>) {
          return from_status(p.code, p.message);
        } else if constexpr (std::is_same_v<P, peer::PeerError::Transport>) {
          return FfiError(FfiErrorKind::ConnectionFailed, p.text);
        } else if constexpr (std::is_same_v<P, protocol::CodecError>) {
          // The text comes from the enclosing error e, not from p, unlike the status, transport
          // and protocol branches.
          return FfiError(FfiErrorKind::Decode, e.message());
        } else if constexpr (std::is_same_v<P, peer::PeerError::Protocol>) {
          // The protocol text itself, as for a client's own protocol error.
          return FfiError(FfiErrorKind::Protocol, p.text);
        } else if constexpr (std::is_same_v<P, peer::SnapshotError>) {
          return FfiError(FfiErrorKind::Storage, e.message());
        } else if constexpr (std::is_same_v<P, peer::PeerError::Closed>) {
          return FfiError(FfiErrorKind::Closed, e.message());
        } else {
          // Takes all remaining alternatives without a compile-time check, so a new kind of peer
          // error becomes Transaction unless it gets its own branch.
          return FfiError(FfiErrorKind::Transaction, e.message());
        }
      },
      e.payload());
}

}  // namespace

FfiErrorKind FfiError::kind_of_status(std::int32_t code) noexcept {
  switch (code) {
    case 3: return FfiErrorKind::Query;             // InvalidArgument
    case 4: return FfiErrorKind::ConnectionFailed;  // DeadlineExceeded
    case 7: return FfiErrorKind::PermissionDenied;
    case 8: return FfiErrorKind::FuelExhausted;     // ResourceExhausted
    case 9: return FfiErrorKind::Transaction;       // FailedPrecondition
    case 10: return FfiErrorKind::Transaction;      // Aborted
    case 14: return FfiErrorKind::ConnectionFailed;  // Unavailable
    case 16: return FfiErrorKind::Authentication;   // Unauthenticated
    default: return FfiErrorKind::Protocol;         // Ok, Cancelled, Unknown, NotFound, ... and unknown codes
  }
}

FfiError FfiError::from_client(const client::ClientError& error) {
  return std::visit(
      [&error](const auto& p) -> FfiError {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, query::QueryError>) {
          // A query error gets this fixed text; status code 8 also yields FuelExhausted but keeps
          // its own message and code.
          if (p.kind() == query::QueryError::Kind::FuelExhausted) {
            return FfiError(FfiErrorKind::FuelExhausted, "query fuel exhausted");
          }
          return FfiError(FfiErrorKind::Query, p.message());
        } else if constexpr (std::is_same_v<P, peer::PeerError>) {
          return from_peer(p);
        } else if constexpr (std::is_same_v<P, client::ClientError::Status>) {
          return from_status(p.code, p.message);
        } else if constexpr (std::is_same_v<P, client::ClientError::Transport>) {
          return FfiError(FfiErrorKind::ConnectionFailed, p.text);
        } else if constexpr (std::is_same_v<P, protocol::CodecError>) {
          return FfiError(FfiErrorKind::Decode, error.message());
        } else if constexpr (std::is_same_v<P, client::ClientError::Invalid>) {
          return FfiError(FfiErrorKind::Decode, p.text);
        } else {
          // Turns an unhandled new alternative into a compile error instead of letting it pass as
          // Protocol.
          static_assert(std::is_same_v<P, client::ClientError::Protocol>);
          return FfiError(FfiErrorKind::Protocol, p.text);
        }
      },
      error.payload());
}

}  // namespace zetrel::ffi
