#pragma once

#include <cstdint>
#include <string>

namespace zetrel::core {

// Failure to read the order-preserving value encoding or an index key.
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    Truncated,         // "truncated sortable value"
    UnknownTag,        // "unknown value tag 0x.."
    InvalidEscape,     // "invalid escaped bytes"
    InvalidUtf8,       // "invalid UTF-8 string"
    TrailingBytes,     // "trailing bytes after sortable value"
    UnknownValueType,  // "unknown value type tag 0x.."
    AttributeOutOfRange,  // "attribute id out of range"
  };

  explicit DecodeError(Kind kind, std::uint8_t byte = 0) noexcept : kind_(kind), byte_(byte) {}

  Kind kind() const noexcept { return kind_; }
  std::uint8_t byte() const noexcept { return byte_; }
  std::string message() const;
  bool operator==(const DecodeError&) const = default;

 private:
  Kind kind_;
  std::uint8_t byte_;  // the offending tag for UnknownTag / UnknownValueType
};

}  // namespace zetrel::core
