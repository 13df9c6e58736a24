#pragma once

// The error of every client operation, local or remote.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "peer/peer_error.h"
#include "protocol/codec_error.h"
#include "protocol/wire_error.h"
#include "query/error.h"

namespace zetrel::client {

// Kinds, what raises them and their messages:
//   Peer       the peer connection, its storage, obtaining the hydrator, the
//              transaction path                 the peer error's message
//   Query      query parsing, input binding, evaluation, pull, opening values
//              during a scan                    the query error's display text
//   Status     a failed call to a server        the status's message
//   Transport  a channel failure                the transport error's text
//   Codec      an undecodable payload           the codec error's message
//   Invalid    an argument that cannot be resolved or has the wrong shape
//                                               the text
//   Protocol   unexpected server behaviour      the text
class ClientError {
 public:
  using Status = protocol::WireError::Status;
  using Transport = protocol::WireError::Transport;
  struct Invalid {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  using Payload =
      std::variant<peer::PeerError, query::QueryError, Status, Transport, protocol::CodecError, Invalid, Protocol>;
  // In the order of Payload's alternatives.
  enum class Kind : std::uint8_t { Peer, Query, Status, Transport, Codec, Invalid, Protocol };

  static ClientError peer(peer::PeerError e) { return ClientError(std::move(e)); }
  static ClientError query(query::QueryError e) { return ClientError(std::move(e)); }
  static ClientError status(grpc::StatusCode code, std::string message) {
    return ClientError(Status{code, std::move(message)});
  }
  static ClientError transport(std::string text) { return ClientError(Transport{std::move(text)}); }
  static ClientError codec(protocol::CodecError e) { return ClientError(e); }
  static ClientError invalid(std::string text) { return ClientError(Invalid{std::move(text)}); }
  static ClientError protocol(std::string text) { return ClientError(Protocol{std::move(text)}); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  // The wrapped error of a Peer or Query error, null for every other kind.
  const peer::PeerError* as_peer() const noexcept { return std::get_if<peer::PeerError>(&payload_); }
  const query::QueryError* as_query() const noexcept { return std::get_if<query::QueryError>(&payload_); }
  std::string message() const;

 private:
  explicit ClientError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace zetrel::client
