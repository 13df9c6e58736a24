/*
 * Reads the entity and value positions of transaction forms against one database value. tx_value
 * picks its path by the attribute's type: Ref attributes go through entity_ref and must end at an
 * entity id, others through scalar_value and coerce. entity_ref only classifies, so a lookup ref
 * it returns has not been searched for; tx_value does that search. Errors from entity_ref and
 * attr_of are passed up unchanged.
 */
#include "forms/tx_value.h"

#include <limits>

#include "forms/scalar_forms.h"
#include "forms/sealed_form.h"

namespace zetrel::forms {

namespace {

using Kind = edn::Edn::Kind;

// The keyword value id of a lookup ref whose keyword the database has never
// interned: no datom of the database can hold it.
constexpr std::uint64_t kUnheldKeywordId = std::numeric_limits<std::uint64_t>::max();

// Needs a vector of two items, which entity_ref checks before calling.
std::expected<EntityRef, TxFormError> lookup_ref(const db::Db& db, const edn::Edn& vector) {
  const edn::Edn& attr_form = vector.items()[0];
  const edn::Edn& value_form = vector.items()[1];
  const auto attr = attr_of(db.idents(), attr_form);
  if (!attr) return std::unexpected(attr.error());
  // A keyword may resolve to an id that the schema has no attribute for; the error then shows the
  // id, not the keyword.
  const core::Attribute* attribute = db.schema().get(*attr);
  if (!attribute) return std::unexpected(TxFormError::unknown_attribute(attr->debug()));

  std::optional<core::Value> value;
  if (value_form.kind() == Kind::Keyword) {
    value = core::Value::keyword(db.interner().get(value_form.as_keyword()).value_or(kUnheldKeywordId));
  } else {
    // scalar_value interns only keywords, and those took the other branch, so this interner stays
    // empty and just fills the parameter.
    core::KeywordInterner scratch;
    value = scalar_value(value_form, scratch);
    if (!value) return std::unexpected(TxFormError::bad_value(vector.to_string()));
  }
  // Coerced as tx_value coerces its scalars, so for a Double attribute the value 5 is looked up as
  // 5.0.
  return EntityRef{EntityRef::LookupRef{*attr, coerce(*value, attribute->value_type)}};
}

// Callers have already refused a negative n, which the cast would turn into a huge id.
EntityRef entity(std::int64_t n) {
  return EntityRef{EntityRef::Entity{core::EntityId(static_cast<std::uint64_t>(n))}};
}

}  // namespace

std::expected<core::EntityId, TxFormError> attr_of(const core::Idents& idents, const edn::Edn& edn) {
  if (edn.kind() != Kind::Keyword)
    return std::unexpected(TxFormError::bad_form("attribute position " + edn.to_string()));
  const auto id = idents.entid(edn.as_keyword());
  if (!id) return std::unexpected(TxFormError::unknown_attribute(edn.to_string()));
  return *id;
}

std::expected<EntityRef, TxFormError> entity_ref(const db::Db& db, const edn::Edn& edn) {
  switch (edn.kind()) {
    case Kind::Long:
      if (edn.as_long() < 0) break;
      return entity(edn.as_long());
    case Kind::Str: return EntityRef{EntityRef::Tempid{edn.as_str()}};
    case Kind::Keyword: {
      const core::Keyword& k = edn.as_keyword();
      // Tested before the idents are asked, so an ident of the same name cannot take its place.
      if (k.namespace_opt() == "db" && k.name() == "current-tx")
        return EntityRef{EntityRef::Tempid{std::string(kCurrentTxTempid)}};
      const auto id = db.idents().entid(k);
      if (!id) return std::unexpected(TxFormError::unknown_attribute(edn.to_string()));
      return EntityRef{EntityRef::Entity{*id}};
    }
    case Kind::Vector:
      if (edn.items().size() != 2) break;
      return lookup_ref(db, edn);
    case Kind::Tagged:
      if (edn.tag() != kTagEid || edn.tagged_value().kind() != Kind::Long || edn.tagged_value().as_long() < 0)
        break;
      return entity(edn.tagged_value().as_long());
    default: break;
  }
  return std::unexpected(TxFormError::bad_entity(edn.to_string()));
}

std::expected<core::Value, TxFormError> tx_value(const db::Db& db, core::KeywordInterner& interner,
                                                 core::EntityId attr, const edn::Edn& edn) {
  const core::Attribute* attribute = db.schema().get(attr);
  if (!attribute) return std::unexpected(TxFormError::unknown_attribute(attr.debug()));

  if (attribute->value_type != core::ValueType::Ref) {
    const auto value = scalar_value(edn, interner);
    if (!value) return std::unexpected(TxFormError::bad_value(edn.to_string()));
    return coerce(*value, attribute->value_type);
  }

  // A form that is no entity reference, such as a Double, therefore gives BadEntity here, not
  // BadValue.
  const auto ref = entity_ref(db, edn);
  if (!ref) return std::unexpected(ref.error());
  if (const auto* e = std::get_if<EntityRef::Entity>(&ref->ref)) return core::Value::ref(e->id);
  // :db/current-tx ends here too, since entity_ref turns it into a tempid.
  if (const auto* t = std::get_if<EntityRef::Tempid>(&ref->ref))
    return std::unexpected(
        TxFormError::bad_value("value-position tempid \"" + t->text + "\" must be resolved by the client"));
  const auto& lookup = std::get<EntityRef::LookupRef>(ref->ref);
  const auto found = db.lookup(lookup.attr, lookup.value);
  if (!found) return std::unexpected(TxFormError::bad_value("lookup ref " + edn.to_string() + " did not resolve"));
  return core::Value::ref(*found);
}

}  // namespace zetrel::forms
