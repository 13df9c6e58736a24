#pragma once

// What the schema attributes may say. Schema derivation (db/schemadatoms)
// silently ignores what it cannot use; the transactor refuses it instead, so
// that the user learns of the mistake: unknown value-type, cardinality and
// uniqueness names, attribute properties on entities that are not (and do
// not become) attributes, a changed value type, retracted value types,
// cardinalities and idents, protection classes the schema does not define,
// schema changes to the built-in attributes, and attribute definitions
// outside partition 0 (whose changes the database would not re-index).
// Internal to zetrel_transactor_tx.

#include "transactor/tx_statement.h"

namespace zetrel::transactor::detail {

// Checks every statement on a schema attribute (entities and values
// resolved). Drops assertions that restate an attribute's value type. False
// with state.error at the first violation.
bool check_schema_statements(TxState& state);

}  // namespace zetrel::transactor::detail
