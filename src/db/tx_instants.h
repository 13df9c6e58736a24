#pragma once

// When each transaction happened: basis t to instant (milliseconds since the
// Unix epoch) and back. Persistent maps, so deriving a value shares them.

#include <cstdint>
#include <optional>

#include "pds/persistent_sorted_map.h"

namespace zetrel::db {

class TxInstants {
 public:
  using ByT = pds::PersistentSortedMap<std::uint64_t, std::int64_t>;
  // Newest instant first, so that "the greatest instant at or before ms" is
  // one seek.
  struct Descending {
    int operator()(std::int64_t a, std::int64_t b) const noexcept { return (a < b) - (a > b); }
  };
  using ByInstant = pds::PersistentSortedMap<std::int64_t, std::uint64_t, Descending>;

  // by_t[t] = ms; by_instant[ms] = t unless it already maps ms to a t at
  // least as large (two transactions with one instant keep the later t).
  TxInstants record(std::uint64_t t, std::int64_t ms) const;

  std::optional<std::int64_t> instant_of(std::uint64_t t) const;
  // The t of the greatest instant at or before `ms`, or 0 when there is none.
  std::uint64_t t_at_or_before(std::int64_t ms) const;

  const ByT& by_t() const noexcept { return by_t_; }
  const ByInstant& by_instant() const noexcept { return by_instant_; }

 private:
  ByT by_t_;
  ByInstant by_instant_;
};

}  // namespace zetrel::db
