/*
 * Turns the forms of one transaction into the datoms to commit, or into a rejection that quotes
 * the form at fault. process_transaction sets up a TxState, which holds the statements, keywords
 * and first error, and a Processor that runs its passes over it in a fixed order. The passes first
 * make the statements concrete (ids filled in, retractions expanded), then look for contradictions
 * between them, and then compare them with the database to emit only real changes. Uniqueness and
 * size are checked last, on what was emitted. The database is only read; the new counters and
 * keywords are returned with the datoms.
 */
#include "transactor/tx_processor.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "db/bootstrap.h"
#include "db/datom_range.h"
#include "db/schemadatoms.h"
#include "forms/tx_value.h"
#include "transactor/tx_display.h"
#include "transactor/tx_reader.h"
#include "transactor/tx_schema_rules.h"
#include "transactor/tx_statement.h"
#include "transactor/tx_tempids.h"

namespace zetrel::transactor {

// Counters hold the next unused number and only move up: with next_user at 10, a user entity of t
// 12 makes it 13, and one of t 5 changes nothing. Entities outside partitions 0 and 2 are ignored.
void EntityCounters::observe(core::EntityId e) {
  const std::uint64_t next = e.t() + 1;
  if (e.partition() == 0) next_schema = std::max(next_schema, next);
  else if (e.partition() == 2) next_user = std::max(next_user, next);
}

void EntityCounters::observe_all(std::span<const core::Datom> datoms) {
  for (const core::Datom& d : datoms) observe(d.e());
}

namespace detail {
namespace {

using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;
namespace attr_id = db::attr_id;

// Each step can be undone, so different inputs give different results. The shifts bring high bits
// down into the low ones, which are all that StmtTable's mask looks at.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Equal values must hash alike, or find_or_insert would miss a duplicate. Unequal values may
// collide, since the caller's equality test decides.
std::uint64_t hash_value(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Str: return std::hash<std::string_view>{}(v.as_str());
    case Value::Kind::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Value::Kind::Uuid: return mix(v.as_uuid().hi) ^ v.as_uuid().lo;
    case Value::Kind::Sealed: {
      const core::ByteSpan b = v.as_sealed().body.span();
      return mix(v.as_sealed().class_.value()) ^
             std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    default: return mix(static_cast<std::uint64_t>(v.as_long()) + static_cast<std::uint64_t>(v.kind()));
  }
}

// The multiplication makes the order of the pair count: a plain sum would give (1, 2) and (2, 1)
// the same hash.
std::uint64_t hash_ea(EntityId e, EntityId a) noexcept { return mix(e.value() * 0x9E3779B97F4A7C15ULL + a.value()); }

// A set of statement indices under open addressing; hashing and equality
// belong to the caller, so one table serves (e, a) and (e, a, v) keys.
class StmtTable {
 public:
  // Marks a free bucket and is also what find returns on a miss, so it can never be a statement
  // index.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  explicit StmtTable(std::size_t n) {
    // At least twice as many buckets as statements, rounded up to a power of two so that a mask
    // replaces the modulo: n = 10 gives 32 buckets and mask 31. With at most n entries a free
    // bucket always remains, which is what ends the probe loops below.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, n * 2));
    buckets_.assign(capacity, kEmpty);
    mask_ = capacity - 1;
  }
  // The entry equal to `i`, or `i` after inserting it.
  template <class Eq>
  std::uint32_t find_or_insert(std::uint32_t i, std::uint64_t hash, Eq eq) {
    // Linear probing that wraps at the end of the table. Entries are never removed, so the first
    // free bucket proves that no equal entry exists.
    for (std::size_t b = hash & mask_;; b = (b + 1) & mask_) {
      if (buckets_[b] == kEmpty) {
        buckets_[b] = i;
        return i;
      }
      if (eq(buckets_[b])) return buckets_[b];
    }
  }
  template <class Eq>
  std::uint32_t find(std::uint64_t hash, Eq eq) const {
    // The free bucket is tested first, so eq is never called with kEmpty, which would index past
    // the statements.
    for (std::size_t b = hash & mask_;; b = (b + 1) & mask_) {
      if (buckets_[b] == kEmpty || eq(buckets_[b])) return buckets_[b];
    }
  }

 private:
  std::vector<std::uint32_t> buckets_;
  std::size_t mask_ = 0;
};

// Serves a single transaction: run once and, if it returns true, result once, since result moves
// the datoms out. The TxState and the counters are held by reference and must outlive it.
class Processor {
 public:
  Processor(TxState& s, std::int64_t instant_ms, std::int64_t previous_instant_ms, const EntityCounters& counters)
      : s_(s), instant_(instant_ms), previous_instant_(previous_instant_ms), counters_(counters) {}

  // The order matters. Expansion reads the database by entity id, so the slots must be filled
  // first; tx_instant and the schema check must see the expanded retractions; emit needs the drop
  // marks and the table of find_conflicts; the last two checks read what emit produced. The first
  // pass to return false stops the chain.
  bool run(const edn::Edn& tx_data) {
    return read_forms(s_, tx_data) && resolve_slots(s_, counters_, fresh_) && fill() && expand() && tx_instant() &&
           check_schema_statements(s_) && find_conflicts() && emit() && check_unique() && check_size();
  }

  ProcessedTx result() {
    ProcessedTx out;
    // Only slots that carry a tempid name are reported to the caller.
    for (std::size_t i = 0; i < s_.slots.size(); ++i)
      if (s_.slots[i].named) out.tempids.emplace(s_.slots[i].tempid, s_.entity_of({EntityId(), static_cast<std::int32_t>(i)}));
    if (s_.tx_tempid_used) out.tempids.emplace(std::string(forms::kCurrentTxTempid), s_.tx);
    out.counters = counters_;
    // Has to read datoms_ before it is moved into the result below.
    out.counters.observe_all(datoms_);
    // New entities count even if no datom mentions them in the end, for instance when their only
    // statement was a retraction. Their ids may already be in tempids and must not be handed out
    // again.
    for (EntityId e : fresh_.schema) out.counters.observe(e);
    // user_end is exclusive, and observing the highest id covers the whole range: for 5 to 8 the
    // last id is 7, which moves next_user to at least 8.
    if (fresh_.user_end > fresh_.user_begin) out.counters.observe(EntityId(2 * EntityId::kTxBase + fresh_.user_end - 1));
    out.datoms = std::move(datoms_);
    out.interner = s_.keywords.interner();
    out.new_keywords = s_.keywords.new_keywords();
    out.tx_instant = instant_;
    return out;
  }

 private:
  bool fail(std::string reason, std::int64_t form) { return s_.fail(std::move(reason), form); }
  std::string attr(EntityId a) const { return show_attr(s_.idents, a); }
  std::string value(const Value& v) const { return show_value(v, s_.keywords); }

  // Entities and Ref values of slots become the resolved ids.
  bool fill() {
    // Cannot fail; it returns a bool only so that run can chain it.
    for (Stmt& st : s_.stmts) {
      if (st.e.is_slot()) st.e.id = s_.entity_of(st.e);
      if (st.v_slot != kNoSlot) st.v = Value::ref(s_.entity_of({EntityId(), st.v_slot}));
    }
    return true;
  }

  // [:db/retract e a] and [:db/retractEntity e] become the retractions of
  // what the database holds.
  bool expand() {
    if (!s_.has_expansions) return true;
    std::vector<Stmt> out;
    out.reserve(s_.stmts.size());
    for (Stmt& st : s_.stmts) {
      if (st.op == Op::RetractAll) {
        if (!holds_nothing(st.e.id))
          for (const db::IndexEntry entry : range(IndexOrder::Eavt, st.e.id, st.a, nullptr))
            out.push_back(retraction(entry.datom(), st.form));
      } else if (st.op == Op::RetractEntity) {
        if (st.e.id.partition() == 1)
          return fail("transaction entities cannot be retracted: " + st.e.id.to_string(), st.form);
        retract_entity(st.e.id, st.form, out);
      } else {
        out.push_back(std::move(st));
      }
    }
    s_.stmts = std::move(out);
    // The list holds positions in s_.stmts, which the expansion has shifted: if statement 0
    // becomes three retractions, the old statement 1 is now number 3. The scan also finds
    // :db/txInstant retractions that came out of an expansion, so that tx_instant can refuse them.
    s_.schema_stmts.clear();
    for (std::uint32_t i = 0; i < s_.stmts.size(); ++i) {
      const EntityId a = s_.stmts[i].a;
      if (db::schemadatoms::is_schema_attribute(a)) s_.schema_stmts.push_back(i);
      if (a == attr_id::kTxInstant) s_.has_tx_instant = true;
    }
    return true;
  }

  // Keeps the number of the form it came from, so that a later rejection can quote what the caller
  // wrote.
  static Stmt retraction(const Datom& d, std::uint32_t form) {
    Stmt st;
    st.op = Op::Retract;
    st.e = EntityPos{d.e(), kNoSlot};
    st.a = d.a();
    st.v = d.v();
    st.form = form;
    return st;
  }

  // The entity's datoms, the references to it, and its components, recursively.
  void retract_entity(EntityId root, std::uint32_t form, std::vector<Stmt>& out) {
    // An explicit stack instead of recursion, so deep component trees do not use up the call
    // stack. `seen` ends cycles and visits a component shared by two parents once.
    std::vector<EntityId> todo{root};
    std::set<EntityId> seen;
    while (!todo.empty()) {
      const EntityId e = todo.back();
      todo.pop_back();
      if (!seen.insert(e).second || holds_nothing(e)) continue;
      std::vector<EntityId> components;
      for (const db::IndexEntry entry : range(IndexOrder::Eavt, e, std::nullopt, nullptr)) {
        const Datom& d = entry.datom();
        out.push_back(retraction(d, form));
        const core::Attribute* attribute = s_.schema.get(d.a());
        if (attribute && attribute->is_component && d.v().kind() == Value::Kind::Ref) components.push_back(d.v().as_ref());
      }
      const Value ref = Value::ref(e);
      // A parent's reference to its component turns up twice, among the parent's own datoms and
      // again here. find_conflicts drops the second retraction.
      for (const db::IndexEntry entry : range(IndexOrder::Vaet, std::nullopt, std::nullopt, &ref))
        out.push_back(retraction(entry.datom(), form));
      // Pushed in reverse because the stack is popped from the back, so components are retracted
      // in index order.
      todo.insert(todo.end(), components.rbegin(), components.rend());
    }
  }

  // The instant of the transaction: the caller's, or the one the forms
  // assert on the transaction entity.
  bool tx_instant() {
    if (!s_.has_tx_instant) return true;
    for (const Stmt& st : s_.stmts) {
      if (st.a != attr_id::kTxInstant) continue;
      if (st.op == Op::Retract) return fail("the :db/txInstant of a transaction cannot be retracted", st.form);
      if (st.e.id != s_.tx)
        return fail(":db/txInstant can only be asserted on the transaction entity (:db/current-tx)", st.form);
      // Must be strictly later: after a previous instant of 1000, 1000 is refused and 1001
      // accepted.
      if (st.v.as_instant() <= previous_instant_)
        return fail("transaction instant " + value(st.v) + " is not after the previous transaction's " +
                        value(Value::instant(previous_instant_)),
                    st.form);
      instant_ = st.v.as_instant();
    }
    return true;
  }

  bool same_eav(const Stmt& x, const Stmt& y) const { return x.e.id == y.e.id && x.a == y.a && x.v == y.v; }
  static std::uint64_t hash_eav(const Stmt& st) { return hash_ea(st.e.id, st.a) ^ hash_value(st.v); }

  // Duplicates are dropped; two values for one cardinality-one (e, a), and
  // a datom both asserted and retracted, are refused.
  bool find_conflicts() {
    const std::size_t n = s_.stmts.size();
    StmtTable& eav = eav_.emplace(n);
    StmtTable ea(n);
    // Both flag lists are indexed by k, the first statement with the same (e, a, v), and not by i.
    // If statements 0 and 2 assert the same datom, both get k = 0 and statement 2 is dropped; a
    // statement 5 retracting it also finds k = 0 and is refused.
    asserted_.assign(n, false);
    retracted_.assign(n, false);
    for (std::uint32_t i = 0; i < n; ++i) {
      Stmt& st = s_.stmts[i];
      if (st.dropped) continue;
      const std::uint32_t k = eav.find_or_insert(i, hash_eav(st), [&](std::uint32_t j) { return same_eav(s_.stmts[j], st); });
      if (st.op == Op::Retract) {
        if (asserted_[k]) return both(st);
        if (retracted_[k]) st.dropped = true;
        retracted_[k] = true;
        continue;
      }
      if (retracted_[k]) return both(st);
      if (asserted_[k]) st.dropped = true;  // a dropped cas still checks its expectation
      asserted_[k] = true;
      if (attribute(st.a).cardinality != core::Cardinality::One) continue;
      // Only assertions get this far, so retracting 10 and asserting 11 for the same attribute is
      // no conflict. Asserting 11 and then 12 is, while a repeated 11 passes because the values
      // are equal.
      const std::uint32_t first = ea.find_or_insert(i, hash_ea(st.e.id, st.a), [&](std::uint32_t j) {
        return s_.stmts[j].e.id == st.e.id && s_.stmts[j].a == st.a;
      });
      if (first != i && !(s_.stmts[first].v == st.v))
        return fail("two values for " + attr(st.a) + " of " + st.e.id.to_string() + ": " +
                        value(s_.stmts[first].v) + " and " + value(st.v),
                    st.form);
    }
    return true;
  }

  bool both(const Stmt& st) {
    return fail(attr(st.a) + " " + value(st.v) + " of " + st.e.id.to_string() + " is both asserted and retracted",
                st.form);
  }

  // The datoms in statement order, after the :db/txInstant datom:
  // assertions of values already held and retractions of values not held
  // are left out; an assertion on a cardinality-one attribute is preceded by
  // the retraction of the value it replaces.
  bool emit() {
    datoms_.reserve(s_.stmts.size() + 1);
    // Written even when there are no statements, so datoms_ is never empty after this; check_size
    // relies on that.
    datoms_.emplace_back(s_.tx, attr_id::kTxInstant, Value::instant(instant_), s_.tx, true);
    for (std::uint32_t i = 0; i < s_.stmts.size(); ++i) {
      const Stmt& st = s_.stmts[i];
      // Comes before the dropped test, so a compare-and-set whose new value repeats another
      // assertion can still fail the transaction.
      if (st.op == Op::Cas && !cas_holds(st)) return false;
      if (st.dropped) continue;
      const EntityId e = st.e.id;
      if (st.op == Op::Retract) {
        if (!holds_nothing(e) && !range(IndexOrder::Eavt, e, st.a, &st.v).empty())
          datoms_.emplace_back(e, st.a, st.v, s_.tx, false);
        continue;
      }
      if (st.a == attr_id::kTxInstant) continue;  // it is the first datom
      const core::Attribute& attribute = this->attribute(st.a);
      // An entity without datoms has nothing to replace, which saves the index read in replace.
      if (!holds_nothing(e) && !replace(st, attribute)) continue;
      datoms_.emplace_back(e, st.a, st.v, s_.tx, true);
      // Only assertions that produced a datom are listed. Restating a held value has already gone
      // on to the next statement and cannot take the value from anyone.
      if (attribute.unique) unique_.push_back(i);
    }
    return true;
  }

  // False when the assertion restates a held value; emits the retractions
  // of the values a cardinality-one assertion replaces.
  bool replace(const Stmt& st, const core::Attribute& attribute) {
    // A cardinality-many attribute replaces nothing, so the only question is whether this very
    // value is already held.
    if (attribute.cardinality == core::Cardinality::Many)
      return range(IndexOrder::Eavt, st.e.id, st.a, &st.v).empty();
    bool held = false;
    for (const db::IndexEntry entry : range(IndexOrder::Eavt, st.e.id, st.a, nullptr)) {
      const Value& old = entry.datom().v();
      if (old == st.v) {
        held = true;
        continue;
      }
      // If the transaction also retracts the old value itself, that statement emits the datom, and
      // adding it here would write it twice. Otherwise, with 10 held and 11 asserted, the
      // retraction of 10 lands right before the assertion of 11.
      if (!explicitly_retracted(st.e.id, st.a, old)) datoms_.emplace_back(st.e.id, st.a, old, s_.tx, false);
    }
    return !held;
  }

  bool explicitly_retracted(EntityId e, EntityId a, const Value& v) const {
    const std::uint64_t h = hash_ea(e, a) ^ hash_value(v);
    const std::uint32_t k = eav_->find(h, [&](std::uint32_t j) {
      const Stmt& x = s_.stmts[j];
      return x.e.id == e && x.a == a && x.v == v;
    });
    // The test for kEmpty must come first, because a miss is not a valid index into retracted_.
    return k != StmtTable::kEmpty && retracted_[k];
  }

  // Compares with the value in the database before this transaction; other statements of the same
  // transaction do not count. An expected nil holds only when there is no value.
  bool cas_holds(const Stmt& st) {
    std::optional<Value> current;
    if (!holds_nothing(st.e.id)) {
      const db::DatomRange r = range(IndexOrder::Eavt, st.e.id, st.a, nullptr);
      if (!r.empty()) current = (*r.begin()).datom().v();
    }
    if (st.has_expected ? (current && *current == st.expected) : !current) return true;
    return fail("cas failed: " + attr(st.a) + " of " + st.e.id.to_string() +
                    (current ? " is " + value(*current) : std::string(" has no value")) + ", expected " +
                    (st.has_expected ? value(st.expected) : std::string("nil")),
                st.form);
  }

  // Unique values: one entity per value within the transaction, and none
  // held by another entity that keeps it.
  bool check_unique() {
    if (unique_.empty()) return true;
    // Sorting brings equal (attribute, value) pairs together, so comparing each entry with the one
    // before finds every clash without a second table. The entity as last key fixes the order in
    // which a message names the two.
    std::sort(unique_.begin(), unique_.end(), [&](std::uint32_t x, std::uint32_t y) {
      const Stmt& p = s_.stmts[x];
      const Stmt& q = s_.stmts[y];
      if (p.a != q.a) return p.a < q.a;
      if (const auto c = p.v <=> q.v; c != 0) return c < 0;
      return p.e.id < q.e.id;
    });
    for (std::size_t i = 0; i < unique_.size(); ++i) {
      const Stmt& st = s_.stmts[unique_[i]];
      if (i > 0) {
        const Stmt& prev = s_.stmts[unique_[i - 1]];
        if (prev.a == st.a && prev.v == st.v) {
          if (prev.e.id != st.e.id)
            return fail(unique_kind(st.a) + attr(st.a) + " " + value(st.v) + " is asserted for both " +
                            prev.e.id.to_string() + " and " + st.e.id.to_string(),
                        st.form);
          continue;
        }
      }
      const auto holder = s_.lookup_unique(st.a, st.v);
      // A value may move between entities in one transaction. If 7 holds "x" and is given "y"
      // while 9 is given "x", emit has already written the retraction of 7's "x", so 9 may take
      // it.
      if (holder && *holder != st.e.id && !retracted_here(*holder, st.a, st.v))
        return fail(unique_kind(st.a) + attr(st.a) + " " + value(st.v) + " is held by " + holder->to_string(),
                    st.form);
    }
    return true;
  }

  std::string unique_kind(EntityId a) const {
    return attribute(a).unique == core::Unique::Identity ? "unique identity conflict: " : "unique value conflict: ";
  }

  // Searches the emitted datoms instead of the statements, so that retractions implied by a
  // replacement count too. The linear scan runs only when another entity holds the value.
  bool retracted_here(EntityId e, EntityId a, const Value& v) const {
    return std::any_of(datoms_.begin(), datoms_.end(),
                       [&](const Datom& d) { return !d.added() && d.e() == e && d.a() == a && d.v() == v; });
  }

  bool check_size() {
    // The :db/txInstant datom is not counted, and a transaction of exactly kMaxTxDatoms passes.
    // The -1 below means that no single form is to blame.
    const std::size_t n = datoms_.size() - 1;
    if (n <= kMaxTxDatoms) return true;
    return fail("transaction too large: " + std::to_string(n) + " datoms, the limit is " + std::to_string(kMaxTxDatoms),
                -1);
  }

  // s_.attribute must find `a`, as its result is dereferenced without a test.
  const core::Attribute& attribute(EntityId a) const { return *s_.attribute(a); }

  // True when `e` has no datoms: it is new in this transaction, or the
  // database holds nothing about it (remembered per entity).
  bool holds_nothing(EntityId e) {
    if (fresh_.contains(e)) return true;
    // Statements about the same entity often follow each other, so the last answer is kept in
    // front of the map. Answers stay valid because nothing here writes to the database.
    if (e == last_checked_) return last_empty_;
    const auto [it, inserted] = empty_.try_emplace(e.value(), false);
    if (inserted) it->second = range(IndexOrder::Eavt, e, std::nullopt, nullptr).empty();
    last_checked_ = e;
    last_empty_ = it->second;
    return last_empty_;
  }

  db::DatomRange range(IndexOrder order, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) {
    // Fetched on the first read and then kept, so all reads of the transaction see the same
    // indexes.
    if (!indexes_) indexes_ = s_.db.indexes();
    return db::DatomRange(indexes_, order, db::KeyProbe::components(order, e, a, v));
  }

  TxState& s_;
  std::int64_t instant_;
  std::int64_t previous_instant_;
  const EntityCounters& counters_;
  NewEntities fresh_;
  std::vector<Datom> datoms_;
  std::vector<std::uint32_t> unique_;  // emitted assertions on unique attributes
  std::vector<bool> asserted_;         // by (e, a, v) entry of find_conflicts
  std::vector<bool> retracted_;
  std::optional<StmtTable> eav_;       // (e, a, v) entries, from find_conflicts on
  std::shared_ptr<const db::Indexes> indexes_;
  std::unordered_map<std::uint64_t, bool> empty_;
  EntityId last_checked_{UINT64_MAX};
  bool last_empty_ = false;
};

}  // namespace
}  // namespace detail

std::expected<ProcessedTx, TxRejection> process_transaction(const db::Db& db, const edn::Edn& tx_data,
                                                            std::uint64_t t, std::int64_t instant_ms,
                                                            std::int64_t previous_instant_ms,
                                                            const EntityCounters& counters) {
  detail::TxState state(db, t);
  detail::Processor processor(state, instant_ms, previous_instant_ms, counters);
  if (processor.run(tx_data)) return processor.result();
  std::string message = "transaction rejected: " + state.error;
  // A negative error_form means the rejection belongs to no form, as with the size limit.
  // Otherwise it is an index into the items of tx_data.
  if (state.error_form >= 0)
    message += " in form " + detail::show(tx_data.items()[static_cast<std::size_t>(state.error_form)]);
  return std::unexpected(TxRejection{std::move(message)});
}

}  // namespace zetrel::transactor
