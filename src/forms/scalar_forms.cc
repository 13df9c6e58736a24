/*
 * Turns EDN forms in value position into database values by a switch on the form's kind, with
 * tagged literals handed to a second reader that compares the tag with the kTag constants. Failure
 * at any depth travels up as an empty optional without a reason, so callers make their own error.
 * Reading ignores the attribute's type; a caller that knows it passes the result through coerce
 * afterwards.
 */
#include "forms/scalar_forms.h"

#include <cstdint>

#include "forms/sealed_form.h"

namespace zetrel::forms {

namespace {

using Kind = edn::Edn::Kind;

// A 128-bit number from hex digits; digits beyond 32 must be leading zeros.
std::optional<core::Uuid> parse_uuid_hex(std::string_view text) {
  // Without this check an empty string would read as the number zero.
  if (text.empty()) return std::nullopt;
  core::Uuid out;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (out.hi >> 60 != 0) return std::nullopt;  // a fifth nibble past 128 bits
    // The top nibble of lo must move into hi before the next line shifts it out.
    out.hi = out.hi << 4 | out.lo >> 60;
    out.lo = out.lo << 4 | static_cast<std::uint64_t>(digit);
  }
  return out;
}

std::optional<core::Value> tagged_value(const std::string& tag, const edn::Edn& payload) {
  if (tag == kTagEid) {
    // The sign is checked before the cast, which would turn -1 into entity 2^64 - 1.
    if (payload.kind() != Kind::Long || payload.as_long() < 0) return std::nullopt;
    return core::Value::ref(core::EntityId(static_cast<std::uint64_t>(payload.as_long())));
  }
  if (tag == kTagInst) {
    if (payload.kind() != Kind::Long) return std::nullopt;
    return core::Value::instant(payload.as_long());
  }
  if (tag == kTagUuid) {
    if (payload.kind() != Kind::Str) return std::nullopt;
    const auto uuid = parse_uuid_hex(payload.as_str());
    if (!uuid) return std::nullopt;
    return core::Value::uuid(*uuid);
  }
  if (tag == kTagBytes) {
    if (payload.kind() != Kind::Str) return std::nullopt;
    const auto bytes = decode_hex(payload.as_str());
    if (!bytes) return std::nullopt;
    return core::Value::bytes(core::ByteSpan(*bytes));
  }
  if (tag == kTagSealed) {
    // The outer tag is already off, so a second #zetrel/sealed wrapper is refused here, though
    // sealed_value itself would unwrap it.
    if (payload.kind() != Kind::Map) return std::nullopt;
    auto sealed = sealed_value(payload);
    if (!sealed) return std::nullopt;
    return core::Value::sealed(std::move(*sealed));
  }
  return std::nullopt;
}

}  // namespace

std::optional<core::Value> scalar_value(const edn::Edn& edn, core::KeywordInterner& interner) {
  switch (edn.kind()) {
    case Kind::Bool: return core::Value::boolean(edn.as_bool());
    case Kind::Long: return core::Value::long_(edn.as_long());
    case Kind::Double: return core::Value::double_(edn.as_double());
    case Kind::Str: return core::Value::str(edn.as_str());
    // The interner may grow here, and nothing takes the new id back if the caller later rejects
    // the form.
    case Kind::Keyword: return core::Value::keyword(interner.intern(edn.as_keyword()));
    case Kind::Tagged: return tagged_value(edn.tag(), edn.tagged_value());
    case Kind::Nil:
    case Kind::Symbol:
    case Kind::List:
    case Kind::Vector:
    case Kind::Map:
    case Kind::Set: return std::nullopt;
  }
  return std::nullopt;
}

core::Value coerce(const core::Value& value, core::ValueType type) {
  if (value.kind() != core::Value::Kind::Long) return value;
  const std::int64_t n = value.as_long();
  switch (type) {
    // Longs beyond 2^53 in size may be rounded: 9007199254740993 becomes 9007199254740992.
    case core::ValueType::Double: return core::Value::double_(static_cast<double>(n));
    case core::ValueType::Instant: return core::Value::instant(n);
    case core::ValueType::Ref:
      return n < 0 ? value : core::Value::ref(core::EntityId(static_cast<std::uint64_t>(n)));
    default: return value;
  }
}

}  // namespace zetrel::forms
