#pragma once

// The leading key of an index scan from the caller's components, resolved
// the same way wherever a scan is asked for (the local client, the peer
// server): the components fill the index's positions in its own order;
// entities go through resolve_eid, an attribute keyword must be an ident
// ("unknown attribute :k"), a value must convert to a stored value
// ("bad value x") and is coerced to the type of an attribute given before it.

#include <optional>
#include <span>

#include "client/client_error.h"
#include "core/datom.h"
#include "core/entity_id.h"
#include "core/value.h"
#include "db/db.h"
#include "edn/edn.h"

namespace zetrel::client {

struct ScanKey {
  std::optional<core::EntityId> e;
  std::optional<core::EntityId> a;
  std::optional<core::Value> v;
};

// At most three components; the caller checks the count.
ClientResult<ScanKey> scan_key(const db::Db& d, core::IndexOrder index, std::span<const edn::Edn> components);

}  // namespace zetrel::client
