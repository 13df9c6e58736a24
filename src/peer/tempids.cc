/*
 * Checks the payload from the outside in, decoding first, then the map, then each entry, and
 * returns the first error met, so a caller never sees a partly filled map.
 */
#include "peer/tempids.h"

#include "edn/edn.h"
#include "protocol/payload_codec.h"

namespace zetrel::peer {

std::expected<TempidMap, PeerError> decode_tempids(core::ByteSpan bytes) {
  using Kind = edn::Edn::Kind;
  auto decoded = protocol::decode_edn(bytes);
  if (!decoded) return std::unexpected(PeerError::codec(decoded.error()));
  if (decoded->kind() != Kind::Map) return std::unexpected(PeerError::protocol("tempids must be a map"));
  TempidMap out;
  for (const auto& [key, value] : decoded->pairs()) {
    if (key.kind() != Kind::Str || value.kind() != Kind::Long)
      return std::unexpected(PeerError::protocol("bad tempid entry"));
    // Tested before the cast, which would turn -1 into 18446744073709551615.
    if (value.as_long() < 0) return std::unexpected(PeerError::protocol("bad entity id"));
    out.insert_or_assign(key.as_str(), core::EntityId(static_cast<std::uint64_t>(value.as_long())));
  }
  return out;
}

}  // namespace zetrel::peer
