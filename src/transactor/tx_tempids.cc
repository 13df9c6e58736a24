#include "transactor/tx_tempids.h"

#include <algorithm>
#include <compare>
#include <map>

namespace zetrel::transactor::detail {

namespace {

using core::EntityId;

// Who a group of assertions of one identity value belongs to: a slot (its
// root at the time of use) or a known entity.
struct Owner {
  std::int32_t slot = kNoSlot;
  EntityId id;
};

// An identity value: a Value, or a Ref to a slot that is not resolved yet.
struct IdentityKey {
  EntityId a;
  core::Value v;
  std::int32_t slot_root = kNoSlot;
  std::strong_ordering operator<=>(const IdentityKey&) const = default;
  bool operator==(const IdentityKey&) const = default;
};

class Resolver {
 public:
  explicit Resolver(TxState& s) : s_(s) {}

  // Unifies slots that assert one identity value and upserts them onto the
  // entities that hold it, until nothing changes (an identity value may be a
  // Ref to a slot that the previous round resolved).
  bool unify_identities() {
    bool values_name_slots = false;
    for (std::uint32_t i : s_.identity_stmts) values_name_slots = values_name_slots || s_.stmts[i].v_slot != kNoSlot;
    for (std::size_t round = 0; round <= s_.slots.size() + 1; ++round) {
      changed_ = false;
      if (!one_round()) return false;
      if (!changed_ || !values_name_slots) break;
    }
    return true;
  }

  bool allocate(const EntityCounters& counters, NewEntities& fresh) {
    EntityCounters c = counters;
    // Explicit ids of this transaction are never handed out again.
    for (const Stmt& st : s_.stmts)
      if (!st.e.is_slot()) c.observe(st.e.id);
    std::vector<std::int32_t> roots;
    for (std::size_t i = 0; i < s_.slots.size(); ++i) {
      const Slot& slot = s_.slots[i];
      if (slot.parent != kNoSlot || slot.resolved) continue;
      if (!slot.asserted)
        return s_.fail(s_.describe_slot(static_cast<std::int32_t>(i)) +
                           " has no assertions: a new entity needs at least one attribute",
                       slot.form);
      roots.push_back(static_cast<std::int32_t>(i));
    }
    // Entity orders are distinct, so the order is total.
    std::sort(roots.begin(), roots.end(), [&](std::int32_t x, std::int32_t y) {
      return s_.slots[static_cast<std::size_t>(x)].entity_order < s_.slots[static_cast<std::size_t>(y)].entity_order;
    });
    fresh.user_begin = c.next_user;
    for (std::int32_t r : roots) {
      Slot& slot = s_.slots[static_cast<std::size_t>(r)];
      if (slot.schema) {
        while (known_schema_entity(EntityId(c.next_schema))) ++c.next_schema;
        if (c.next_schema >= EntityId::kTxBase) return s_.fail("partition 0 has no entity ids left", slot.form);
        slot.id = c.allocate_schema();
        fresh.schema.push_back(slot.id);
      } else {
        if (c.next_user >= EntityId::kTxBase) return s_.fail("partition 2 has no entity ids left", slot.form);
        slot.id = c.allocate_user();
      }
      slot.resolved = true;
    }
    fresh.user_end = c.next_user;
    std::sort(fresh.schema.begin(), fresh.schema.end());
    return true;
  }

 private:
  bool one_round() {
    std::map<IdentityKey, Owner> groups;
    for (std::uint32_t i : s_.identity_stmts) {
      const Stmt& st = s_.stmts[i];
      IdentityKey key{st.a, st.v, kNoSlot};
      if (st.v_slot != kNoSlot) {
        const Slot& target = s_.slots[static_cast<std::size_t>(s_.root(st.v_slot))];
        if (target.resolved) key.v = core::Value::ref(target.id);
        else key.slot_root = s_.root(st.v_slot);
      }
      const Owner node = st.e.is_slot() ? Owner{st.e.slot, EntityId()} : Owner{kNoSlot, st.e.id};
      const auto [it, inserted] = groups.try_emplace(key, node);
      if (!inserted) {
        if (!unify(it->second, node, st.form)) return false;
        continue;
      }
      if (key.slot_root != kNoSlot) continue;
      if (const auto holder = s_.lookup_unique(st.a, key.v))
        if (!unify(node, Owner{kNoSlot, *holder}, st.form)) return false;
    }
    return true;
  }

  bool unify(Owner x, Owner y, std::uint32_t form) {
    if (x.slot == kNoSlot) std::swap(x, y);
    if (x.slot == kNoSlot) return true;  // two known entities: a unique conflict, reported later
    const std::int32_t rx = s_.root(x.slot);
    if (y.slot == kNoSlot) return settle(rx, y.id, form);
    const std::int32_t ry = s_.root(y.slot);
    if (rx == ry) return true;
    Slot& sx = slot(rx);
    Slot& sy = slot(ry);
    if (sx.resolved && sy.resolved && sx.id != sy.id) return conflict(rx, sx.id, sy.id, form);
    // The root is the named slot, else the earlier one, so that messages name a tempid.
    const bool keep_x = sx.named != sy.named ? sx.named : rx < ry;
    Slot& keep = keep_x ? sx : sy;
    Slot& gone = keep_x ? sy : sx;
    gone.parent = keep_x ? rx : ry;
    keep.asserted = keep.asserted || gone.asserted;
    keep.schema = keep.schema || gone.schema;
    keep.entity_order = std::min(keep.entity_order, gone.entity_order);
    if (!keep.resolved && gone.resolved) {
      keep.resolved = true;
      keep.id = gone.id;
    }
    changed_ = true;
    return true;
  }

  bool settle(std::int32_t r, EntityId id, std::uint32_t form) {
    Slot& s = slot(r);
    if (s.resolved) return s.id == id || conflict(r, s.id, id, form);
    s.resolved = true;
    s.id = id;
    changed_ = true;
    return true;
  }

  bool conflict(std::int32_t r, EntityId x, EntityId y, std::uint32_t form) {
    return s_.fail(s_.describe_slot(r) + " resolves to both " + x.to_string() + " and " + y.to_string(), form);
  }

  // An id of partition 0 that the schema or the ident table already uses
  // (protection classes and idents need not have datoms).
  bool known_schema_entity(EntityId id) const {
    return s_.schema.get(id) || s_.schema.class_(id) || s_.idents.ident(id);
  }

  Slot& slot(std::int32_t i) { return s_.slots[static_cast<std::size_t>(i)]; }

  TxState& s_;
  bool changed_ = false;
};

}  // namespace

bool NewEntities::contains(EntityId e) const {
  if (e == tx) return true;
  if (e.partition() == 2) return e.t() >= user_begin && e.t() < user_end;
  if (e.partition() == 0 && !schema.empty()) return std::binary_search(schema.begin(), schema.end(), e);
  return false;
}

bool resolve_slots(TxState& state, const EntityCounters& counters, NewEntities& fresh) {
  fresh.tx = state.tx;
  Resolver resolver(state);
  return resolver.unify_identities() && resolver.allocate(counters, fresh);
}

}  // namespace zetrel::transactor::detail
