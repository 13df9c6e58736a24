#pragma once

// Opening stored values for one reader. The database value only defines the
// interface; the implementation that holds class keys and opens sealed values
// lives with value protection.

#include <cstdint>
#include <expected>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/protect_error.h"

namespace zetrel::db {

// What a reader gets for one stored value.
class Hydrated {
 public:
  enum class Kind : std::uint8_t {
    Show,        // show `value` (possibly still sealed)
    Hidden,      // the reader must not see the datom at all
    MissingKey,  // the reader may not read it and its class makes that an error
  };

  static Hydrated show(core::Value v) { return Hydrated(Kind::Show, std::move(v), {}); }
  static Hydrated hidden() { return Hydrated(Kind::Hidden, {}, {}); }
  static Hydrated missing_key(core::EntityId cls) { return Hydrated(Kind::MissingKey, {}, cls); }

  Kind kind() const noexcept { return kind_; }
  // The value to show (Kind::Show).
  const core::Value& value() const noexcept { return value_; }
  // The protection class whose key is missing (Kind::MissingKey).
  core::EntityId class_id() const noexcept { return class_; }
  bool operator==(const Hydrated&) const = default;

 private:
  Hydrated(Kind k, core::Value v, core::EntityId c) : kind_(k), value_(std::move(v)), class_(c) {}
  Kind kind_;
  core::Value value_;
  core::EntityId class_;
};

// Shared by every evaluation task of one read, so implementations must be
// safe to call from several threads at once.
class ValueHydrator {
 public:
  virtual ~ValueHydrator() = default;
  virtual std::expected<Hydrated, ProtectError> hydrate(const core::Schema& schema,
                                                        const core::KeywordInterner& interner, core::EntityId e,
                                                        core::EntityId attr, const core::Value& value) const = 0;
};

}  // namespace zetrel::db
