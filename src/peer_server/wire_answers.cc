/*
 * Turns what the client library hands back into what goes over the wire: errors become gRPC
 * statuses, request fields become views, indexes and EDN values, and answers become protobuf
 * chunks. Both chunkers work by pull: each next() yields one chunk, the chunk that ends the answer
 * has its last flag set, and later calls yield nothing. An error comes back in place of a chunk.
 * Chunks are cut by row count and by encoded size, where the configured byte limit is soft for a
 * single row but kMaxPayloadBytes is not.
 */
#include "peer_server/wire_answers.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "protocol/payload_codec.h"
#include "query/error.h"

namespace zetrel::peer_server {
namespace {

using grpc::StatusCode;

// The transactor's own status keeps its code and message, except for the one code remapped below.
// Connection trouble becomes UNAVAILABLE and a transaction that could not be formed becomes
// ABORTED, so a caller can tell the two apart by code.
grpc::Status peer_status(const peer::PeerError& e) {
  using Kind = peer::PeerError::Kind;
  switch (e.kind()) {
    case Kind::Status: {
      const auto* s = e.as_status();
      // The transactor refusing an oversized message is no fuel matter.
      if (s->code == StatusCode::RESOURCE_EXHAUSTED) {
        return grpc::Status(StatusCode::ABORTED, "transaction rejected by the transactor: " + s->message);
      }
      return grpc::Status(s->code, s->message);
    }
    case Kind::Transport:
    case Kind::Closed:
      return grpc::Status(StatusCode::UNAVAILABLE, e.message());
    case Kind::TxForm:
    case Kind::NoClassKey:
    case Kind::Protect:
      return grpc::Status(StatusCode::ABORTED, e.message());
    // These leave the switch and share the INTERNAL status below it.
    case Kind::Codec:
    case Kind::Snapshot:
    case Kind::Protocol:
      break;
  }
  return grpc::Status(StatusCode::INTERNAL, e.message());
}

std::string_view bytes_view(const core::ByteVec& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The configured chunk size can lower the budget but never lift it above kMaxPayloadBytes.
std::size_t payload_budget(const ChunkLimits& limits) { return std::min(limits.bytes, kMaxPayloadBytes); }

// A rough upper bound of a datom's share of a batch; keywords are interned
// per batch, so only their first occurrence costs their text.
std::size_t datom_estimate(const core::Datom& d) {
  // This adds up to 42 bytes, so a datom with a 100-byte string counts as 142 and one with a plain
  // scalar as 58.
  constexpr std::size_t kFixed = 3 * 10 + 1 + 1 + 10;  // e, a, tx, added, tag, length or scalar body
  const core::Value& v = d.v();
  switch (v.kind()) {
    case core::Value::Kind::Str: return kFixed + v.as_str().size();
    case core::Value::Kind::Bytes: return kFixed + v.as_bytes().size();
    case core::Value::Kind::Sealed: return kFixed + 16 + v.as_sealed().body.size();
    default: return kFixed + 16;
  }
}

}  // namespace

// Query errors are split by their own kind: spent fuel gets RESOURCE_EXHAUSTED with a fixed
// message, anything else about the query is INVALID_ARGUMENT. The accessors are dereferenced
// unchecked, so each may be used only under its matching kind.
grpc::Status status_of(const client::ClientError& error) {
  using Kind = client::ClientError::Kind;
  switch (error.kind()) {
    case Kind::Query: {
      const query::QueryError& q = *error.as_query();
      if (q.kind() == query::QueryError::Kind::FuelExhausted) {
        return grpc::Status(StatusCode::RESOURCE_EXHAUSTED, kFuelExhausted);
      }
      return grpc::Status(StatusCode::INVALID_ARGUMENT, q.message());
    }
    case Kind::Invalid:
    case Kind::Codec:
      return grpc::Status(StatusCode::INVALID_ARGUMENT, error.message());
    case Kind::Peer:
      return peer_status(*error.as_peer());
    case Kind::Status: {
      const auto& s = std::get<client::ClientError::Status>(error.payload());
      return grpc::Status(s.code, s.message);
    }
    case Kind::Transport:
      return grpc::Status(StatusCode::UNAVAILABLE, error.message());
    case Kind::Protocol:
      break;
  }
  return grpc::Status(StatusCode::INTERNAL, error.message());
}

// OUT_OF_RANGE keeps an answer that is too big to send apart from RESOURCE_EXHAUSTED, which
// status_of gives for spent fuel.
grpc::Status too_large(std::string_view what, std::size_t bytes) {
  return grpc::Status(StatusCode::OUT_OF_RANGE, std::string(what) + " of " + std::to_string(bytes) +
                                                    " bytes exceeds the message limit of " +
                                                    std::to_string(kMaxMessageBytes) + " bytes");
}

client::View view_of(const v1::DbViewSpec& spec) {
  using client::View;
  switch (spec.view_case()) {
    case v1::DbViewSpec::kAsOfT: return View::as_of(spec.as_of_t());
    case v1::DbViewSpec::kSinceT: return View::since(spec.since_t());
    case v1::DbViewSpec::kHistory: return View::history();
    case v1::DbViewSpec::kAsOfInstant: return View::as_of_instant(spec.as_of_instant());
    case v1::DbViewSpec::kSinceInstant: return View::since_instant(spec.since_instant());
    // A spec that sets no view is not an error; it means the current database.
    case v1::DbViewSpec::VIEW_NOT_SET: break;
  }
  return View::current();
}

// Names match exactly and in lower case, so "EAVT" is refused with INVALID_ARGUMENT and quoted in
// the message.
std::expected<core::IndexOrder, grpc::Status> index_of(std::string_view name) {
  static constexpr std::pair<std::string_view, core::IndexOrder> kIndexes[] = {
      {"eavt", core::IndexOrder::Eavt},
      {"aevt", core::IndexOrder::Aevt},
      {"avet", core::IndexOrder::Avet},
      {"vaet", core::IndexOrder::Vaet},
  };
  for (const auto& [text, order] : kIndexes) {
    if (text == name) return order;
  }
  std::string message = "unknown index ";
  edn::display_quoted(name, message);
  return std::unexpected(grpc::Status(StatusCode::INVALID_ARGUMENT, message));
}

// `what` only names the field in the error text, so the client learns which payload was bad.
std::expected<edn::Edn, grpc::Status> decode_field(const std::string& bytes, std::string_view what) {
  auto decoded =
      protocol::decode_edn(core::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded) {
    return std::unexpected(grpc::Status(StatusCode::INVALID_ARGUMENT,
                                        "bad " + std::string(what) + " payload: " + decoded.error().message()));
  }
  return std::move(*decoded);
}

v1::ResultShape wire_shape(client::FindShape shape) {
  switch (shape) {
    case client::FindShape::Relation: return v1::RESULT_SHAPE_RELATION;
    case client::FindShape::Collection: return v1::RESULT_SHAPE_COLLECTION;
    case client::FindShape::Tuple: return v1::RESULT_SHAPE_TUPLE;
    case client::FindShape::Scalar: return v1::RESULT_SHAPE_SCALAR;
  }
  return v1::RESULT_SHAPE_RELATION;
}

// ---- query chunks ----

QueryChunker::QueryChunker(client::QueryAnswer answer, ChunkLimits limits)
    : answer_(std::move(answer)), limits_(limits), run_(std::max<std::size_t>(1, limits.rows)) {}

// An empty collection still gives one chunk: zero rows are encoded as an empty vector, and last is
// set because position 0 is already the end. A failure leaves both the position and done_ as they
// were, so the caller has to stop at the first error.
std::expected<std::optional<v1::QueryResultChunk>, grpc::Status> QueryChunker::next() {
  if (done_) return std::nullopt;
  v1::QueryResultChunk chunk;
  chunk.set_shape(wire_shape(answer_.shape));
  // A tuple's value may itself be a vector, but its items are parts of one result and must not be
  // spread over chunks as if they were rows.
  const bool whole = answer_.shape == client::FindShape::Tuple || answer_.shape == client::FindShape::Scalar;
  const auto kind = answer_.value.kind();
  const bool rows = kind == edn::Edn::Kind::Vector || kind == edn::Edn::Kind::List || kind == edn::Edn::Kind::Set;
  if (whole || !rows) {
    const core::ByteVec bytes = protocol::encode_edn(answer_.value);
    // An answer that cannot be split is held only to the hard limit; the configured byte limit
    // plays no part here.
    if (bytes.size() > kMaxPayloadBytes) return std::unexpected(too_large("query result", bytes.size()));
    chunk.set_rows(std::string(bytes_view(bytes)));
    chunk.set_last(true);
    done_ = true;
    return chunk;
  }
  const edn::EdnVec& all = answer_.value.items();
  const std::size_t budget = payload_budget(limits_);
  // Try a run of rows; halve it while the chunk comes out too large. The
  // next chunk starts from the run that fitted, so a steady stream of large
  // rows settles on one encoding per chunk.
  for (;;) {
    // With a run of 1000 and 2500 small rows, the chunks carry 1000, 1000 and 500 rows.
    const std::size_t n = std::min(run_, all.size() - pos_);
    // Rows travel as a vector even when the answer's value is a list or a set.
    const edn::Edn slice = edn::Edn::vector(edn::EdnVec(all.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                        all.begin() + static_cast<std::ptrdiff_t>(pos_ + n)));
    core::ByteVec bytes = protocol::encode_edn(slice);
    // A single row cannot be halved, so it may go over the budget and is refused only past
    // kMaxPayloadBytes.
    if (bytes.size() > budget && n > 1) {
      run_ = n / 2;
      continue;
    }
    if (bytes.size() > kMaxPayloadBytes) return std::unexpected(too_large("query result row", bytes.size()));
    // The position moves only once the chunk is known to fit, so a retry with a smaller run starts
    // at the same row.
    pos_ += n;
    chunk.set_rows(std::string(bytes_view(bytes)));
    done_ = pos_ == all.size();
    chunk.set_last(done_);
    return chunk;
  }
}

// ---- datom chunks ----

DatomChunker::DatomChunker(db::Db value, core::IndexOrder index, std::optional<core::EntityId> e,
                           std::optional<core::EntityId> a, std::optional<core::Value> v, std::uint64_t limit,
                           std::shared_ptr<const db::Hydrator> hydrator, ChunkLimits limits)
    : value_(std::move(value)),
      v_(std::move(v)),
      range_(value_.datoms(index, e, a, v_ ? &*v_ : nullptr)),
      it_(range_.begin()),
      left_(limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit),
      hydrator_(std::move(hydrator)),
      limits_(limits) {}

// Yields the next datom the client may see, or nothing once the range or the limit is used up.
// Only datoms handed out count against the limit: with a limit of 2 and a hidden datom first,
// three are read and two returned.
std::expected<std::optional<core::Datom>, grpc::Status> DatomChunker::pull_one() {
  const core::Schema& schema = value_.schema();
  while (left_ > 0 && it_ != range_.end()) {
    const core::Datom& d = (*it_).datom();
    ++it_;
    // Without protection timelines nothing can need opening, so the datom goes out as stored and
    // hydrator_ is not touched.
    if (schema.protection_timelines.empty()) {
      --left_;
      return d;
    }
    auto opened = hydrator_->hydrate(schema, value_.interner(), d.e(), d.a(), d.v());
    if (!opened) {
      // Going through status_of gives this failure the same status as a query that fails with the
      // same error.
      return std::unexpected(status_of(client::ClientError::query(query::QueryError::type(opened.error().message()))));
    }
    switch (opened->kind()) {
      case db::Hydrated::Kind::Hidden:
        continue;
      case db::Hydrated::Kind::MissingKey:
        return std::unexpected(status_of(client::ClientError::query(query::QueryError::protected_(opened->class_id()))));
      case db::Hydrated::Kind::Show:
        --left_;
        // The datom is rebuilt around the opened value; entity, attribute, transaction and added
        // flag stay as stored.
        return core::Datom(d.e(), d.a(), opened->value(), d.tx(), d.added());
    }
  }
  return std::nullopt;
}

// carry_ holds datoms already pulled from the range but not yet sent, in order, and each chunk is
// a prefix of it. An empty range gives one chunk without datoms, marked last.
std::expected<std::optional<v1::DatomChunk>, grpc::Status> DatomChunker::next() {
  if (done_) return std::nullopt;
  const std::size_t budget = payload_budget(limits_);
  // At least one row is allowed even when the limit is 0, since otherwise no chunk would make
  // progress.
  const std::size_t rows = std::max<std::size_t>(1, limits_.rows);
  // Fill the run from the carry-over, then from the range, up to the row
  // count or the estimated budget; one more is taken to learn whether this
  // chunk is the last.
  std::size_t estimate = 0;
  // Counts the datoms at the front of carry_ that go into this chunk. The estimate is tested
  // before a datom is added, so the last one may overshoot: with a budget of 100 and datoms
  // estimated at 60, two are taken.
  std::size_t n = 0;
  while (n < carry_.size() && n < rows && estimate < budget) estimate += datom_estimate(carry_[n++]);
  bool more = n < carry_.size();
  while (!more) {
    auto d = pull_one();
    // Fails the whole chunk, including the datoms gathered before the error.
    if (!d) return std::unexpected(std::move(d.error()));
    if (!*d) break;
    carry_.push_back(std::move(**d));
    if (n < rows && estimate < budget) {
      estimate += datom_estimate(carry_.back());
      ++n;
    } else {
      // The extra datom stays in carry_ for the next call. With 2 rows per chunk and 3 datoms, the
      // first call pulls 3 and sends 2, and the second sends the third as last.
      more = true;
    }
  }
  for (;;) {
    auto bytes = protocol::encode_datoms(std::span(carry_.data(), n), value_.interner());
    if (!bytes) return std::unexpected(grpc::Status(StatusCode::INTERNAL, bytes.error().message()));
    if (bytes->size() > budget && n > 1) {
      // The datoms cut off stay in carry_: a run of 5 sends 2 and keeps 3, so this chunk cannot be
      // the last.
      n /= 2;
      more = true;
      continue;
    }
    if (bytes->size() > kMaxPayloadBytes) return std::unexpected(too_large("datom", bytes->size()));
    // Datoms are dropped only after they were encoded within the limit.
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
    v1::DatomChunk chunk;
    chunk.set_datoms(std::string(bytes_view(*bytes)));
    done_ = !more && carry_.empty();
    chunk.set_last(done_);
    return chunk;
  }
}

}  // namespace zetrel::peer_server
