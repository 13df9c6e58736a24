/*
 * Converts bytes to hexadecimal text and back; the functions that return a new buffer wrap the
 * ones that write into the caller's.
 */
#include "core/hex.h"

namespace zetrel::core {

void append_hex(ByteSpan bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  // Taken after the resize, which may move the buffer. Text already in the string stays in front.
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0x0F];
  }
}

std::string hex_encode(ByteSpan bytes) {
  std::string out;
  append_hex(bytes, out);
  return out;
}

bool hex_decode_into(std::string_view text, std::uint8_t* out) noexcept {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<ByteVec> hex_decode(std::string_view text) {
  // Checked here as well as in hex_decode_into, so that an odd length allocates nothing.
  if (text.size() % 2 != 0) return std::nullopt;
  ByteVec out(text.size() / 2);
  if (!hex_decode_into(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace zetrel::core
