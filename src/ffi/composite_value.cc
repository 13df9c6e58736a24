/*
 * Converts a boundary value to and from payload-codec bytes; of a codec failure, only the message
 * text survives, under the Decode kind.
 */
#include "ffi/composite_value.h"

#include "protocol/payload_codec.h"

namespace zetrel::ffi {

std::expected<CompositeValue, FfiError> CompositeValue::from_bytes(core::ByteSpan bytes) {
  auto decoded = protocol::decode_edn(bytes);
  if (!decoded) return std::unexpected(FfiError(FfiErrorKind::Decode, decoded.error().message()));
  return CompositeValue(std::move(*decoded));
}

core::ByteVec CompositeValue::to_bytes() const { return protocol::encode_edn(value_); }

}  // namespace zetrel::ffi
