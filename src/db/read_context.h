#pragma once

// The per-read visibility context: which attributes this reader may not see,
// and how stored values are opened for it. An empty context shows everything
// and returns values as stored.

#include <expected>
#include <memory>
#include <optional>
#include <set>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/value_hydrator.h"

namespace zetrel::db {

struct AttrVisibility {
  std::set<core::EntityId> hidden;
};

class ReadContext {
 public:
  ReadContext() = default;
  ReadContext(std::shared_ptr<const ValueHydrator> hydrator, std::shared_ptr<const AttrVisibility> visibility)
      : hydrator_(std::move(hydrator)), visibility_(std::move(visibility)) {}

  // False exactly when a visibility part hides the attribute.
  bool visible(core::EntityId attr) const { return !visibility_ || !visibility_->hidden.contains(attr); }

  // Nothing when the attribute is not visible; otherwise the hydrator's
  // result when there is a hydrator, else the value as stored.
  std::optional<std::expected<Hydrated, ProtectError>> read(const core::Schema& schema,
                                                            const core::KeywordInterner& interner,
                                                            core::EntityId e, core::EntityId attr,
                                                            const core::Value& value) const;

  ReadContext with_hydrator(std::shared_ptr<const ValueHydrator> hydrator) const {
    return ReadContext(std::move(hydrator), visibility_);
  }

  const std::shared_ptr<const ValueHydrator>& hydrator() const noexcept { return hydrator_; }
  const std::shared_ptr<const AttrVisibility>& visibility() const noexcept { return visibility_; }

 private:
  std::shared_ptr<const ValueHydrator> hydrator_;
  std::shared_ptr<const AttrVisibility> visibility_;
};

}  // namespace zetrel::db
