#pragma once

// Deciding the entity of every slot: tempids and maps without :db/id that
// assert the same unique-identity value become one entity; one whose
// identity value the database holds becomes that entity (upsert); the rest
// get new ids in the order of their first appearance in entity position,
// in partition 0 when they assert a schema attribute, else in partition 2.
// Internal to zetrel_transactor_tx.

#include <vector>

#include "transactor/tx_processor.h"
#include "transactor/tx_statement.h"

namespace zetrel::transactor::detail {

// The ids allocated to new entities, to tell them from existing ones.
struct NewEntities {
  std::uint64_t user_begin = 0;  // partition-2 ids [user_begin, user_end) are new
  std::uint64_t user_end = 0;
  std::vector<core::EntityId> schema;  // partition-0 ids allocated, ascending
  core::EntityId tx;                   // the transaction entity: new as well

  bool contains(core::EntityId e) const;
};

// Resolves every slot (TxState::entity_of works afterwards), allocating from
// a copy of `counters`. False with state.error on a conflict or a tempid
// that asserts nothing.
bool resolve_slots(TxState& state, const EntityCounters& counters, NewEntities& fresh);

}  // namespace zetrel::transactor::detail
