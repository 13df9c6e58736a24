/*
 * Builds the key for an index scan from the components a caller gives, read in that index's own
 * order. The index selects a row of kRoles, and each component is resolved by the role at its
 * position. Fewer components than the row holds fill only the leading parts, and the first failure
 * ends the work.
 */
#include "client/scan_key.h"

#include <array>

#include "client/resolve_eid.h"
#include "query/boundary.h"

namespace zetrel::client {

namespace {

enum class Role : std::uint8_t { Entity, Attribute, Value };

// The components of each index's keys, in key order (by IndexOrder number).
constexpr std::array<std::array<Role, 3>, 4> kRoles = {{
    {Role::Entity, Role::Attribute, Role::Value},  // eavt
    {Role::Attribute, Role::Entity, Role::Value},  // aevt
    {Role::Attribute, Role::Value, Role::Entity},  // avet
    {Role::Value, Role::Attribute, Role::Entity},  // vaet
}};

// Differs from resolve_eid only for a keyword, where the error says "unknown attribute" instead of
// "unknown ident".
ClientResult<core::EntityId> attribute_component(const db::Db& d, const edn::Edn& c) {
  if (c.kind() != edn::Edn::Kind::Keyword) return resolve_eid(d, c);
  if (auto id = d.idents().entid(c.as_keyword())) return *id;
  return std::unexpected(ClientError::invalid("unknown attribute " + c.to_string()));
}

}  // namespace

ClientResult<ScanKey> scan_key(const db::Db& d, core::IndexOrder index, std::span<const edn::Edn> components) {
  ScanKey key;
  const auto& roles = kRoles[static_cast<std::size_t>(index)];
  for (std::size_t i = 0; i < components.size(); ++i) {
    const edn::Edn& c = components[i];
    switch (roles[i]) {
      case Role::Entity: {
        auto e = resolve_eid(d, c);
        if (!e) return std::unexpected(std::move(e.error()));
        key.e = *e;
        break;
      }
      case Role::Attribute: {
        auto a = attribute_component(d, c);
        if (!a) return std::unexpected(std::move(a.error()));
        key.a = *a;
        break;
      }
      case Role::Value: {
        auto v = query::boundary::edn_to_value(&d.interner(), c);
        if (!v) return std::unexpected(ClientError::invalid("bad value " + c.to_string()));
        // Coercion needs the attribute, which avet supplies first: for [:item/price 5] with a
        // double attribute, key.a is set on the first pass and 5 becomes 5.0 on the second.
        key.v = key.a ? coerce_to_attribute(d, *key.a, std::move(*v)) : std::move(*v);
        break;
      }
    }
  }
  return key;
}

}  // namespace zetrel::client
