#pragma once

// Sealing the values of protected attributes in transaction forms, before the
// forms leave the peer.
//
// The contract: a form that comes back from these functions holds no value of
// a currently protected attribute in plain text in any position where the
// transactor reads one. When a value cannot be sealed (no class key, a value
// that does not fit the attribute, a malformed position) the whole call fails
// and nothing is returned, so the caller has nothing to send.
//
// Positions inspected, for the forms the transactor reads:
//
//   [op e a v ...] or (op e a v ...)   list forms, by operation keyword:
//     :db/add, :db/retract             v (position 3)
//     :db/cas, :db.fn/cas              expected and new (3 and 4); a nil
//                                      expected value means "absent" and stays
//     :db/retractEntity, :db.fn/retractEntity  the entity position only
//   The attribute may be a keyword ident, an entity id (Long) or #eid n.
//   Other operations, and forms that do not start with a keyword, pass as
//   they are.
//
//   {:db/id e, a v, ...}                map forms; keys as above. A
//     cardinality-many attribute given a list, a set or a vector (except a
//     two-element vector naming a unique attribute's value, which is one
//     lookup ref) has each element sealed; anything else is one value.
//
//   Nested entity maps (the value of a ref attribute, or an element of a
//   collection of them) are sealed the same way, to any depth up to
//   kMaxNestedForms.
//
//   Lookup refs [a v] in entity positions and ref values, whose attribute a
//   is protected, have v sealed: the transactor matches them against the
//   stored (deterministically sealed) values.
//
// A value already written as a #zetrel/sealed literal passes unchanged.
//
// Pure functions: the database is only read; `interner` receives the keywords
// that values introduce and must be a copy of the database's.

#include <cstdint>
#include <expected>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "db/db.h"
#include "db/keyring.h"
#include "edn/edn.h"
#include "peer/peer_error.h"

namespace zetrel::peer {

// Collections and entity maps nested deeper than this inside one form are
// refused (TxForm BadForm), so hostile input cannot exhaust the stack.
inline constexpr std::uint32_t kMaxNestedForms = 64;

// Seals every form against the schema and idents of `db` with `keys` (the
// class keys of the connection's hydrator). A schema without any protection
// timeline returns the forms exactly as given, without looking at them. The
// first error ends the call.
std::expected<std::vector<edn::Edn>, PeerError> seal_forms(const db::Db& db, const db::ClassKeys& keys,
                                                           std::vector<edn::Edn> forms);

// The sealed literal of `value` for `attribute`: the value read in the
// attribute's type (its error is TxForm), sealed under the attribute's current
// class at the class's current epoch. Without the key of that class: NoClassKey;
// any other sealing failure: Protect. A #zetrel/sealed literal comes back as
// it is.
std::expected<edn::Edn, PeerError> seal_one(const db::Db& db, const db::ClassKeys& keys,
                                            core::KeywordInterner& interner, core::EntityId attribute,
                                            const edn::Edn& value);

// One list form ([op e a v ...] as a Vector or a List) with its protected
// positions sealed; any other form comes back unchanged. On a protected
// attribute, a form longer than its operation allows is refused (TxForm
// BadForm) rather than sent with an extra value in plain text.
std::expected<edn::Edn, PeerError> list_form(const db::Db& db, const db::ClassKeys& keys,
                                             core::KeywordInterner& interner, edn::Edn form);

// The pairs of one map form with their protected values sealed, in the same
// order; :db/id is read as an entity position.
std::expected<edn::EdnMap, PeerError> map_form(const db::Db& db, const db::ClassKeys& keys,
                                               core::KeywordInterner& interner, edn::EdnMap pairs);

}  // namespace zetrel::peer
