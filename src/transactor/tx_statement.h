#pragma once

// The working state of one transaction between its forms and its datoms.
//
// Reading (tx_reader) turns every form into statements whose entity and
// value positions may still name slots: the entities that tempids and maps
// without :db/id stand for. Resolution (tx_tempids) unifies and upserts the
// slots and allocates the new ones; expansion, the schema rules
// (tx_schema_rules) and emission (tx_processor) then work on statements with
// known entities. Internal to zetrel_transactor_tx.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity_id.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/db.h"
#include "edn/edn.h"
#include "transactor/tx_keywords.h"

namespace zetrel::transactor::detail {

inline constexpr std::int32_t kNoSlot = -1;

enum class Op : std::uint8_t {
  Add,            // assert v
  Retract,        // retract v
  RetractAll,     // [:db/retract e a]: every current value of (e, a)
  Cas,            // assert v when (e, a) currently holds `expected` (absent when !has_expected)
  RetractEntity,  // [:db/retractEntity e]
};

// An entity position: a known id, or a slot whose id is decided by resolution.
struct EntityPos {
  core::EntityId id;
  std::int32_t slot = kNoSlot;
  bool is_slot() const noexcept { return slot != kNoSlot; }
};

struct Stmt {
  Op op = Op::Add;
  bool dropped = false;   // redundant, duplicate or absent: no datom
  EntityPos e;
  core::EntityId a;
  core::Value v;
  std::int32_t v_slot = kNoSlot;  // a Ref value naming a slot
  std::uint32_t form = 0;         // index of the top-level form it came from
  bool has_expected = false;      // Cas only
  core::Value expected;           // Cas only
};

// The entity a tempid, or a map without :db/id, stands for.
struct Slot {
  std::string tempid;          // empty for a map without :db/id
  bool named = false;          // a tempid (else a map without :db/id)
  std::uint32_t form = 0;      // the form where it first appeared
  std::uint32_t entity_order = UINT32_MAX;  // first appearance in entity position
  bool asserted = false;       // the entity of some Add or Cas
  bool schema = false;         // asserts an attribute that puts it in partition 0
  std::int32_t parent = kNoSlot;   // union-find: kNoSlot for a root
  bool resolved = false;           // roots: `id` is decided
  core::EntityId id;
};

// Everything the phases share. `db` is read only.
struct TxState {
  TxState(const db::Db& db_, std::uint64_t t_)
      : db(db_), schema(db_.schema()), idents(db_.idents()), keywords(db_), t(t_),
        tx(core::EntityId::tx(t_ & core::EntityId::kLowMask)) {}

  const db::Db& db;
  const core::Schema& schema;
  const core::Idents& idents;
  KeywordTable keywords;
  std::uint64_t t;
  core::EntityId tx;

  const edn::Edn* forms = nullptr;  // the tx_data items
  std::vector<Stmt> stmts;
  std::vector<Slot> slots;
  std::uint32_t next_entity_order = 0;
  bool tx_tempid_used = false;     // "zetrel.tx" or :db/current-tx appeared
  bool has_expansions = false;     // some RetractAll or RetractEntity statement
  bool has_tx_instant = false;     // some statement on :db/txInstant
  std::vector<std::uint32_t> identity_stmts;  // Add/Cas on unique-identity attributes
  std::vector<std::uint32_t> schema_stmts;    // statements on the ten schema attributes

  struct AttrMemo {
    core::EntityId id;
    const core::Attribute* attr = nullptr;
  };
  std::array<AttrMemo, 64> attr_memo{};

  // The reason of the first rejection, and the form to blame (or none).
  std::string error;
  std::int64_t error_form = -1;

  bool fail(std::string reason, std::int64_t form) {
    if (error.empty()) {
      error = std::move(reason);
      error_form = form;
    }
    return false;
  }

  // schema.get(a) through a small direct-mapped memo: the hot paths ask for
  // the same few attributes once per value.
  const core::Attribute* attribute(core::EntityId a) {
    AttrMemo& m = attr_memo[a.value() % attr_memo.size()];
    if (m.attr != nullptr && m.id == a) return m.attr;
    const core::Attribute* found = schema.get(a);
    if (found) m = AttrMemo{a, found};
    return found;
  }

  // The entity holding `v` for the unique attribute `a` in the database;
  // :db/ident values are looked up in the ident table, which keeps the old
  // names of renamed entities and the built-in idents.
  std::optional<core::EntityId> lookup_unique(core::EntityId a, const core::Value& v) const;
  // `tempid "x"`, or `the map without :db/id`.
  std::string describe_slot(std::int32_t slot) const;

  std::int32_t root(std::int32_t slot) const {
    while (slots[static_cast<std::size_t>(slot)].parent != kNoSlot) slot = slots[static_cast<std::size_t>(slot)].parent;
    return slot;
  }
  // The entity of a position once resolution is done.
  core::EntityId entity_of(const EntityPos& p) const {
    return p.is_slot() ? slots[static_cast<std::size_t>(root(p.slot))].id : p.id;
  }
};

}  // namespace zetrel::transactor::detail
