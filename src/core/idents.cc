/*
 * Keeps idents in two maps, one for each direction, which insert writes together and the lookups
 * read separately.
 */
#include "core/idents.h"

namespace zetrel::core {

// Giving entity 7's keyword to entity 8 redirects entid to 8, but by_id still names 7 by it.
void Idents::insert(const Keyword& keyword, EntityId id) {
  by_id.insert_or_assign(id, keyword);
  by_keyword.insert_or_assign(keyword, id);
}

std::optional<EntityId> Idents::entid(const Keyword& keyword) const {
  const auto it = by_keyword.find(keyword);
  if (it == by_keyword.end()) return std::nullopt;
  return it->second;
}

const Keyword* Idents::ident(EntityId id) const {
  const auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &it->second;
}

}  // namespace zetrel::core
