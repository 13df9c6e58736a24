/*
 * Converts a Value to the plaintext that gets sealed and reads it back against a declared type.
 * Encoding refuses a value that is already sealed, swaps a keyword's id for its text through the
 * interner, and passes the rest to encode_value. Decoding reverses this: the bytes are decoded
 * first, then checked against the declared type, and only then is keyword text interned. Failures
 * come back as a SealPlaintextError in the std::expected, whose kind decides which of its detail
 * fields mean anything.
 */
#include "core/seal_plaintext.h"

namespace zetrel::core {

// The factories fill in just the fields of their kind; the others keep their defaults, so check
// kind() before reading a detail.
SealPlaintextError SealPlaintextError::unresolvable_keyword(std::uint64_t id) {
  SealPlaintextError e(Kind::UnresolvableKeyword);
  e.keyword_id_ = id;
  return e;
}

SealPlaintextError SealPlaintextError::malformed(DecodeError error) {
  SealPlaintextError e(Kind::Malformed);
  e.decode_error_ = error;
  return e;
}

SealPlaintextError SealPlaintextError::type_mismatch(ValueType found, ValueType declared) {
  SealPlaintextError e(Kind::TypeMismatch);
  e.found_ = found;
  e.declared_ = declared;
  return e;
}

std::string SealPlaintextError::message() const {
  // The switch has no default, so a compiler can warn when a new Kind lacks a message.
  switch (kind_) {
    case Kind::Nested:
      return "sealed values cannot nest";
    case Kind::UnresolvableKeyword:
      return "unresolvable keyword id " + std::to_string(keyword_id_);
    case Kind::Malformed:
      return "malformed seal plaintext: " + decode_error_.message();
    case Kind::TypeMismatch:
      return "seal plaintext holds a " + std::string(value_type_label(found_)) +
             " where the header declares " + std::string(value_type_label(declared_));
  }
  return {};
}

std::expected<ByteVec, SealPlaintextError> encode_seal_plaintext(const Value& value,
                                                                 const KeywordInterner& interner) {
  switch (value.kind()) {
    case Value::Kind::Sealed:
      return std::unexpected(SealPlaintextError::nested());
    case Value::Kind::Keyword: {
      // Keyword ids mean nothing outside their database: the text travels,
      // encoded exactly as a Str holding it.
      const auto keyword = interner.resolve(value.as_keyword());
      if (!keyword) return std::unexpected(SealPlaintextError::unresolvable_keyword(value.as_keyword()));
      const std::string& text = keyword->text();
      ByteVec out;
      // Only a size hint: a 7-byte text reserves 10 bytes, and the vector still grows if escaping
      // needs more.
      out.reserve(1 + text.size() + 2);
      out.push_back(value_tag::kStr);
      encode_escaped(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
      return out;
    }
    default:
      return encode_value(value);
  }
}

std::expected<Value, SealPlaintextError> decode_seal_plaintext(ByteSpan bytes, ValueType declared,
                                                               const KeywordInterner& interner) {
  auto decoded = decode_value(bytes);  // padding after the value is ignored
  if (!decoded) return std::unexpected(SealPlaintextError::malformed(decoded.error()));
  Value& value = decoded->value;
  // Must come before the type checks: a sealed value reports the type it hides as its
  // value_type(), so one hiding a Long would pass as a declared Long.
  if (value.kind() == Value::Kind::Sealed) return std::unexpected(SealPlaintextError::nested());
  if (declared == ValueType::Keyword) {
    // A decoded Keyword is refused here as well, since its id would come from another database's
    // numbering.
    if (value.kind() != Value::Kind::Str) {
      return std::unexpected(SealPlaintextError::type_mismatch(value.value_type(), declared));
    }
    return Value::keyword(interner.intern_local(Keyword::parse(value.as_str())));
  }
  // Text and keywords share one encoding, so keyword text read with Str declared passes here as a
  // plain string.
  if (value.value_type() != declared) {
    return std::unexpected(SealPlaintextError::type_mismatch(value.value_type(), declared));
  }
  // `value` is a reference into `decoded`, so without the move the result would be copied.
  return std::move(value);
}

}  // namespace zetrel::core
