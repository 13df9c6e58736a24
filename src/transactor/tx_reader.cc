/*
 * Walks the transaction vector form by form, appends statements to the shared TxState and stops at
 * the first form it cannot read. A list form gives one statement; a map gives one per attribute
 * value and recurses through value() and ref_value() for nested maps. An entity without a known id
 * is held as an index into the slot table, since ids are handed out after reading. Statements
 * enter the state through push(), which also fills the side lists and flags that go with them.
 * Nothing is rolled back on failure, so the state then holds a partial reading.
 */
#include "transactor/tx_reader.h"

#include <string_view>
#include <unordered_map>

#include "db/bootstrap.h"
#include "db/schemadatoms.h"
#include "forms/scalar_forms.h"
#include "forms/sealed_form.h"
#include "forms/tx_value.h"
#include "transactor/tx_display.h"

namespace zetrel::transactor::detail {

namespace {

using core::EntityId;
using core::Value;
using edn::Edn;
using Kind = edn::Edn::Kind;

// How a value position is read.
enum class Mode : std::uint8_t {
  Assert,    // a new value: sealed for protected attributes; nested maps allowed
  Retract,   // a value to retract: plaintext allowed (values stored before protection)
  Expected,  // the expected value of :db/cas: like Retract
};

// The item counts include the operation keyword itself, so [:db/add e a v] counts as 4.
struct OpSpec {
  std::string_view text;  // keyword text without the colon
  Op op;
  std::size_t min_items;
  std::size_t max_items;
  std::string_view usage;
};

// list_form() checks the length of a form against this table alone before it indexes the items, so
// min_items must cover every index the operation reads without a further size check: cas reads
// items[4], hence 5. An operation without its own case in list_form()'s switch is handled as a
// cas.
constexpr OpSpec kOps[] = {
    {"db/add", Op::Add, 4, 4, "[:db/add e a v]"},
    {"db/retract", Op::Retract, 3, 4, "[:db/retract e a v] or [:db/retract e a]"},
    {"db/cas", Op::Cas, 5, 5, "[:db/cas e a expected new]"},
    {"db.fn/cas", Op::Cas, 5, 5, "[:db.fn/cas e a expected new]"},
    {"db/retractEntity", Op::RetractEntity, 2, 2, "[:db/retractEntity e]"},
    {"db.fn/retractEntity", Op::RetractEntity, 2, 2, "[:db.fn/retractEntity e]"},
};

// The schema attributes whose assertion makes a new entity a schema entity
// (partition 0); :db/doc is not one of them.
bool puts_in_schema_partition(EntityId a) {
  return a != db::attr_id::kDoc && db::schemadatoms::is_schema_attribute(a);
}

bool is_db_id(const Edn& key) {
  return key.kind() == Kind::Keyword && key.as_keyword().namespace_opt() == "db" && key.as_keyword().name() == "id";
}

class Reader {
 public:
  explicit Reader(TxState& s) : s_(s) {}

  // form_ is set before anything is read, so a failure deep inside a nested map still blames the
  // top-level form, and the statements and slots made on the way carry the same index. The entity
  // that map_entity() reports is needed for nested maps only and is ignored here.
  bool form(std::uint32_t index, const Edn& f) {
    form_ = index;
    switch (f.kind()) {
      case Kind::Vector:
      case Kind::List: return list_form(f);
      case Kind::Map: {
        EntityPos e;
        return map_entity(f, 0, e);
      }
      default: return fail("a transaction form is a list such as [:db/add e a v] or a map");
    }
  }

 private:
  bool fail(std::string reason) { return s_.fail(std::move(reason), form_); }

  bool list_form(const Edn& f) {
    const edn::EdnVec& items = f.items();
    if (items.empty()) return fail("empty form");
    if (items[0].kind() != Kind::Keyword)
      return fail("a list form starts with an operation such as :db/add, not " + show(items[0]));
    const OpSpec* spec = nullptr;
    for (const OpSpec& o : kOps)
      if (o.text == items[0].as_keyword().text()) spec = &o;
    if (!spec) return fail("unknown operation " + show(items[0]));
    if (items.size() < spec->min_items || items.size() > spec->max_items)
      return fail("wrong number of arguments to " + items[0].to_string() + ": expected " + std::string(spec->usage));

    Stmt st;
    st.op = spec->op;
    st.form = form_;
    if (!entity(items[1], true, st.e)) return false;
    if (spec->op == Op::RetractEntity) {
      s_.has_expansions = true;
      return push(std::move(st));
    }
    const core::Attribute* attr = nullptr;
    if (!attribute(items[2], st.a, attr)) return false;
    switch (spec->op) {
      case Op::Add: return value(Mode::Assert, *attr, items[3], 0, st) && push(std::move(st));
      case Op::Retract:
        // Without a value there is nothing more to read: the statement stands for every value of
        // (e, a), and has_expansions records that it still has to be turned into single
        // retractions.
        if (items.size() == 3) {
          st.op = Op::RetractAll;
          s_.has_expansions = true;
          return push(std::move(st));
        }
        return value(Mode::Retract, *attr, items[3], 0, st) && push(std::move(st));
      default: return cas(*attr, items[3], items[4], st);
    }
  }

  // st.v is used twice: the expected value is read into it and moved to st.expected, then the new
  // value is read into it. For [:db/cas 5 :x/count 1 2] the statement ends with expected 1 and v
  // 2. A nil expected value skips the first step, so has_expected is not set.
  bool cas(const core::Attribute& attr, const Edn& expected, const Edn& next, Stmt& st) {
    if (attr.cardinality != core::Cardinality::One)
      return fail(":db/cas needs a cardinality-one attribute; " + show_attr(s_.idents, st.a) + " is cardinality many");
    if (!expected.is_nil()) {
      if (!value(Mode::Expected, attr, expected, 0, st)) return false;
      // A tempid has no id yet, so there would be nothing to compare with the stored value. The
      // tempid of the current transaction passes, because entity() gives it an id at once.
      if (st.v_slot != kNoSlot) return fail("the expected value of :db/cas cannot be a tempid");
      st.has_expected = true;
      st.expected = std::move(st.v);
    }
    return value(Mode::Assert, attr, next, 0, st) && push(std::move(st));
  }

  // {:db/id e, attr v, ...}: the entity of the map in `e`.
  bool map_entity(const Edn& map, std::uint32_t depth, EntityPos& e) {
    // A top-level map has depth 0 and each map inside another adds one, so depth 64 is still read
    // and depth 65 is refused. This bounds the recursion between map_entity(), value() and
    // ref_value().
    if (depth > kMaxNestedMaps) return fail("entity maps nested deeper than " + std::to_string(kMaxNestedMaps));
    const edn::EdnMap& pairs = map.pairs();
    if (pairs.empty()) return fail("empty map");
    const Edn* id = nullptr;
    // The id is looked for in a pass of its own because :db/id may stand anywhere among the pairs,
    // while every statement built below needs the entity first.
    for (const auto& [key, v] : pairs) {
      if (!is_db_id(key)) continue;
      if (id) return fail("the map has :db/id twice");
      id = &v;
    }
    if (id) {
      if (!entity(*id, true, e)) return false;
    } else {
      // Each map without :db/id gets a fresh unnamed slot, so two equal maps are two entities. It
      // is marked before the values are read, which orders an outer map before its nested ones: in
      // {:x/child {:x/n 1}} the outer entity takes order k and the inner one k + 1.
      e = EntityPos{EntityId(), new_slot(std::string(), false)};
      mark_entity(e);
    }
    for (const auto& [key, v] : pairs) {
      if (is_db_id(key)) continue;
      Stmt st;
      st.op = Op::Add;
      st.form = form_;
      st.e = e;
      const core::Attribute* attr = nullptr;
      if (!attribute(key, st.a, attr)) return false;
      if (attr->cardinality == core::Cardinality::Many && is_collection(v, *attr)) {
        // Every item gets its own copy of the statement, with the same entity and attribute.
        // value() runs before push(), so the statements of a nested map come before the one that
        // refers to it. An empty collection gives no statement at all.
        for (const Edn& item : v.items()) {
          Stmt each = st;
          if (!value(Mode::Assert, *attr, item, depth, each) || !push(std::move(each))) return false;
        }
      } else if (!value(Mode::Assert, *attr, v, depth, st) || !push(std::move(st))) {
        return false;
      }
    }
    return true;
  }

  // A vector, list or set as the value of a cardinality-many attribute is
  // several values, except a two-element vector that starts with the ident of
  // an attribute, which is one lookup ref.
  bool is_collection(const Edn& v, const core::Attribute& attr) const {
    if (v.kind() == Kind::List || v.kind() == Kind::Set) return true;
    if (v.kind() != Kind::Vector) return false;
    if (attr.value_type != core::ValueType::Ref || v.items().size() != 2 || v.items()[0].kind() != Kind::Keyword)
      return true;
    // For a ref attribute, [:x/code 7] is one lookup ref if :x/code names an attribute, while
    // [:x/red :x/blue] is two references if :x/red is the ident of some other entity.
    const auto a = s_.idents.entid(v.items()[0].as_keyword());
    return !(a && s_.schema.get(*a));
  }

  // An entity position; `as_entity` when it names the entity of a statement
  // (which decides the allocation order of tempids).
  bool entity(const Edn& f, bool as_entity, EntityPos& out) {
    if (f.kind() == Kind::Vector && f.items().size() == 2) return lookup_ref(f, out);
    auto ref = forms::entity_ref(s_.db, f);
    if (!ref) {
      if (f.kind() == Kind::Keyword) return fail("unknown ident " + show(f));
      return fail(ref.error().message());
    }
    if (const auto* known = std::get_if<forms::EntityRef::Entity>(&ref->ref)) {
      // Partition 1 holds the transaction entities. With t = 10, the entity of transaction 10 or
      // of an earlier one may be named, and that of transaction 11 is refused.
      if (known->id.partition() == 1 && known->id.t() > s_.t)
        return fail("entity " + known->id.to_string() + " is the transaction entity of a later transaction");
      out = EntityPos{known->id, kNoSlot};
      return true;
    }
    const std::string& text = std::get<forms::EntityRef::Tempid>(ref->ref).text;
    // The id of the transaction entity is already known, so this tempid never takes a slot; the
    // flag is what records that it was used.
    if (text == forms::kCurrentTxTempid) {
      s_.tx_tempid_used = true;
      out = EntityPos{s_.tx, kNoSlot};
      return true;
    }
    // A tempid seen in a value position gets a slot but no place in the allocation order. It takes
    // that place when it first appears as the entity of a statement, even if that is in a later
    // form.
    out = EntityPos{EntityId(), slot_for(text)};
    if (as_entity) mark_entity(out);
    return true;
  }

  // [attr value]: the entity holding value for a unique attribute.
  bool lookup_ref(const Edn& f, EntityPos& out) {
    const Edn& attr_form = f.items()[0];
    const Edn& value_form = f.items()[1];
    std::optional<EntityId> found;
    // :db/ident is resolved through the ident table and not through the index, because built-in
    // idents have no datoms that an index lookup could find.
    if (attr_form.kind() == Kind::Keyword && attr_form.as_keyword() == core::Keyword("db", "ident")) {
      if (value_form.kind() != Kind::Keyword) return fail("bad lookup ref " + show(f));
      found = s_.idents.entid(value_form.as_keyword());
    } else {
      auto ref = forms::entity_ref(s_.db, f);
      if (!ref) {
        if (ref.error().kind() == forms::TxFormError::Kind::BadValue) return fail("bad lookup ref " + show(f));
        return fail(ref.error().message());
      }
      const auto& lookup = std::get<forms::EntityRef::LookupRef>(ref->ref);
      if (!s_.schema.get(lookup.attr)->unique)
        return fail("lookup ref " + show(f) + " needs a unique attribute; " + show_attr(s_.idents, lookup.attr) +
                    " is not unique");
      found = s_.db.lookup(lookup.attr, lookup.value);
    }
    // The lookup runs against the database value before this transaction, so a unique value
    // asserted by another form of the same transaction does not resolve here.
    if (!found) return fail("lookup ref " + show(f) + " did not resolve");
    out = EntityPos{*found, kNoSlot};
    return true;
  }

  bool attribute(const Edn& f, EntityId& a, const core::Attribute*& attr) {
    const bool numeric = f.kind() == Kind::Long ||
                         (f.kind() == Kind::Tagged && f.tag() == forms::kTagEid &&
                          f.tagged_value().kind() == Kind::Long);
    if (numeric) {
      const std::int64_t n = f.kind() == Kind::Long ? f.as_long() : f.tagged_value().as_long();
      // Must come before the cast, which would turn -1 into the huge unsigned id 2^64 - 1.
      if (n < 0) return fail("unknown attribute " + show(f));
      a = EntityId(static_cast<std::uint64_t>(n));
    } else {
      auto id = forms::attr_of(s_.idents, f);
      if (!id) return fail(id.error().message());
      a = *id;
    }
    attr = s_.attribute(a);
    if (!attr) return fail("unknown attribute " + show(f));
    return true;
  }

  bool does_not_fit(const core::Attribute& attr, const Edn& f, EntityId a) {
    return fail("value " + show(f) + " does not fit attribute " + show_attr(s_.idents, a) + " of type " +
                std::string(core::value_type_name(attr.value_type)));
  }

  // Reads the value position `f` of attribute `st.a` into st.v (or st.v_slot).
  bool value(Mode mode, const core::Attribute& attr, const Edn& f, std::uint32_t depth, Stmt& st) {
    // With no protection timelines in the schema, the lookup for each attribute is skipped.
    const bool is_protected = !s_.schema.protection_timelines.empty() && s_.schema.is_protected(st.a);
    // Sealed values are handled before the type is looked at, so a protected ref attribute takes
    // this path too. Below this line the value is plaintext, which a protected attribute accepts
    // for Retract and Expected only.
    if (f.kind() == Kind::Tagged && f.tag() == forms::kTagSealed) return sealed(attr, f, is_protected, st);
    if (is_protected && mode == Mode::Assert)
      return fail("attribute " + show_attr(s_.idents, st.a) + " is protected: value " + show(f) + " must be sealed");
    if (attr.value_type == core::ValueType::Ref) return ref_value(mode, attr, f, depth, st);
    if (f.kind() == Kind::Keyword) {
      if (attr.value_type != core::ValueType::Keyword) return does_not_fit(attr, f, st.a);
      st.v = Value::keyword(s_.keywords.intern(f.as_keyword()));
      return true;
    }
    auto v = forms::scalar_value(f, scratch_);
    if (!v) return does_not_fit(attr, f, st.a);
    st.v = forms::coerce(*v, attr.value_type);
    // coerce() may return a value that still has another type; this comparison is what refuses it.
    if (st.v.kind() == Value::Kind::Sealed || st.v.value_type() != attr.value_type) return does_not_fit(attr, f, st.a);
    return true;
  }

  bool ref_value(Mode mode, const core::Attribute& attr, const Edn& f, std::uint32_t depth, Stmt& st) {
    EntityPos pos;
    switch (f.kind()) {
      case Kind::Map:
        if (mode != Mode::Assert) return does_not_fit(attr, f, st.a);
        // Reading the nested map pushes its statements right away, while the statement that refers
        // to it is pushed by the caller after this returns.
        if (!map_entity(f, depth + 1, pos)) return false;
        break;
      case Kind::Long:
        if (f.as_long() < 0) return does_not_fit(attr, f, st.a);
        [[fallthrough]];
      case Kind::Str:
      case Kind::Keyword:
        if (!entity(f, false, pos)) return false;
        break;
      case Kind::Vector:
        if (f.items().size() != 2) return does_not_fit(attr, f, st.a);
        if (!entity(f, false, pos)) return false;
        break;
      case Kind::Tagged:
        if (f.tag() != forms::kTagEid || f.tagged_value().kind() != Kind::Long || f.tagged_value().as_long() < 0)
          return does_not_fit(attr, f, st.a);
        if (!entity(f, false, pos)) return false;
        break;
      default: return does_not_fit(attr, f, st.a);
    }
    // For a slot, pos.id is only a default id, so st.v must not be used as the reference while
    // v_slot is set.
    st.v_slot = pos.slot;
    st.v = Value::ref(pos.id);
    return true;
  }

  bool sealed(const core::Attribute& attr, const Edn& f, bool is_protected, Stmt& st) {
    auto sealed = forms::sealed_value(f);
    if (!sealed) return fail("bad sealed value " + show(f));
    const std::string name = show_attr(s_.idents, st.a);
    if (!is_protected) return fail("sealed value for attribute " + name + ", which is not protected");
    if (sealed->vtype != attr.value_type)
      return fail("sealed value of type " + std::string(core::value_type_name(sealed->vtype)) +
                  " does not fit attribute " + name + " of type " + std::string(core::value_type_name(attr.value_type)));
    // Every entry in the attribute's protection history counts, not just the latest, so a value
    // sealed under an earlier class can still be named in a retraction or as the expected value of
    // a cas.
    bool known_class = false;
    for (const core::ProtectionEntry& entry : s_.schema.protection(st.a).entries)
      known_class = known_class || entry.class_id == sealed->class_;
    if (!known_class)
      return fail("sealed value of class " + sealed->class_.to_string() + " does not fit attribute " + name +
                  ", which was never protected under that class");
    st.v = Value::sealed(std::move(*sealed));
    return true;
  }

  // The side lists hold positions in s_.stmts, so statements must not be erased or reordered
  // afterwards; one that falls away is flagged as dropped instead.
  bool push(Stmt st) {
    const auto index = static_cast<std::uint32_t>(s_.stmts.size());
    if (st.op == Op::Add || st.op == Op::Cas) {
      // Only Add and Cas count as asserting: a tempid that is merely retracted from, or used as a
      // value, stays unasserted. The schema flag never goes back to false, so one schema attribute
      // is enough wherever it stands among the entity's statements.
      if (st.e.is_slot()) {
        Slot& slot = s_.slots[static_cast<std::size_t>(st.e.slot)];
        slot.asserted = true;
        slot.schema = slot.schema || puts_in_schema_partition(st.a);
      }
      if (s_.attribute(st.a)->unique == core::Unique::Identity) s_.identity_stmts.push_back(index);
    }
    if (db::schemadatoms::is_schema_attribute(st.a)) s_.schema_stmts.push_back(index);
    if (st.a == db::attr_id::kTxInstant) s_.has_tx_instant = true;
    s_.stmts.push_back(std::move(st));
    return true;
  }

  std::int32_t new_slot(std::string tempid, bool named) {
    Slot slot;
    slot.tempid = std::move(tempid);
    slot.named = named;
    slot.form = form_;
    s_.slots.push_back(std::move(slot));
    return static_cast<std::int32_t>(s_.slots.size() - 1);
  }

  // Tempids are matched by their text, so "a" in form 0 and "a" in form 5 share a slot, whose form
  // stays 0. Unnamed slots are not entered in the table and can never be found by name.
  std::int32_t slot_for(const std::string& tempid) {
    const auto it = tempids_.find(tempid);
    if (it != tempids_.end()) return it->second;
    const std::int32_t slot = new_slot(tempid, true);
    tempids_.emplace(tempid, slot);
    return slot;
  }

  // UINT32_MAX means no order yet, so the first mention decides and later ones change nothing. The
  // position must be a slot: a known entity carries kNoSlot, which is no index.
  void mark_entity(const EntityPos& e) {
    Slot& slot = s_.slots[static_cast<std::size_t>(e.slot)];
    if (slot.entity_order == UINT32_MAX) slot.entity_order = s_.next_entity_order++;
  }

  TxState& s_;
  std::uint32_t form_ = 0;
  core::KeywordInterner scratch_;  // scalar_value interns only keywords, which never reach it
  std::unordered_map<std::string, std::int32_t> tempids_;
};

}  // namespace

bool read_forms(TxState& state, const edn::Edn& tx_data) {
  // The form index -1 stands for the transaction as a whole, as no single form is to blame.
  if (tx_data.kind() != Kind::Vector) return state.fail("transaction data must be a vector of forms, not " + show(tx_data), -1);
  // The state keeps a pointer to the forms, so tx_data must outlive its use.
  state.forms = &tx_data;
  state.stmts.reserve(tx_data.items().size() * 4);
  // One Reader serves all forms, because its tempid table is what makes a tempid the same entity
  // across them.
  Reader reader(state);
  for (std::size_t i = 0; i < tx_data.items().size(); ++i)
    if (!reader.form(static_cast<std::uint32_t>(i), tx_data.items()[i])) return false;
  return true;
}

}  // namespace zetrel::transactor::detail
