// Schema, naming and metadata decoding of arbitrary input. A decoded schema
// written back in the newest layout must decode to the same schema; the
// naming and metadata decoders must simply never misbehave.

#include <cstdint>
#include <cstdlib>

#include "protocol/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zetrel;
  const core::ByteSpan input(data, size);
  if (auto schema = protocol::decode_schema(input)) {
    auto back = protocol::decode_schema(
        protocol::encode_schema(schema->schema, schema->idents, protocol::SchemaLayout::V2));
    if (!back || !(back->schema == schema->schema)) std::abort();
    for (const auto& [keyword, id] : schema->idents.by_keyword) {
      if (back->idents.entid(keyword) != id) std::abort();
    }
  }
  if (auto naming = protocol::decode_naming(input)) {
    auto back = protocol::decode_naming(protocol::encode_naming(*naming));
    if (!back || back->next() != naming->next()) std::abort();
  }
  (void)protocol::decode_metadata(input);
  return 0;
}
