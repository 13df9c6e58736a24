/*
 * Turns lower-case hex into bytes, two digits at a time, and bytes back into the same form.
 */
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zetrel::crypt::testing {

// Test vectors are written in hex; these convert both ways.
inline core::ByteVec from_hex(std::string_view hex) {
  // Expects 0-9 and a-f: 'c' gives 12. Upper-case digits are not converted correctly.
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  core::ByteVec out;
  // An unpaired last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(core::ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zetrel::crypt::testing
