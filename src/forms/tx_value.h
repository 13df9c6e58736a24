#pragma once

// Reading entity and value positions of transaction forms against a
// database value, so that a peer can seal the values of protected
// attributes before the transaction leaves it. Pure functions: the database
// is only read.

#include <expected>
#include <string>
#include <variant>

#include "core/entity_id.h"
#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "db/db.h"
#include "edn/edn.h"
#include "forms/tx_form_error.h"

namespace zetrel::forms {

// The temporary id of the transaction being built, which :db/current-tx names.
inline constexpr std::string_view kCurrentTxTempid = "zetrel.tx";

// What an entity reference denotes.
struct EntityRef {
  // A known entity.
  struct Entity {
    core::EntityId id;
    bool operator==(const Entity&) const = default;
  };
  // A temporary id, resolved by whoever builds the transaction.
  struct Tempid {
    std::string text;
    bool operator==(const Tempid&) const = default;
  };
  // [attribute value]: the entity holding `value` for `attr`.
  struct LookupRef {
    core::EntityId attr;
    core::Value value;
    bool operator==(const LookupRef&) const = default;
  };

  std::variant<Entity, Tempid, LookupRef> ref;
  bool operator==(const EntityRef&) const = default;
};

// The attribute id named by a keyword: UnknownAttribute for a keyword the
// idents do not resolve, BadForm ("attribute position <form>") for any other
// form.
std::expected<core::EntityId, TxFormError> attr_of(const core::Idents& idents, const edn::Edn& edn);

// An entity reference: a Long n >= 0 or #eid n (entity n); a Str (tempid);
// :db/current-tx (tempid "zetrel.tx"); another keyword resolved through the
// idents (UnknownAttribute when it is not); [attr value], a lookup ref whose
// value is coerced to the attribute's type (a keyword value is looked up in
// db's interner without interning; an unknown keyword matches nothing).
// Other forms, negative numbers and vectors of another length: BadEntity.
std::expected<EntityRef, TxFormError> entity_ref(const db::Db& db, const edn::Edn& edn);

// The value of `edn` for attribute `attr`, in the attribute's type:
// UnknownAttribute ("EntityId(n)") for an attribute the schema does not
// know; for a Ref attribute the entity reference resolved (a tempid or an
// unresolved lookup ref is BadValue); otherwise scalar_value then coerce,
// BadValue when the form has no value reading. Keywords are interned into
// `interner`, which the caller owns.
std::expected<core::Value, TxFormError> tx_value(const db::Db& db, core::KeywordInterner& interner,
                                                 core::EntityId attr, const edn::Edn& edn);

}  // namespace zetrel::forms
