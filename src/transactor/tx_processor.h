#pragma once

// Turning a transaction's forms into the datoms the transactor commits.
//
// process_transaction is a pure function of the current database value, the
// forms, the new basis t and instant, and the entity counters: it reads `db`
// and never changes it, interns new keywords into a copy of db's interner,
// and returns either everything the commit needs or a rejection whose
// message names the form and the reason. The caller serialises transactions
// and applies the result with Db::with_naming / Db::with_transaction_at.
//
// Forms accepted (tx_data is one EDN vector of forms; a list form may also
// be an EDN list, and :db.fn/cas, :db.fn/retractEntity name the same ops):
//   [:db/add e a v]  [:db/retract e a v]  [:db/retract e a] (every value)
//   [:db/cas e a expected new]          expected nil = the attribute is absent
//   [:db/retractEntity e]               e's datoms, references to e, and its
//                                       components, recursively
//   {:db/id e, attr v, ...}             no :db/id: a new entity; a vector, list
//                                       or set value of a cardinality-many
//                                       attribute is several values (a
//                                       two-element vector starting with an
//                                       attribute ident stays one lookup ref);
//                                       a map value of a ref attribute is a
//                                       nested entity
// Entity positions: ids (Long >= 0, #eid n), tempids (strings; one tempid is
// one entity across the transaction), "zetrel.tx" and :db/current-tx (the
// transaction entity), idents, lookup refs [attr value] on unique attributes.
// Attribute positions: idents and numeric ids of existing attributes.
//
// What the datoms are: the :db/txInstant datom first, then the statements in
// form order (a nested map's datoms before the datom that refers to it);
// assertions already held and retractions of absent datoms are left out; a
// cardinality-one assertion is preceded by the retraction of the value it
// replaces. Tempids that assert the same unique-identity value are one
// entity; one whose identity value the database holds is that entity. New
// entities get ids in the order of their first appearance in entity
// position, after every explicit entity id of the transaction has been
// observed. Refused, among others: values that do not fit their attribute,
// plaintext for protected attributes, two values for one cardinality-one
// (e, a), a datom both asserted and retracted, unique conflicts, a tempid
// that asserts nothing, and schema datoms that schema derivation would
// ignore (see tx_schema_rules.h).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/entity_id.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "db/db.h"
#include "edn/edn.h"

namespace zetrel::transactor {

// The next free number in each partition that allocates entities:
// partition 0 (schema and naming entities: a new entity that asserts any of
// :db/ident, :db/valueType, :db/cardinality, :db/unique, :db/isComponent,
// :db/index, :db/noHistory, :db/protection or :db/retired) and partition 2
// (every other new entity). Explicit ids seen in committed datoms move the
// counter past them (observe), so allocation never reuses an id.
struct EntityCounters {
  static constexpr std::uint64_t kFirstSchemaEntity = 1001;  // ids below are reserved
  static constexpr std::uint64_t kFirstUserEntity = 1;

  std::uint64_t next_schema = kFirstSchemaEntity;  // low bits in partition 0
  std::uint64_t next_user = kFirstUserEntity;      // low bits in partition 2

  core::EntityId allocate_schema() { return core::EntityId(next_schema++); }
  core::EntityId allocate_user() { return core::EntityId(2 * core::EntityId::kTxBase + next_user++); }
  // Moves the counters past `e` when e lies in partition 0 or 2.
  void observe(core::EntityId e);
  // observe() of the entity of every datom. Ref values are not observed:
  // a reference to an id nobody has used yet (a forward reference by id, as
  // the people workload makes) may later be given to a new entity.
  // process_transaction's counters always equal its input counters after
  // observe_all of its datoms, so replaying the log gives the same counters.
  void observe_all(std::span<const core::Datom> datoms);
  bool operator==(const EntityCounters&) const = default;
};

// Why a transaction was refused. The message is what the client sees (status
// ABORTED): "transaction rejected: " + reason, and " in form " + the form's
// display when one form is to blame.
struct TxRejection {
  std::string message;
};

// Largest transaction accepted, in datoms (after expansion, before the
// :db/txInstant datom). Its report must also fit the 4 MiB message limit of
// the clients; the caller checks the encoded size.
inline constexpr std::size_t kMaxTxDatoms = 100'000;

struct ProcessedTx {
  // In application order; every datom has tx = 2^42 + t. The first datom is
  // [tx :db/txInstant instant tx true].
  std::vector<core::Datom> datoms;
  // Every string tempid used (including "zetrel.tx" when used) to its entity.
  std::map<std::string, core::EntityId> tempids;
  // db's interner when no new keyword was interned, else a new interner
  // holding db's keywords plus `new_keywords` (shared ids in that order).
  std::shared_ptr<const core::KeywordInterner> interner;
  std::vector<core::Keyword> new_keywords;
  std::int64_t tx_instant = 0;
  EntityCounters counters;  // the counters after this transaction
};

// `db` is the current value (Current view, basis t - 1). `instant_ms` is the
// instant the caller chose (already strictly above the previous one); a
// :db/txInstant asserted on the transaction entity by the forms replaces it
// and must then be strictly above `previous_instant_ms`.
std::expected<ProcessedTx, TxRejection> process_transaction(const db::Db& db, const edn::Edn& tx_data,
                                                            std::uint64_t t, std::int64_t instant_ms,
                                                            std::int64_t previous_instant_ms,
                                                            const EntityCounters& counters);

}  // namespace zetrel::transactor
