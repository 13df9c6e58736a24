#pragma once

// Schema and naming changes carried by a transaction's datoms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/datom.h"
#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/schema.h"

namespace zetrel::db::schemadatoms {

// One of the ten attributes whose datoms change schema or naming.
bool is_schema_attribute(core::EntityId attr) noexcept;

// Some datom has a schema attribute and an entity in partition 0.
bool changes_schema(std::span<const core::Datom> datoms) noexcept;
// Some datom has a schema attribute, whatever its entity.
bool touches_naming(std::span<const core::Datom> datoms) noexcept;

std::optional<core::ValueType> value_type_of(std::string_view name) noexcept;

// Applies the last word of the transaction on every (entity, schema
// attribute) pair to `schema` and `idents`. Values of the wrong kind,
// unresolvable keywords and unknown names change nothing; nothing fails.
// `t` is the transaction's basis t (recorded in protection timelines).
void derive(core::Schema& schema, core::Idents& idents, const core::KeywordInterner& interner, std::uint64_t t,
            std::span<const core::Datom> datoms);

}  // namespace zetrel::db::schemadatoms
