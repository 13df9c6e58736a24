/*
 * Converts query constants from EDN to stored values and stored values back to EDN. Inbound, plain
 * scalars map directly and tagged forms go through a tag check that yields nothing on a bad
 * payload. Outbound, kinds without an EDN literal are wrapped in a reserved tag. The two
 * directions are not mirror images: bytes, unresolved keywords and sealed values come out tagged,
 * but their tags are refused on the way in.
 */
#include "query/boundary.h"

#include <limits>
#include <string>

#include "core/hex.h"

namespace zetrel::query::boundary {

namespace {

using core::Value;
using edn::Edn;

using core::hex_digit;
using core::kHexDigits;

// 1 to 32 hexadecimal digits after an optional "+"; both letter cases.
std::optional<core::Uuid> parse_uuid_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The length check comes after the sign is removed, so "+" alone is refused and "+" with 32
  // digits is accepted.
  if (text.empty() || text.size() > 32) return std::nullopt;
  core::Uuid u;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // The top four bits of lo must move into hi before lo shifts, or they are lost. With "1" and
    // sixteen zeros, the last digit carries the 1 across, giving hi = 1 and lo = 0.
    u.hi = (u.hi << 4) | (u.lo >> 60);
    u.lo = (u.lo << 4) | static_cast<std::uint64_t>(d);
  }
  return u;
}

void append_hex_u64(std::uint64_t v, std::string& out) {
  // Starting at the top four bits keeps leading zeros, so each call appends exactly 16 digits: 255
  // becomes fourteen zeros and "ff".
  for (int shift = 60; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

std::optional<Value> tagged_to_value(std::string_view tag, const Edn& payload) {
  if (tag == kTagUuid) {
    if (payload.kind() != Edn::Kind::Str) return std::nullopt;
    auto u = parse_uuid_hex(payload.as_str());
    if (!u) return std::nullopt;
    return Value::uuid(*u);
  }
  if (payload.kind() != Edn::Kind::Long) return std::nullopt;
  const std::int64_t n = payload.as_long();
  if (tag == kTagInst) return Value::instant(n);
  // Instants have already returned above because they may be negative; entity and transaction
  // numbers may not.
  if (n < 0) return std::nullopt;
  const auto id = static_cast<std::uint64_t>(n);
  if (tag == kTagEid) return Value::ref(core::EntityId(id));
  if (tag == kTagTx) return Value::ref(core::EntityId::tx(id & core::EntityId::kLowMask));
  return std::nullopt;
}

Edn keyword_to_edn(const core::KeywordInterner* keywords, std::uint64_t id) {
  if (keywords) {
    if (auto k = keywords->resolve(id)) return Edn::keyword(std::move(*k));
  }
  // A number above the largest long becomes -1 instead of being clamped, so kUnknownKeyword also
  // comes out as -1.
  const std::int64_t n = id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? static_cast<std::int64_t>(id)
                             : -1;
  return Edn::tagged(std::string(kTagKw), Edn::long_(n));
}

// Describes a sealed value by its class and type alone, leaving its content out. The class is
// shown by its ident, or by its number when idents is null or has no name for it.
Edn sealed_to_edn(const core::Idents* idents, const core::Sealed& sealed) {
  Edn klass;
  if (const core::Keyword* ident = idents ? idents->ident(sealed.class_) : nullptr) {
    klass = Edn::keyword(*ident);
  } else {
    klass = Edn::long_(clamp_to_long(sealed.class_.value()));
  }
  Edn type = Edn::keyword(core::Keyword("db.type", core::value_type_name(sealed.vtype)));
  edn::EdnMap pairs;
  pairs.emplace_back(Edn::keyword("class"), std::move(klass));
  pairs.emplace_back(Edn::keyword("type"), std::move(type));
  return Edn::tagged(std::string(kTagRedacted), Edn::map_sorted(std::move(pairs)));
}

}  // namespace

std::optional<Value> edn_to_value(const core::KeywordInterner* keywords, const Edn& edn) {
  switch (edn.kind()) {
    case Edn::Kind::Bool:
      return Value::boolean(edn.as_bool());
    case Edn::Kind::Long:
      return Value::long_(edn.as_long());
    case Edn::Kind::Double:
      return Value::double_(edn.as_double());
    case Edn::Kind::Str:
      return Value::str(edn.as_str());
    case Edn::Kind::Keyword: {
      // A null table is treated like a table without the keyword, so the conversion still
      // succeeds.
      const auto id = keywords ? keywords->get(edn.as_keyword()) : std::nullopt;
      return Value::keyword(id.value_or(kUnknownKeyword));
    }
    case Edn::Kind::Tagged:
      return tagged_to_value(edn.tag(), edn.tagged_value());
    default:
      return std::nullopt;
  }
}

Edn value_to_edn_boxed(const core::KeywordInterner* keywords, const core::Idents* idents, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return Edn::boolean(value.as_bool());
    case Value::Kind::Long:
      return Edn::long_(value.as_long());
    case Value::Kind::Double:
      return Edn::double_(value.as_double());
    case Value::Kind::Instant:
      return Edn::tagged(std::string(kTagInst), Edn::long_(value.as_instant()));
    case Value::Kind::Uuid: {
      std::string hex;
      hex.reserve(32);
      append_hex_u64(value.as_uuid().hi, hex);
      append_hex_u64(value.as_uuid().lo, hex);
      return Edn::tagged(std::string(kTagUuid), Edn::str(std::move(hex)));
    }
    case Value::Kind::Keyword:
      return keyword_to_edn(keywords, value.as_keyword());
    case Value::Kind::Str:
      return Edn::str(std::string(value.as_str()));
    case Value::Kind::Bytes: {
      return Edn::tagged(std::string(kTagBytes), Edn::str(core::hex_encode(value.as_bytes())));
    }
    case Value::Kind::Ref:
      return Edn::long_(clamp_to_long(value.as_ref().value()));
    case Value::Kind::Sealed:
      return sealed_to_edn(idents, value.as_sealed());
  }
  return Edn::nil();
}

}  // namespace zetrel::query::boundary
