/*
 * Renders a codec error as text and compares two of them. The kind selects the wording, and the
 * number or label is added just for the kinds that carry one.
 */
#include "protocol/codec_error.h"

#include <charconv>
#include <cstring>

namespace zetrel::protocol {

namespace {

// Lowercase digits without padding: 167 gives "a7". A 64-bit value needs at most 16 digits, and
// to_chars writes no terminator, so the returned end sets the length.
std::string hex(std::uint64_t n) {
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

std::string CodecError::message() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated wire payload";
    case Kind::UnknownTag:
      return "unknown wire tag 0x" + hex(number_);
    case Kind::InvalidIntern:
      return "invalid intern reference " + std::to_string(number_);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::KeywordNotInterned:
      return "keyword id " + std::to_string(number_) + " is not interned";
    case Kind::LengthOutOfRange:
      return "wire length out of range";
    case Kind::TrailingBytes:
      return "trailing bytes after wire payload";
    case Kind::InvalidField:
      return std::string("invalid wire field: ") + label_;
    case Kind::SchemaTooNew:
      return "schema format " + std::to_string(number_) +
             " is newer than this build understands; upgrade Zetrel to read this database";
  }
  return "unknown codec error";
}

// Labels are compared by content because equal string literals need not share an address.
bool CodecError::operator==(const CodecError& o) const noexcept {
  return kind_ == o.kind_ && number_ == o.number_ && std::strcmp(label_, o.label_) == 0;
}

}  // namespace zetrel::protocol
