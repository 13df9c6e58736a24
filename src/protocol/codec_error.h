#pragma once

#include <cstdint>
#include <string>

namespace zetrel::protocol {

// The failures of the payload reader (and of the writer's keyword lookup).
class CodecError {
 public:
  enum class Kind : std::uint8_t {
    Truncated,           // "truncated wire payload"
    UnknownTag,          // "unknown wire tag 0x7"
    InvalidIntern,       // "invalid intern reference 5"
    InvalidUtf8,         // "invalid UTF-8 string"
    KeywordNotInterned,  // "keyword id 9 is not interned"
    LengthOutOfRange,    // "wire length out of range"
    TrailingBytes,       // "trailing bytes after wire payload"
    InvalidField,        // "invalid wire field: value type"
    SchemaTooNew,        // "schema format 3 is newer than this build understands; ..."
  };

  static CodecError truncated() { return CodecError(Kind::Truncated); }
  static CodecError unknown_tag(std::uint8_t tag) { return CodecError(Kind::UnknownTag, tag); }
  static CodecError invalid_intern(std::uint64_t id) { return CodecError(Kind::InvalidIntern, id); }
  static CodecError invalid_utf8() { return CodecError(Kind::InvalidUtf8); }
  static CodecError keyword_not_interned(std::uint64_t id) {
    return CodecError(Kind::KeywordNotInterned, id);
  }
  static CodecError length_out_of_range() { return CodecError(Kind::LengthOutOfRange); }
  static CodecError trailing_bytes() { return CodecError(Kind::TrailingBytes); }
  // `label` is one of the fixed field labels ("value type", "unique", ...).
  static CodecError invalid_field(const char* label) { return CodecError(Kind::InvalidField, 0, label); }
  static CodecError schema_too_new(std::uint64_t version) { return CodecError(Kind::SchemaTooNew, version); }

  Kind kind() const noexcept { return kind_; }
  // The tag, intern id, keyword id or schema version the error carries.
  std::uint64_t number() const noexcept { return number_; }
  const char* label() const noexcept { return label_; }
  std::string message() const;

  bool operator==(const CodecError& o) const noexcept;

 private:
  explicit CodecError(Kind kind, std::uint64_t number = 0, const char* label = "") noexcept
      : kind_(kind), number_(number), label_(label) {}
  Kind kind_;
  std::uint64_t number_;
  const char* label_;  // static text
};

}  // namespace zetrel::protocol
