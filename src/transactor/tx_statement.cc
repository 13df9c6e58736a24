/*
 * Finds which entity already holds a unique value, and words a slot for error messages, on behalf
 * of the phases that share the transaction state.
 */
#include "transactor/tx_statement.h"

#include "db/bootstrap.h"

namespace zetrel::transactor::detail {

std::optional<core::EntityId> TxState::lookup_unique(core::EntityId a, const core::Value& v) const {
  if (a == db::attr_id::kIdent) {
    // Any other kind of value, like a keyword the table cannot resolve, means no holder rather
    // than a failure.
    if (v.kind() != core::Value::Kind::Keyword) return std::nullopt;
    const auto keyword = keywords.resolve(v.as_keyword());
    return keyword ? idents.entid(*keyword) : std::nullopt;
  }
  return db.lookup(a, v);
}

std::string TxState::describe_slot(std::int32_t slot) const {
  const Slot& s = slots[static_cast<std::size_t>(slot)];
  if (!s.named) return "the map without :db/id";
  std::string out = "tempid ";
  edn::display_quoted(s.tempid, out);
  return out;
}

}  // namespace zetrel::transactor::detail
