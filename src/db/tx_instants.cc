/*
 * Keeps two persistent maps in step, one by t and one by instant; record updates a copy, so the
 * value it is called on does not change.
 */
#include "db/tx_instants.h"

namespace zetrel::db {

TxInstants TxInstants::record(std::uint64_t t, std::int64_t ms) const {
  TxInstants next = *this;
  next.by_t_ = by_t_.insert_or_assign(t, ms);
  // Recording t 7 after t 9 with the same ms leaves 9 here, while by_t_ holds both.
  const std::uint64_t* known = by_instant_.find(ms);
  if (!known || *known < t) next.by_instant_ = by_instant_.insert_or_assign(ms, t);
  return next;
}

std::optional<std::int64_t> TxInstants::instant_of(std::uint64_t t) const {
  const std::int64_t* ms = by_t_.find(t);
  return ms ? std::optional<std::int64_t>(*ms) : std::nullopt;
}

std::uint64_t TxInstants::t_at_or_before(std::int64_t ms) const {
  const auto it = by_instant_.lower_bound(ms);  // descending: first instant <= ms
  return it == by_instant_.end() ? 0 : it->second;
}

}  // namespace zetrel::db
