#pragma once

// Hexadecimal text for bytes: two lower-case digits per byte, most significant
// nibble first, no separators. Reading accepts either letter case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zetrel::core {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(ByteSpan bytes, std::string& out);
std::string hex_encode(ByteSpan bytes);

// Writes the byte of each digit pair of `text` to `out`, which has room for
// text.size() / 2 bytes. False when the length is odd or a pair is not two
// hexadecimal digits (`out` is then partly written).
bool hex_decode_into(std::string_view text, std::uint8_t* out) noexcept;
// The bytes, or nothing for an odd length or a non-hexadecimal pair.
std::optional<ByteVec> hex_decode(std::string_view text);

}  // namespace zetrel::core
