#pragma once

// The attributes every database has, and the ids of the schema attributes.

#include <vector>

#include "core/entity_id.h"
#include "core/idents.h"
#include "core/keyword.h"
#include "core/schema.h"

namespace zetrel::db {

// Attribute ids fixed by the transactor. DO NOT CHANGE.
namespace attr_id {
inline constexpr core::EntityId kIdent{10};
inline constexpr core::EntityId kValueType{40};
inline constexpr core::EntityId kCardinality{41};
inline constexpr core::EntityId kUnique{42};
inline constexpr core::EntityId kIsComponent{43};
inline constexpr core::EntityId kIndex{44};
inline constexpr core::EntityId kNoHistory{45};
inline constexpr core::EntityId kTxInstant{50};
inline constexpr core::EntityId kDoc{62};
inline constexpr core::EntityId kProtection{80};
inline constexpr core::EntityId kRetired{81};
}  // namespace attr_id

namespace bootstrap {

struct BootstrapAttribute {
  core::Keyword ident;
  core::Attribute attribute;
};

// The 18 bootstrap attributes, in their fixed order.
const std::vector<BootstrapAttribute>& attributes();
// Schema::insert of each bootstrap attribute (replacing same-id definitions).
void install_schema(core::Schema& schema);
// install_schema, then the bootstrap idents.
void install(core::Schema& schema, core::Idents& idents);

}  // namespace bootstrap
}  // namespace zetrel::db
