#pragma once

// The plaintext that is encrypted for one sealed value: the value encoding,
// except that a Keyword travels as its text (tag 0x70 and the escaped
// "ns/name"), because keyword ids are local to a database. Padding (zero
// bytes) may follow; decoding ignores everything after the first value.

#include <cstdint>
#include <expected>
#include <string>

#include "core/bytes.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "core/value_encoding.h"

namespace zetrel::core {

class SealPlaintextError {
 public:
  enum class Kind : std::uint8_t {
    Nested,                // "sealed values cannot nest"
    UnresolvableKeyword,   // "unresolvable keyword id N"
    Malformed,             // "malformed seal plaintext: <decode error>"
    TypeMismatch,          // "seal plaintext holds a X where the header declares Y"
  };

  static SealPlaintextError nested() { return SealPlaintextError(Kind::Nested); }
  static SealPlaintextError unresolvable_keyword(std::uint64_t id);
  static SealPlaintextError malformed(DecodeError error);
  static SealPlaintextError type_mismatch(ValueType found, ValueType declared);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t keyword_id() const noexcept { return keyword_id_; }
  const DecodeError& decode_error() const noexcept { return decode_error_; }
  ValueType found() const noexcept { return found_; }
  ValueType declared() const noexcept { return declared_; }
  std::string message() const;

 private:
  explicit SealPlaintextError(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  std::uint64_t keyword_id_ = 0;
  DecodeError decode_error_{DecodeError::Kind::Truncated};
  ValueType found_ = ValueType::Bool;
  ValueType declared_ = ValueType::Bool;
};

std::expected<ByteVec, SealPlaintextError> encode_seal_plaintext(const Value& value,
                                                                 const KeywordInterner& interner);

// Keyword plaintexts are interned with intern_local, so the result may carry a
// local keyword id when the database does not know the keyword.
std::expected<Value, SealPlaintextError> decode_seal_plaintext(ByteSpan bytes, ValueType declared,
                                                               const KeywordInterner& interner);

}  // namespace zetrel::core
