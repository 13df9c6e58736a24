/*
 * Folds a transaction's datoms into the schema and the idents. derive first reduces the datoms to
 * one final value per entity and schema attribute, then registers names, then applies the other
 * pairs one by one, each to a copy of the attribute that is written back before the next pair is
 * read. The predicates let a caller find out whether a batch of datoms concerns schema or naming
 * at all.
 */
#include "db/schemadatoms.h"

#include <map>
#include <utility>

#include "db/bootstrap.h"

namespace zetrel::db::schemadatoms {

using core::Datom;
using core::EntityId;
using core::Value;

namespace {

constexpr EntityId kSchemaAttributes[] = {
    attr_id::kIdent,       attr_id::kValueType, attr_id::kCardinality, attr_id::kUnique,     attr_id::kIsComponent,
    attr_id::kIndex,       attr_id::kNoHistory, attr_id::kDoc,         attr_id::kProtection, attr_id::kRetired,
};

// The name part of the keyword a Keyword value holds, when the interner
// knows the id.
std::optional<std::string> keyword_name(const std::optional<Value>& v, const core::KeywordInterner& interner) {
  if (!v || v->kind() != Value::Kind::Keyword) return std::nullopt;
  const auto kw = interner.resolve(v->as_keyword());
  if (!kw) return std::nullopt;
  return std::string(kw->name());
}

// A retracted pair and a value of another kind both count as false.
bool is_true(const std::optional<Value>& v) { return v && v->kind() == Value::Kind::Bool && v->as_bool(); }

// Applies one pair to `attr`; returns true when the attribute is to be stored
// even if it did not exist (a recognised :db/valueType).
bool apply_pair(core::Schema& schema, core::Attribute& attr, EntityId a, const std::optional<Value>& v,
                const core::KeywordInterner& interner, std::uint64_t t) {
  const EntityId e = attr.id;
  if (a == attr_id::kValueType) {
    const auto name = keyword_name(v, interner);
    const auto type = name ? value_type_of(*name) : std::nullopt;
    // A retraction or an unknown type name keeps the existing type, and does not bring a new
    // attribute into being.
    if (!type) return false;
    attr.value_type = *type;
    return true;
  }
  if (a == attr_id::kCardinality) {
    const auto name = keyword_name(v, interner);
    if (const auto c = name ? core::cardinality_named(*name) : std::nullopt) attr.cardinality = *c;
  } else if (a == attr_id::kUnique) {
    // Only a retraction clears uniqueness; an unknown name leaves it as it was.
    if (!v) {
      attr.unique.reset();
    } else if (const auto name = keyword_name(v, interner)) {
      if (const auto u = core::unique_named(*name)) attr.unique = *u;
    }
  } else if (a == attr_id::kIsComponent) {
    attr.is_component = is_true(v);
  } else if (a == attr_id::kNoHistory) {
    attr.no_history = is_true(v);
  } else if (a == attr_id::kIndex) {
    // Uniqueness keeps the index on even when this pair is false or retracted.
    attr.indexed = is_true(v) || attr.unique.has_value();
  } else if (a == attr_id::kDoc) {
    if (v && v->kind() == Value::Kind::Str) schema.set_doc(e, std::string(v->as_str()));
    else schema.set_doc(e, std::nullopt);
  } else if (a == attr_id::kProtection) {
    const std::optional<EntityId> cls =
        v && v->kind() == Value::Kind::Ref ? std::optional<EntityId>(v->as_ref()) : std::nullopt;
    core::ProtectionTimeline timeline = schema.protection(e);
    // The timeline grows only when the class changes. Asserting the current class again adds
    // nothing, nor does a retraction on an empty timeline. Retracting a current class appends an
    // entry without one, and the earlier entries stay because open_value searches them.
    const bool same = timeline.empty() ? !cls.has_value() : timeline.entries.back().class_id == cls;
    if (!same) {
      timeline.entries.push_back({t, cls});
      schema.set_protection(e, std::move(timeline));
    }
  } else if (a == attr_id::kRetired) {
    schema.set_retired(e, is_true(v));
  }
  return false;
}

}  // namespace

bool is_schema_attribute(EntityId attr) noexcept {
  for (EntityId s : kSchemaAttributes)
    if (s == attr) return true;
  return false;
}

bool changes_schema(std::span<const Datom> datoms) noexcept {
  // Entities at or above kTxBase do not count, so a kDoc datom on one of them makes touches_naming
  // true and this false.
  for (const Datom& d : datoms)
    if (d.e().value() < EntityId::kTxBase && is_schema_attribute(d.a())) return true;
  return false;
}

bool touches_naming(std::span<const Datom> datoms) noexcept {
  for (const Datom& d : datoms)
    if (is_schema_attribute(d.a())) return true;
  return false;
}

std::optional<core::ValueType> value_type_of(std::string_view name) noexcept { return core::value_type_named(name); }

void derive(core::Schema& schema, core::Idents& idents, const core::KeywordInterner& interner, std::uint64_t t,
            std::span<const Datom> datoms) {
  // The last word on each (entity, attribute) pair; empty = retracted.
  std::map<std::pair<EntityId, EntityId>, std::optional<Value>> pairs;
  for (const Datom& d : datoms) {
    if (!is_schema_attribute(d.a())) continue;
    std::optional<Value>& slot = pairs[{d.e(), d.a()}];
    // Retract A then assert B leaves B, and so does assert B then retract A, because A is not the
    // value in the slot. A lone retract A leaves the slot empty, but the pair now exists, and that
    // is how a retraction reaches apply_pair.
    if (d.added()) slot = d.v();
    else if (slot && *slot == d.v()) slot.reset();
  }

  for (const auto& [key, v] : pairs) {
    if (key.second != attr_id::kIdent || !v || v->kind() != Value::Kind::Keyword) continue;
    if (const auto kw = interner.resolve(v->as_keyword())) idents.insert(*kw, key.first);
  }

  for (const auto& [key, v] : pairs) {
    const auto [e, a] = key;
    if (a == attr_id::kIdent) continue;
    // Looked up again for each pair, so that a pair builds on what earlier pairs of the same
    // entity stored, including an attribute that its value type has just created.
    const core::Attribute* existing = schema.get(e);
    core::Attribute attr;
    if (existing) {
      attr = *existing;
    } else {
      attr.id = e;
      attr.value_type = core::ValueType::Str;
    }
    const bool create = apply_pair(schema, attr, a, v, interner, t);
    // Becoming unique switches the index on, while losing uniqueness does not switch it off.
    // kIndex is left out because its own branch has already worked out the flag.
    if (a != attr_id::kIndex) attr.indexed = attr.indexed || attr.unique.has_value();
    if (existing || create) schema.insert(attr);
  }
}

}  // namespace zetrel::db::schemadatoms
