/*
 * Checks the statements on schema attributes that tx_reader.cc listed in schema_stmts and refuses
 * those that would break the schema. A first pass collects what the transaction asserts, and a
 * second judges each statement against that and the existing schema, so the order of the forms
 * does not decide whether an attribute definition is complete. Entities are read straight from
 * st.e.id, so slots must have been replaced by ids before this runs. Statements that only restate
 * what already holds are marked dropped and not refused.
 */
#include "transactor/tx_schema_rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "db/bootstrap.h"
#include "transactor/tx_display.h"

namespace zetrel::transactor::detail {

namespace {

using core::EntityId;
using core::Value;
namespace attr_id = db::attr_id;

bool is_builtin(EntityId e) {
  for (const auto& b : db::bootstrap::attributes())
    if (b.attribute.id == e) return true;
  return false;
}

class SchemaRules {
 public:
  explicit SchemaRules(TxState& s) : s_(s) {}

  bool run() {
    // For a cas, st.v is the new value, so it counts like an assertion. A type name that is not
    // recognised is left out of new_types_ and refused by value_type() in the second pass.
    for (std::uint32_t i : s_.schema_stmts) {
      const Stmt& st = s_.stmts[i];
      if (st.dropped || (st.op != Op::Add && st.op != Op::Cas)) continue;
      asserted_.emplace(st.e.id, st.a);
      if (st.a != attr_id::kValueType) continue;
      if (const auto type = core::value_type_named(keyword_name(st.v))) new_types_.emplace(st.e.id, *type);
    }
    for (std::uint32_t i : s_.schema_stmts) {
      form_ = s_.stmts[i].form;
      if (!s_.stmts[i].dropped && !check(s_.stmts[i])) return false;
    }
    return true;
  }

 private:
  bool fail(std::string reason) { return s_.fail(std::move(reason), form_); }

  std::string keyword_name(const Value& v) const {
    if (v.kind() != Value::Kind::Keyword) return {};
    const auto k = s_.keywords.resolve(v.as_keyword());
    return k ? std::string(k->name()) : std::string();
  }
  std::string attr(EntityId a) const { return show_attr(s_.idents, a); }
  std::string value(const Value& v) const { return show_value(v, s_.keywords); }

  bool check(Stmt& st) {
    const EntityId e = st.e.id;
    const bool adds = st.op == Op::Add || st.op == Op::Cas;
    // :db/doc and :db/ident may be put on any entity, so they are settled before the partition
    // test, which holds for the attributes that describe attributes.
    if (st.a == attr_id::kDoc) return true;
    if (st.a == attr_id::kIdent) return ident(st, adds);
    if (e.partition() != 0)
      return fail(attr(st.a) + " describes attributes, which live in partition 0; entity " + e.to_string() +
                  " is not one");
    if (is_builtin(e)) return fail("attribute " + attr(e) + " is built in and cannot be changed");
    if (!adds) {
      // A value type or cardinality may be retracted only when the same transaction also asserts
      // one for the same entity. Retractions of the other schema attributes pass without a further
      // check.
      if ((st.a == attr_id::kValueType || st.a == attr_id::kCardinality) && !asserted_.contains({e, st.a}))
        return fail("the " + std::string(st.a == attr_id::kValueType ? "value type" : "cardinality") + " of " +
                    attr(e) + " cannot be retracted");
      return true;
    }
    const core::Attribute* existing = s_.schema.get(e);
    if (st.a == attr_id::kValueType) return value_type(st, existing);
    // Thanks to the first pass, [:db/add e :db/cardinality ...] may stand before the form that
    // gives e its :db/valueType.
    if (!existing && !new_types_.contains(e))
      return fail(attr(st.a) + " applies to attributes; entity " + attr(e) + " has no :db/valueType");
    if (st.a == attr_id::kCardinality) return cardinality(st, existing);
    if (st.a == attr_id::kUnique) return unique(st, existing);
    if (st.a == attr_id::kIsComponent) return component(st, existing);
    if (st.a == attr_id::kProtection) return protection(st);
    return true;  // :db/index, :db/noHistory, :db/retired: booleans, already typed
  }

  bool ident(Stmt& st, bool adds) {
    const EntityId e = st.e.id;
    if (!adds) {
      // Renaming is allowed: the old ident may be retracted when the transaction asserts an ident
      // for the same entity.
      if (asserted_.contains({e, attr_id::kIdent})) return true;
      return fail("idents cannot be retracted: " + value(st.v) + " of entity " + e.to_string());
    }
    if (!is_builtin(e)) return true;
    const core::Keyword* current = s_.idents.ident(e);
    const auto named = s_.keywords.resolve(st.v.as_keyword());
    // The keywords themselves are compared, not their interned ids. Restating the ident a built-in
    // attribute already has is accepted, and any other ident is a rename and refused.
    if (current && named && *current == *named) {
      st.dropped = true;  // restates a built-in ident, which has no datom
      return true;
    }
    return fail("attribute " + attr(e) + " is built in and cannot be renamed");
  }

  bool value_type(Stmt& st, const core::Attribute* existing) {
    const auto type = core::value_type_named(keyword_name(st.v));
    if (!type)
      return fail("unknown value type " + value(st.v) +
                  "; the types are boolean, long, double, instant, uuid, keyword, string, bytes and ref");
    if (s_.schema.class_(st.e.id))
      return fail("entity " + st.e.id.to_string() + " is a protection class and cannot become an attribute");
    // A new attribute may take any known type. An existing one can only restate its own: long over
    // long is dropped, string over long is refused.
    if (!existing) return true;
    if (existing->value_type != *type)
      return fail("cannot change the value type of " + attr(st.e.id) + " from " +
                  std::string(core::value_type_name(existing->value_type)) + " to " +
                  std::string(core::value_type_name(*type)));
    st.dropped = true;  // the attribute already has this type
    return true;
  }

  bool cardinality(const Stmt& st, const core::Attribute* existing) {
    const auto c = core::cardinality_named(keyword_name(st.v));
    if (!c)
      return fail("unknown cardinality " + value(st.v) + "; use :db.cardinality/one or :db.cardinality/many");
    // Only the step from many to one can clash with stored data; one to many, or restating the
    // same cardinality, needs no scan.
    if (!existing || existing->cardinality != core::Cardinality::Many || *c != core::Cardinality::One) return true;
    std::optional<EntityId> previous;
    // The Aevt order puts the datoms of one entity next to each other, so comparing each with the
    // one before finds an entity with two values. The scan reads the database before this
    // transaction, so values that the transaction itself retracts still count.
    for (const db::IndexEntry entry : s_.db.datoms(core::IndexOrder::Aevt, std::nullopt, st.e.id, nullptr)) {
      if (previous == entry.datom().e())
        return fail("cannot make " + attr(st.e.id) + " cardinality one: entity " + previous->to_string() +
                    " holds several values");
      previous = entry.datom().e();
    }
    return true;
  }

  bool unique(const Stmt& st, const core::Attribute* existing) {
    const auto u = core::unique_named(keyword_name(st.v));
    if (!u) return fail("unknown uniqueness " + value(st.v) + "; use :db.unique/identity or :db.unique/value");
    // An attribute that is already unique holds no shared values, so a change between identity and
    // value needs no scan.
    if (!existing || existing->unique) return true;
    std::vector<std::pair<Value, EntityId>> held;
    for (const db::IndexEntry entry : s_.db.datoms(core::IndexOrder::Aevt, std::nullopt, st.e.id, nullptr))
      held.emplace_back(entry.datom().v(), entry.datom().e());
    // Sorting by value and then entity brings equal values together, so comparing neighbours is
    // enough: (7, e10) and (7, e12) end up side by side and are refused.
    std::sort(held.begin(), held.end());
    for (std::size_t i = 1; i < held.size(); ++i)
      if (held[i].first == held[i - 1].first && held[i].second != held[i - 1].second)
        return fail("cannot make " + attr(st.e.id) + " unique: " + value(held[i].first) + " is held by both " +
                    held[i - 1].second.to_string() + " and " + held[i].second.to_string());
    return true;
  }

  bool component(const Stmt& st, const core::Attribute* existing) {
    if (!st.v.as_bool()) return true;
    const auto it = new_types_.find(st.e.id);
    // The type given in this transaction goes first, as a new attribute has no existing entry.
    // Where there is none, existing is not null, because check() has already refused entities that
    // have neither.
    const core::ValueType type = it != new_types_.end() ? it->second : existing->value_type;
    if (type == core::ValueType::Ref) return true;
    return fail(":db/isComponent needs a ref attribute; " + attr(st.e.id) + " holds " +
                std::string(core::value_type_name(type)) + " values");
  }

  // Reached for assertions only: check() accepts the retraction of a protection before it gets
  // here.
  bool protection(const Stmt& st) {
    if (s_.schema.class_(st.v.as_ref())) return true;
    return fail("protection class " + st.v.as_ref().to_string() + " is not defined");
  }

  TxState& s_;
  std::uint32_t form_ = 0;
  std::set<std::pair<EntityId, EntityId>> asserted_;  // (e, schema attribute) given a value
  std::map<EntityId, core::ValueType> new_types_;     // entities this transaction gives a value type
};

}  // namespace

bool check_schema_statements(TxState& state) { return SchemaRules(state).run(); }

}  // namespace zetrel::transactor::detail
