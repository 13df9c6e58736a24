/*
 * Checks visibility before the hydrator is asked, so a hidden attribute costs no hydration and
 * cannot produce a protection error. Without a hydrator a sealed value is shown still sealed.
 */
#include "db/read_context.h"

namespace zetrel::db {

std::optional<std::expected<Hydrated, ProtectError>> ReadContext::read(const core::Schema& schema,
                                                                       const core::KeywordInterner& interner,
                                                                       core::EntityId e, core::EntityId attr,
                                                                       const core::Value& value) const {
  if (!visible(attr)) return std::nullopt;
  if (hydrator_) return hydrator_->hydrate(schema, interner, e, attr, value);
  return Hydrated::show(value);
}

}  // namespace zetrel::db
