#pragma once

// How the peer server turns requests into client calls and client answers
// into messages: view and index selection, the status of every failure, and
// the chunking of streamed results.
//
// Chunks. A client refuses any message above gRPC's default receive limit
// (4 MiB), so no message may exceed it. Query rows and datoms are cut into
// chunks of at most `rows` elements whose payload stays within `bytes`; one
// element larger than that travels alone as long as it fits a message, and
// one that cannot fit at all fails the call with OUT_OF_RANGE (never with
// RESOURCE_EXHAUSTED, which a client reads as "query fuel exhausted").
//
// Statuses of client errors:
//   Query FuelExhausted        RESOURCE_EXHAUSTED "query fuel exhausted"
//   any other Query error      INVALID_ARGUMENT, the query error's text
//   Invalid (entity references, components)
//                              INVALID_ARGUMENT, the text
//   Codec                      INVALID_ARGUMENT, the codec error's text
//   Peer carrying a status     that status, except RESOURCE_EXHAUSTED (the
//                              transactor's own message-size refusal), which
//                              becomes ABORTED "transaction rejected by the
//                              transactor: " + its text
//   Peer Transport, Closed     UNAVAILABLE, the text
//   Peer TxForm, NoClassKey, Protect
//                              ABORTED, the text (nothing was committed)
//   every other error          INTERNAL, the text

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/db_backend.h"
#include "client/view.h"
#include "core/datom.h"
#include "db/db.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::peer_server {

namespace v1 = ::zetrel::v1;

// The largest message a client accepts, and what the fields around one
// payload may add to it.
inline constexpr std::size_t kMaxMessageBytes = 4u << 20;
inline constexpr std::size_t kMessageOverhead = 64;
inline constexpr std::size_t kMaxPayloadBytes = kMaxMessageBytes - kMessageOverhead;

struct ChunkLimits {
  std::size_t rows = 4096;       // elements per chunk
  std::size_t bytes = 1u << 20;  // payload bytes per chunk (capped at kMaxPayloadBytes)
};

inline constexpr char kFuelExhausted[] = "query fuel exhausted";

grpc::Status status_of(const client::ClientError& error);
// OUT_OF_RANGE "<what> of N bytes exceeds the message limit of 4194304 bytes".
grpc::Status too_large(std::string_view what, std::size_t bytes);

// The view a spec selects; no member set is the current view.
client::View view_of(const v1::DbViewSpec& spec);
// "eavt", "aevt", "avet" or "vaet"; INVALID_ARGUMENT "unknown index \"x\"" otherwise.
std::expected<core::IndexOrder, grpc::Status> index_of(std::string_view name);
// One EDN payload of a request; INVALID_ARGUMENT "bad <what> payload: " + the
// codec's text when it does not decode.
std::expected<edn::Edn, grpc::Status> decode_field(const std::string& bytes, std::string_view what);
// Wire fuel 0 means that the caller gave none.
inline std::optional<std::uint64_t> fuel_of(std::uint64_t wire) {
  return wire == 0 ? std::nullopt : std::optional<std::uint64_t>(wire);
}
v1::ResultShape wire_shape(client::FindShape shape);

// Cuts a query answer into chunks, in order. Every chunk carries the shape;
// a tuple or scalar answer is one chunk holding the whole value; a relation
// or collection answer is one chunk per run of rows (one empty chunk when
// there are none). Encoding is CPU work: call next() off the I/O threads.
class QueryChunker {
 public:
  QueryChunker(client::QueryAnswer answer, ChunkLimits limits);
  // The next chunk, nothing after the last, or the status of a row too large
  // for any message.
  std::expected<std::optional<v1::QueryResultChunk>, grpc::Status> next();

 private:
  client::QueryAnswer answer_;
  ChunkLimits limits_;
  std::size_t pos_ = 0;
  std::size_t run_;  // rows to try in the next chunk
  bool done_ = false;
};

// Walks an index range of one database value and cuts the datoms it shows
// into chunks, in key order. Values are shown as the local client shows
// them: through the hydrator when the schema protects anything (withheld
// values are skipped and do not count toward `limit`; a class that makes a
// missing key an error fails with the Query Protected error's status, a
// failure to open with the Query Type error's). Keep the value alive while
// the chunker lives; call next() off the I/O threads.
class DatomChunker {
 public:
  DatomChunker(db::Db value, core::IndexOrder index, std::optional<core::EntityId> e,
               std::optional<core::EntityId> a, std::optional<core::Value> v, std::uint64_t limit,
               std::shared_ptr<const db::Hydrator> hydrator, ChunkLimits limits);
  std::expected<std::optional<v1::DatomChunk>, grpc::Status> next();

 private:
  // The next datom to send, with its value as shown, or nothing at the end.
  std::expected<std::optional<core::Datom>, grpc::Status> pull_one();

  db::Db value_;
  std::optional<core::Value> v_;  // the range's probe points at it
  db::DatomRange range_;
  db::DatomRange::iterator it_;
  std::uint64_t left_;
  std::shared_ptr<const db::Hydrator> hydrator_;
  ChunkLimits limits_;
  std::vector<core::Datom> carry_;  // taken from the range, not sent yet
  bool done_ = false;
};

}  // namespace zetrel::peer_server
