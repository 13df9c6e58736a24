#pragma once

// Statistics of one view that the query planner orders clauses by.

#include <cstdint>
#include <map>
#include <optional>

#include "core/entity_id.h"

namespace zetrel::db {

struct AttrStats {
  std::uint64_t count = 0;  // datoms of the attribute
  std::uint64_t distinct_values = 0;
  std::uint64_t distinct_entities = 0;
  bool protected_ = false;  // the attribute is protected now (its values are ciphertexts)
  bool operator==(const AttrStats&) const = default;
};

struct PlannerStats {
  std::map<core::EntityId, AttrStats> per_attr;
  std::uint64_t total_datoms = 0;
  std::uint64_t entity_count = 0;

  // The estimated number of datoms a pattern matches, at least 1. A protected
  // attribute gets no discount for a bound value: equal plaintexts need not
  // give comparable ciphertexts across keys and epochs.
  std::uint64_t estimate(bool e_bound, std::optional<core::EntityId> attr, bool v_bound) const;
};

// stats(): (total datoms, entity count, attributes with statistics).
struct DbStats {
  std::uint64_t total_datoms = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attr_count = 0;
  bool operator==(const DbStats&) const = default;
};

}  // namespace zetrel::db
