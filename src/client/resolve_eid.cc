/*
 * Turns an entity reference written as EDN into an entity id, using one database value. The form's
 * kind picks the route: numbers are only range-checked, keywords go through the idents, and
 * vectors go to lookup_ref, which finds the attribute, converts and coerces the value, then
 * searches. A number is not checked for existence, so its id may name nothing in db.
 */
#include "client/resolve_eid.h"

#include "query/boundary.h"
#include "query/exec.h"

namespace zetrel::client {
namespace {

ClientResult<core::EntityId> non_negative(std::int64_t n) {
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (n < 0) return std::unexpected(ClientError::invalid("negative entity id"));
  return core::EntityId(static_cast<std::uint64_t>(n));
}

ClientResult<core::EntityId> lookup_ref(const db::Db& db, const edn::Edn& ref) {
  const edn::EdnVec& items = ref.items();
  if (items.size() != 2) return std::unexpected(ClientError::invalid("lookup ref requires [attr value]"));
  std::optional<core::EntityId> attr;
  // Any other kind leaves attr empty, so a numeric attribute id is refused as unknown too.
  if (items[0].kind() == edn::Edn::Kind::Keyword) attr = db.idents().entid(items[0].as_keyword());
  if (!attr) return std::unexpected(ClientError::invalid("unknown lookup attribute"));
  auto value = query::boundary::edn_to_value(&db.interner(), items[1]);
  if (!value) return std::unexpected(ClientError::invalid("bad lookup value"));
  // Coerced so that the search compares values of the attribute's type: for a double attribute, a
  // given 5 is looked up as 5.0.
  auto entity = db.lookup(*attr, coerce_to_attribute(db, *attr, std::move(*value)));
  if (!entity) return std::unexpected(ClientError::invalid("lookup ref " + ref.to_string() + " did not resolve"));
  return *entity;
}

}  // namespace

core::Value coerce_to_attribute(const db::Db& db, core::EntityId attr, core::Value value) {
  const core::Attribute* a = db.schema().get(attr);
  return a ? query::coerce_for_type(std::move(value), a->value_type) : value;
}

ClientResult<core::EntityId> resolve_eid(const db::Db& db, const edn::Edn& x) {
  switch (x.kind()) {
    case edn::Edn::Kind::Long:
      return non_negative(x.as_long());
    case edn::Edn::Kind::Keyword:
      if (auto id = db.idents().entid(x.as_keyword())) return *id;
      return std::unexpected(ClientError::invalid("unknown ident " + x.to_string()));
    case edn::Edn::Kind::Vector:
      return lookup_ref(db, x);
    case edn::Edn::Kind::Tagged:
      // Other tags leave the switch for the shared error at the end, which shows the whole form.
      if (x.tag() != query::boundary::kTagEid) break;
      if (x.tagged_value().kind() != edn::Edn::Kind::Long) {
        return std::unexpected(ClientError::invalid("#eid requires a long"));
      }
      return non_negative(x.tagged_value().as_long());
    default:
      break;
  }
  return std::unexpected(ClientError::invalid("bad entity position " + x.to_string()));
}

}  // namespace zetrel::client
