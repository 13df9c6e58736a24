#pragma once

// The payload codec: the binary format that carries EDN values, datom
// batches, naming tables, schemas and database metadata inside the bytes
// fields of wire messages. The full byte layout is drawn in payload_codec.cc,
// beside the reader and writer that implement it.
//
// The peer reads every payload kind and writes only EDN in production; the
// other encoders serve tests, benchmarks and the development servers.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/datom.h"
#include "core/idents.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "edn/edn.h"
#include "protocol/codec_error.h"

namespace zetrel::protocol {

using core::ByteSpan;
using core::ByteVec;

struct SchemaPayload {
  core::Schema schema;
  core::Idents idents;
};

struct MetadataPayload {
  core::Schema schema;
  core::Idents idents;
  core::KeywordInterner interner;
};

// Reading. Every function returns a CodecError for truncated, oversized or
// malformed input and never yields a partial result.
std::expected<edn::Edn, CodecError> decode_edn(ByteSpan bytes);
// Keyword values are interned into `interner` with its shared intern, which
// may grow even when the batch later fails.
std::expected<std::vector<core::Datom>, CodecError> decode_datoms(ByteSpan bytes,
                                                                  core::KeywordInterner& interner);
std::expected<core::KeywordInterner, CodecError> decode_naming(ByteSpan bytes);
std::expected<SchemaPayload, CodecError> decode_schema(ByteSpan bytes);
std::expected<MetadataPayload, CodecError> decode_metadata(ByteSpan bytes);

// Writing.
ByteVec encode_edn(const edn::Edn& value);
void encode_edn_into(const edn::Edn& value, ByteVec& out);  // appends a whole payload
// Keyword values are written as text resolved through `interner`; an id it
// cannot resolve fails with "keyword id N is not interned".
std::expected<ByteVec, CodecError> encode_datoms(std::span<const core::Datom> datoms,
                                                 const core::KeywordInterner& interner);
// The interner's shared keywords in id order.
ByteVec encode_naming(const core::KeywordInterner& interner);

enum class SchemaLayout : std::uint8_t {
  Plain,  // attribute count, attributes, idents
  V0,     // versioned marker, version 0
  V1,     // versioned marker, version 1
  V2,     // versioned marker, version 2, with the protection section
};
ByteVec encode_schema(const core::Schema& schema, const core::Idents& idents, SchemaLayout layout);
ByteVec encode_metadata(ByteSpan schema_payload, ByteSpan naming_payload);

}  // namespace zetrel::protocol
