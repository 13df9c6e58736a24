/*
 * Converts between client types and the protobuf messages of the server calls, without I/O or
 * shared mutable state. Going out, a view and an index become request values; coming back, stream
 * chunks are decoded and joined into a query result or datom rows, and a failed call's status
 * becomes a client error. The chunk functions expect the whole stream in arrival order, since the
 * first chunk decides a query's shape and datom batches share one keyword table.
 */
#include "client/remote_wire.h"

#include "protocol/payload_codec.h"
#include "query/boundary.h"

namespace zetrel::client::remote {

namespace {

core::ByteSpan bytes_of(const std::string& field) {
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

// The texts with which gRPC itself refuses a message over the size limit,
// on either side of the call.
constexpr std::string_view kSizeLimitTexts[] = {
    "Received message larger than max",
    "Sent message larger than max",
};

// Both the code and the text have to match. The texts are compared as prefixes, so whatever gRPC
// puts after them, such as the sizes, does not matter.
bool is_size_limit(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  for (std::string_view text : kSizeLimitTexts) {
    if (status.error_message().starts_with(text)) return true;
  }
  return false;
}

// The elements of a vector this function's caller owns and discards next, so
// that they can be moved out rather than deep-copied.
edn::EdnVec& take_items(edn::Edn& owned) { return const_cast<edn::EdnVec&>(owned.items()); }

}  // namespace

// The member that is set also tells which kind of view is meant, so at most one is written: AsOf
// with t = 42 sets as_of_t alone.
v1::DbViewSpec view_spec(const View& view, const std::string& db_name) {
  v1::DbViewSpec spec;
  spec.set_db_name(db_name);
  switch (view.kind) {
    case View::Kind::Current:
      break;
    case View::Kind::AsOf:
      spec.set_as_of_t(view.t);
      break;
    case View::Kind::Since:
      spec.set_since_t(view.t);
      break;
    case View::Kind::History:
      spec.set_history(true);
      break;
    case View::Kind::AsOfInstant:
      spec.set_as_of_instant(view.ms);
      break;
    case View::Kind::SinceInstant:
      spec.set_since_instant(view.ms);
      break;
  }
  return spec;
}

std::string_view index_text(core::IndexOrder index) noexcept {
  switch (index) {
    case core::IndexOrder::Eavt: return "eavt";
    case core::IndexOrder::Aevt: return "aevt";
    case core::IndexOrder::Avet: return "avet";
    case core::IndexOrder::Vaet: return "vaet";
  }
  // Reached only with a number outside the enumerators, which a cast can produce.
  return "eavt";
}

FindShape find_shape(std::span<const v1::QueryResultChunk> chunks) noexcept {
  if (chunks.empty()) return FindShape::Relation;
  switch (chunks.front().shape()) {
    case v1::RESULT_SHAPE_COLLECTION: return FindShape::Collection;
    case v1::RESULT_SHAPE_TUPLE: return FindShape::Tuple;
    case v1::RESULT_SHAPE_SCALAR: return FindShape::Scalar;
    default: return FindShape::Relation;
  }
}

std::expected<edn::Edn, std::string> assemble_query_result(std::span<const v1::QueryResultChunk> chunks) {
  if (chunks.empty()) return edn::Edn::vector({});
  const FindShape shape = find_shape(chunks);
  // Such a result is one value, so a vector in it is data and is kept whole, without the vector
  // check and the joining that rows get.
  if (shape == FindShape::Tuple || shape == FindShape::Scalar) {
    auto whole = protocol::decode_edn(bytes_of(chunks.front().rows()));
    if (!whole) return std::unexpected(whole.error().message());
    return std::move(*whole);
  }
  edn::EdnVec rows;
  for (const auto& chunk : chunks) {
    auto decoded = protocol::decode_edn(bytes_of(chunk.rows()));
    if (!decoded) return std::unexpected(decoded.error().message());
    if (decoded->kind() != edn::Edn::Kind::Vector) {
      return std::unexpected("bad result chunk " + decoded->to_string());
    }
    // A lone chunk is the result as it stands.
    if (chunks.size() == 1) return std::move(*decoded);
    edn::EdnVec& items = take_items(*decoded);
    // With chunks [[1 2] [3 4]] and [[5 6]], rows ends as [[1 2] [3 4] [5 6]]: only the outer
    // vectors are dissolved. The items are left moved from, so decoded must not be read after
    // this.
    rows.insert(rows.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return edn::Edn::vector(std::move(rows));
}

edn::Edn remote_value_to_edn(const core::KeywordInterner& keywords, const core::Value& value) {
  if (value.kind() == core::Value::Kind::Keyword) {
    // Handled apart because the shared conversion below is given no interner with which to name a
    // keyword.
    auto keyword = keywords.resolve(value.as_keyword());
    return keyword ? edn::Edn::keyword(std::move(*keyword)) : edn::Edn::nil();
  }
  // Without idents, the engine's conversion names a sealed value's class by
  // number, which is what a remote reader gets; every other kind converts
  // alike.
  return query::boundary::value_to_edn(nullptr, nullptr, value);
}

ClientResult<std::vector<DatomRow>> datom_rows(std::span<const v1::DatomChunk> chunks) {
  // Declared outside the loop so that ids named in one batch still resolve in later ones; a table
  // per chunk would lose them.
  core::KeywordInterner keywords;
  std::vector<DatomRow> rows;
  for (const auto& chunk : chunks) {
    auto datoms = protocol::decode_datoms(bytes_of(chunk.datoms()), keywords);
    if (!datoms) return std::unexpected(ClientError::codec(datoms.error()));
    rows.reserve(rows.size() + datoms->size());
    for (const core::Datom& d : *datoms) {
      rows.push_back(DatomRow{d.e(), d.a(), remote_value_to_edn(keywords, d.v()), d.tx().value(), d.added()});
    }
  }
  return rows;
}

ClientError status_error(const grpc::Status& status) {
  if (is_size_limit(status)) return ClientError::protocol(status.error_message());
  return ClientError::status(status.error_code(), status.error_message());
}

}  // namespace zetrel::client::remote
