#pragma once

// The transactor's answer to "which entity did each temporary id become".

#include <expected>
#include <map>
#include <string>

#include "core/bytes.h"
#include "core/entity_id.h"
#include "peer/peer_error.h"

namespace zetrel::peer {

// Temporary-id text to the entity it was resolved to.
using TempidMap = std::map<std::string, core::EntityId>;

// Reads the tempids payload of a transact response: one EDN map from Str to
// a Long that is not negative. Errors: Codec when the payload does not decode;
// Protocol "tempids must be a map" when it is not a map, "bad entity id" for
// a negative number, "bad tempid entry" for a key or value of another kind.
// Of a repeated key the last value counts.
std::expected<TempidMap, PeerError> decode_tempids(core::ByteSpan bytes);

}  // namespace zetrel::peer
