#pragma once

// Entity references, as callers write them, resolved against a database value.

#include "client/client_error.h"
#include "core/entity_id.h"
#include "db/db.h"
#include "edn/edn.h"

namespace zetrel::client {

// The entity `x` names in `db`; every failure is Invalid with the text shown:
//   n (a long)        n itself; "negative entity id" below 0
//   :ident            its entity; "unknown ident :ident" when db has none
//   [attr value]      a lookup reference: "lookup ref requires [attr value]"
//                     unless exactly two elements; "unknown lookup attribute"
//                     unless attr is the keyword of a known ident; "bad lookup
//                     value" unless value converts to a stored value, which is
//                     then coerced to the attribute's type and looked up;
//                     "lookup ref [attr value] did not resolve" without a match
//   #eid n            n; "#eid requires a long" unless n is a long,
//                     "negative entity id" below 0
//   anything else     "bad entity position x"
// A lookup may scan the attribute (and build the view's indexes): call this
// off the runtime's I/O threads.
ClientResult<core::EntityId> resolve_eid(const db::Db& db, const edn::Edn& x);

// The value type of `attr` applied to `value` (a long becomes a double, an
// instant or a ref as the type asks); unchanged when the schema does not know
// the attribute.
core::Value coerce_to_attribute(const db::Db& db, core::EntityId attr, core::Value value);

}  // namespace zetrel::client
