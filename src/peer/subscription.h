#pragma once

// The subscription stream: opening it, taking its handshake,
// applying its items, and the background loop that keeps the connection's
// value current. Internal to the peer area; start-up (connection.cc) uses
// the same pieces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "peer/inner.h"
#include "peer/peer_error.h"
#include "protocol/wire_clients.h"
#include "runtime/runtime.h"

namespace zetrel::peer {

using SubscribeStream = protocol::ServerStream<protocol::v1::SubscribeItem>;

// A stream that answered Subscribe, with the client that opened it.
struct Subscription {
  protocol::TransactorClient client;
  SubscribeStream stream;
};

// Opens a channel to `endpoint`, builds the client with the configured token
// and calls Subscribe(db_name, 3, from_t). A channel failure is the channel's
// error; a refusal is a Status.
runtime::Awaitable<std::expected<Subscription, PeerError>> open_subscription(const ConnectConfig& config,
                                                                             const std::string& endpoint,
                                                                             std::uint64_t from_t);

// One read from the stream, limited to `deadline` when there is one.
struct StreamRead {
  enum class Kind : std::uint8_t {
    Message,  // `item` holds it
    End,      // the server ended the stream (OK)
    Status,   // a non-OK status (also a message that did not decode: INTERNAL)
    Silent,   // nothing arrived within the deadline; the read was cancelled
  };
  Kind kind = Kind::End;
  protocol::v1::SubscribeItem item;
  grpc::Status status;
};
runtime::Awaitable<StreamRead> read_item(SubscribeStream& stream, std::optional<std::chrono::milliseconds> deadline);

// The Transport error of a stream silent for longer than `deadline`.
PeerError silence_error(std::chrono::milliseconds deadline);
// The error of a read that gave no message: its Status, the silence error,
// or Protocol `on_end` for the end of the stream.
PeerError read_error(const StreamRead& read, std::optional<std::chrono::milliseconds> deadline, const char* on_end);

// Reads the first item, which must be a handshake not behind inner.basis,
// and installs it (schema, idents and protection classes into the value,
// heartbeat interval, index basis). Returns the handshake's basis t.
runtime::Awaitable<std::expected<std::uint64_t, PeerError>> take_handshake(Inner& inner, SubscribeStream& stream);

// Applies one item: index bases are published, transaction reports decoded
// and applied off the I/O threads, everything else ignored.
runtime::Awaitable<std::expected<void, PeerError>> apply_item(std::shared_ptr<Inner> inner,
                                                              protocol::v1::SubscribeItem item);

// The instant of transaction `t`: the last asserted (and not retracted)
// :db/txInstant of its transaction entity among `datoms`, else `reported`.
std::int64_t report_instant(std::uint64_t t, std::span<const core::Datom> datoms, std::int64_t reported);

// The background task: reads and applies until cancelled, reconnecting with
// back-off across the endpoints whenever the stream is lost.
runtime::Awaitable<void> run_loop(std::shared_ptr<Inner> inner, SubscribeStream stream, std::size_t endpoint_index);

}  // namespace zetrel::peer
