/*
 * Wraps the core constructors so that a test states only what varies; add and retract differ
 * solely in the datom's final flag, true for an assertion and false for a retraction.
 */
#pragma once

// Small builders the database tests share: entity ids for people, datoms of
// one transaction, and attribute definitions.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/datom.h"
#include "core/entity_id.h"
#include "core/schema.h"
#include "core/value.h"

namespace zetrel::db::testing {

inline core::EntityId person(std::uint64_t n) { return core::EntityId(2 * core::EntityId::kTxBase + n); }

inline core::Datom add(core::EntityId e, core::EntityId a, core::Value v, std::uint64_t t) {
  return core::Datom(e, a, std::move(v), core::EntityId::tx(t), true);
}
inline core::Datom retract(core::EntityId e, core::EntityId a, core::Value v, std::uint64_t t) {
  return core::Datom(e, a, std::move(v), core::EntityId::tx(t), false);
}

// Cardinality and is_component are not parameters and keep the defaults of Attribute; a test that
// needs other values must set them itself.
inline void define(core::Schema& s, core::EntityId id, core::ValueType type, bool indexed = false,
                   bool no_history = false, std::optional<core::Unique> unique = {}) {
  core::Attribute a;
  a.id = id;
  a.value_type = type;
  a.indexed = indexed;
  a.no_history = no_history;
  a.unique = unique;
  s.insert(a);
}

}  // namespace zetrel::db::testing
