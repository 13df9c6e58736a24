#pragma once

// The order-preserving binary encoding of values, entity ids and datom keys.
//
// Comparing two encodings as unsigned byte strings gives the same order as
// comparing the values (the Value ordering), and every encoding is
// self-delimiting, so keys concatenate components and still sort component by
// component. All integers are big-endian.
//
//   value   := tag payload
//   tag     payload                                         bytes after tag
//   0x10    Bool: 0x00 false, 0x01 true                     1
//   0x20    Long: v XOR 0x8000000000000000                  8
//   0x30    Double: bits b -> (NOT b) if sign set, else     8
//           (b OR 0x8000000000000000)
//   0x40    Instant: millis XOR 0x8000000000000000          8
//   0x50    Uuid: 128-bit value                             16
//   0x60    Keyword: keyword id                             8
//   0x70    Str: escaped UTF-8                              variable
//   0x80    Bytes: escaped                                  variable
//   0x90    Ref: entity id                                  8
//   0xA0    Sealed: class(8) epoch(4) vtype(1) escaped body 13 + variable
//
//   escaped := every byte but 0x00 as itself, 0x00 as 00 FF; ends with 00 00.
//              The terminator sorts below any continuation, so a proper prefix
//              sorts before its extensions.
//
//   index keys (history keys add suffix := tx * 2 + added, 8 bytes):
//     eavt  e(8) a(8) value        aevt  a(8) e(8) value
//     avet  a(8) value e(8)        vaet  value a(8) e(8)
//
// The tag bytes are stored in snapshots and sealed values: DO NOT CHANGE.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/datom.h"
#include "core/decode_error.h"
#include "core/entity_id.h"
#include "core/value.h"

namespace zetrel::core {

namespace value_tag {
inline constexpr std::uint8_t kBool = 0x10;
inline constexpr std::uint8_t kLong = 0x20;
inline constexpr std::uint8_t kDouble = 0x30;
inline constexpr std::uint8_t kInstant = 0x40;
inline constexpr std::uint8_t kUuid = 0x50;
inline constexpr std::uint8_t kKeyword = 0x60;
inline constexpr std::uint8_t kStr = 0x70;
inline constexpr std::uint8_t kBytes = 0x80;
inline constexpr std::uint8_t kRef = 0x90;
inline constexpr std::uint8_t kSealed = 0xA0;
}  // namespace value_tag

struct DecodedValue {
  Value value;
  std::size_t consumed;  // bytes read, terminator included
};

struct DecodedEscaped {
  ByteVec bytes;
  std::size_t consumed;  // bytes read, terminator included
};

// The exact length of the encoding of `value` (escapes included).
std::size_t encoded_size(const Value& value) noexcept;

void encode_into(EntityId id, ByteVec& out);
void encode_into(const Value& value, ByteVec& out);
ByteVec encode_value(const Value& value);

// Reads one value; bytes after it are left alone (callers that need an exact
// fit check `consumed`).
std::expected<DecodedValue, DecodeError> decode_value(ByteSpan bytes);

void encode_escaped(ByteSpan bytes, ByteVec& out);
std::expected<DecodedEscaped, DecodeError> decode_escaped(ByteSpan bytes);

// Appends the current-state key of `datom` in `order` (no suffix).
void encode_current_key(const Datom& datom, IndexOrder order, ByteVec& out);

}  // namespace zetrel::core
