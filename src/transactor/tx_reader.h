#pragma once

// Reading a transaction's forms into statements (tx_statement.h): list forms
// [:db/add e a v], [:db/retract e a v], [:db/retract e a],
// [:db/cas e a expected new], [:db/retractEntity e] (also written as lists,
// and :db.fn/cas, :db.fn/retractEntity), and map forms with nested maps and
// collections of cardinality-many values. Entity, attribute and value
// positions are read here against the database; tempids and maps without
// :db/id become slots. Internal to zetrel_transactor_tx.

#include "edn/edn.h"
#include "transactor/tx_statement.h"

namespace zetrel::transactor::detail {

// Nested entity maps deeper than this are refused.
inline constexpr std::uint32_t kMaxNestedMaps = 64;

// Appends the statements and slots of every form of `tx_data` to `state`.
// False, with state.error set, at the first form that cannot be read.
bool read_forms(TxState& state, const edn::Edn& tx_data);

}  // namespace zetrel::transactor::detail
