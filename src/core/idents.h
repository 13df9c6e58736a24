#pragma once

#include <map>
#include <optional>

#include "core/entity_id.h"
#include "core/keyword.h"

namespace zetrel::core {

// The ident table of a database value: attribute and entity names. It sits in
// the core area because the payload codec builds it from schema payloads as
// well as the database value keeping it.
class Idents {
 public:
  // by_id[id] = keyword (replacing the entity's previous ident) and
  // by_keyword[keyword] = id. A renamed entity's old keyword keeps resolving.
  void insert(const Keyword& keyword, EntityId id);
  std::optional<EntityId> entid(const Keyword& keyword) const;
  const Keyword* ident(EntityId id) const;

  bool operator==(const Idents&) const = default;

  std::map<Keyword, EntityId> by_keyword;
  std::map<EntityId, Keyword> by_id;
};

}  // namespace zetrel::core
