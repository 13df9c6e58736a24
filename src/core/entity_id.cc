/*
 * Renders an entity id as decimal text, bare or labelled for debugging.
 */
#include "core/entity_id.h"

namespace zetrel::core {

std::string EntityId::to_string() const { return std::to_string(value_); }

std::string EntityId::debug() const { return "EntityId(" + std::to_string(value_) + ")"; }

}  // namespace zetrel::core
