/*
 * Converts sealed values to and from their EDN map. Reading makes sure that all four keys are
 * there before it looks into them, then checks kinds and ranges before narrowing, and gives
 * nothing at the first failure. Writing uses the same key names and tag, so a change to one
 * direction must be matched in the other.
 */
#include "forms/sealed_form.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/hex.h"
#include "core/schema.h"

namespace zetrel::forms {

namespace {

// The keys carry no namespace, so :class is found but :db/class counts as another key.
edn::Edn bare_keyword(std::string_view name) { return edn::Edn::keyword(core::Keyword(std::nullopt, name)); }

// :body as a hex Str, or as a #bytes literal holding one.
std::optional<core::ByteVec> body_bytes(const edn::Edn& body) {
  if (body.kind() == edn::Edn::Kind::Str) return decode_hex(body.as_str());
  if (body.kind() == edn::Edn::Kind::Tagged && body.tag() == kTagBytes &&
      body.tagged_value().kind() == edn::Edn::Kind::Str)
    return decode_hex(body.tagged_value().as_str());
  return std::nullopt;
}

}  // namespace

std::optional<core::ByteVec> decode_hex(std::string_view text) { return core::hex_decode(text); }

std::optional<core::Sealed> sealed_value(const edn::Edn& edn) {
  // The recursion strips one wrapper a call, so nested #zetrel/sealed literals are read down to
  // the map.
  if (edn.kind() == edn::Edn::Kind::Tagged && edn.tag() == kTagSealed) return sealed_value(edn.tagged_value());
  if (edn.kind() != edn::Edn::Kind::Map) return std::nullopt;

  const edn::Edn* cls = edn.get(bare_keyword("class"));
  const edn::Edn* epoch = edn.get(bare_keyword("epoch"));
  const edn::Edn* vtype = edn.get(bare_keyword("vtype"));
  const edn::Edn* body = edn.get(bare_keyword("body"));
  if (!cls || !epoch || !vtype || !body) return std::nullopt;

  if (cls->kind() != edn::Edn::Kind::Long || cls->as_long() < 0) return std::nullopt;
  // The upper bound keeps the cast to 32 bits below from wrapping: 4294967296 would become epoch
  // 0.
  if (epoch->kind() != edn::Edn::Kind::Long || epoch->as_long() < 0 ||
      epoch->as_long() > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return std::nullopt;
  if (vtype->kind() != edn::Edn::Kind::Keyword) return std::nullopt;
  const auto type = core::value_type_named(vtype->as_keyword().name());
  if (!type) return std::nullopt;
  auto bytes = body_bytes(*body);
  if (!bytes) return std::nullopt;

  return core::Sealed{core::EntityId(static_cast<std::uint64_t>(cls->as_long())),
                      static_cast<std::uint32_t>(epoch->as_long()), *type,
                      core::SharedBytes(core::ByteSpan(*bytes))};
}

edn::Edn sealed_to_edn(const core::Sealed& sealed) {
  constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Capped because a class of 2^63 would turn negative in the cast to a Long, and sealed_value
  // refuses negative classes.
  const std::uint64_t cls = std::min(sealed.class_.value(), kMaxLong);
  edn::EdnMap pairs;
  pairs.reserve(4);
  // Already in ascending key order: :body < :class < :epoch < :vtype.
  pairs.emplace_back(bare_keyword("body"), edn::Edn::str(core::hex_encode(sealed.body.span())));
  pairs.emplace_back(bare_keyword("class"), edn::Edn::long_(static_cast<std::int64_t>(cls)));
  pairs.emplace_back(bare_keyword("epoch"), edn::Edn::long_(sealed.epoch));
  pairs.emplace_back(bare_keyword("vtype"),
                     edn::Edn::keyword(core::Keyword("db.type", core::value_type_name(sealed.vtype))));
  return edn::Edn::tagged(std::string(kTagSealed), edn::Edn::map(std::move(pairs)));
}

}  // namespace zetrel::forms
