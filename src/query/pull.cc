#include "query/pull.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <utility>

#include "db/indexes.h"
#include "query/boundary.h"

namespace zetrel::query {

using core::EntityId;
using core::Keyword;
using core::Value;
using edn::Edn;
using edn::EdnMap;
using edn::EdnVec;

namespace {

// How many entities a pull may nest inside one another. Each level costs a
// few frames of stack and two or three levels of EDN; the cap keeps a deep
// chain of references within the stack and the result within the nesting
// the payload codec accepts.
constexpr std::size_t kMaxPullNesting = 300;

const Keyword& db_id_keyword() {
  static const Keyword k = Keyword::parse("db/id");
  return k;
}

// The :db/id key, copied into maps rather than made anew for each.
const Edn& db_id_key() {
  static const Edn k = Edn::keyword(db_id_keyword());
  return k;
}

Edn id_edn(EntityId e) { return Edn::long_(boundary::clamp_to_long(e.value())); }

// Writers of a value into an Edn that is there already (a map entry, a
// vector item or a slot): the value is made in its place, where assigning a
// made value would move it through the variant's dispatch and then drop the
// moved-from one. Nothing that can throw runs between dropping the old value
// and making the new one.
void put_map(Edn& out, EdnMap&& entries) noexcept {
  out.~Edn();
  ::new (static_cast<void*>(&out)) Edn(Edn::map(std::move(entries)));
}
void put_vector(Edn& out, EdnVec&& items) noexcept {
  out.~Edn();
  ::new (static_cast<void*>(&out)) Edn(Edn::vector(std::move(items)));
}
void put_long(Edn& out, std::int64_t v) noexcept {
  out.~Edn();
  ::new (static_cast<void*>(&out)) Edn(Edn::long_(v));
}
void put_str(Edn& out, std::string_view text) {
  std::string owned(text);
  out.~Edn();
  ::new (static_cast<void*>(&out)) Edn(Edn::str(std::move(owned)));
}

// The entries of an entity's map of its :db/id alone.
EdnMap id_entries(EntityId e) {
  EdnMap entries = edn::reserved_pairs(1);
  entries.emplace_back(db_id_key(), id_edn(e));
  return entries;
}

QueryResult<SubSelect> parse_subselect(const db::Db& db, const Edn& edn) {
  if (edn.kind() == Edn::Kind::Long) {
    if (edn.as_long() < 0) return std::unexpected(QueryError::parse("bad recursion depth"));
    return SubSelect{SubSelect::Recurse{static_cast<std::uint64_t>(edn.as_long())}};
  }
  if (edn.kind() == Edn::Kind::Symbol && edn.as_symbol() == "...") return SubSelect{SubSelect::Recurse{}};
  auto nested = parse_pattern(db, edn);
  if (!nested) return std::unexpected(std::move(nested.error()));
  return SubSelect{std::make_shared<const PullPattern>(std::move(*nested))};
}

// One readable datom of an entity: its attribute and the value to show,
// either the stored one or one the reader's hydrator opened (held in
// EntityValues::opened).
struct EntityValue {
  EntityId a;
  const Value* v;

  const Value& value() const noexcept { return *v; }
};

// The readable datoms of one entity, in eavt order (so grouped by attribute,
// attributes ascending).
struct EntityValues {
  std::vector<EntityValue> datoms;
  std::vector<Value> opened;  // the values a hydrator opened, in datom order
  // The entries' values of a ranked pattern by place, and which places have
  // one, while its map is made; what a slot holds between entities is left
  // over and never read.
  std::vector<Edn> slots;
  std::vector<std::uint8_t> present;
  // The level's last eavt read, the start of its next one: the entities of
  // one level are mostly read in ascending order (a reference attribute's
  // values are), so the next read is found ahead of it without copying a
  // span or cursor. Emptied when a pull borrows the level unless it was
  // found in the indexes that pull reads (see PullSpare).
  db::IndexSpan eavt;

  std::span<const EntityValue> of(EntityId attr) const {
    const auto range = std::equal_range(datoms.begin(), datoms.end(), attr, Less{});
    return {range.first, range.second};
  }

 private:
  struct Less {
    bool operator()(const EntityValue& d, EntityId a) const { return d.a < a; }
    bool operator()(EntityId a, const EntityValue& d) const { return a < d.a; }
  };
};

// What forward_spec needs of an attribute's definition.
struct AttrTraits {
  bool many = true;
  bool is_ref = false;
  bool component = false;
};

// One read buffer per nesting level, each reused by every entity pulled at
// its level. A level is boxed, so it stays put while deeper levels are added.
using ScratchLevels = std::vector<std::unique_ptr<EntityValues>>;

// The traits of the first few attributes a pull looked up, in one schema.
struct KnownTraits {
  static constexpr std::size_t kAttrs = 8;
  const core::Schema* schema = nullptr;  // the one they come from
  std::array<std::pair<EntityId, AttrTraits>, kAttrs> attrs;
  std::size_t count = 0;
};

// What the thread's last pull leaves to the next one. The levels: a pull
// then allocates no read buffers once the thread has pulled as deep before,
// and a pull of the same indexes starts each level's read from where the
// last one left it (the indexes recognised by address while they live). A
// pull started while another is running on the thread (from a hydrator)
// finds no levels to borrow and brings its own. The traits: pulls of one
// schema look each attribute up once.
struct PullSpare {
  ScratchLevels levels;
  const db::Indexes* levels_in = nullptr;  // where their eavt reads were found
  std::weak_ptr<const db::Indexes> levels_in_alive;
  // The traits' schema is recognised by address while it lives (a schema is
  // never changed once a value holds it).
  KnownTraits traits;
  std::weak_ptr<const core::Schema> traits_alive;
};

PullSpare& pull_spare() {
  thread_local PullSpare spare;
  return spare;
}

// The keyword order of one ident table's current idents, for the maps of
// wildcard patterns: an attribute's place in it stands for its keyword, so
// that ordering a map's keys compares integers. Keywords of the table have
// odd places (equal keywords the same place), and :db/id, when it is not
// one of them, the even place between its neighbours.
struct IdentOrder {
  struct Ident {
    std::uint64_t id;
    std::uint32_t place;
    const Keyword* keyword;
  };
  const core::Idents* idents = nullptr;
  std::weak_ptr<const core::Idents> alive;  // see CachedPattern
  std::vector<Ident> by_id;                 // ascending ids
  std::uint32_t db_id_place = 0;

  const Ident* find(EntityId id) const {
    const auto it = std::ranges::lower_bound(by_id, id.value(), {}, &Ident::id);
    return it != by_id.end() && it->id == id.value() ? &*it : nullptr;
  }

  void build(const core::Idents& table) {
    std::vector<Ident> sorted;
    sorted.reserve(table.by_id.size());
    for (const auto& [id, keyword] : table.by_id) sorted.push_back({id.value(), 0, &keyword});
    std::ranges::sort(sorted, [](const Ident& x, const Ident& y) { return *x.keyword < *y.keyword; });
    std::uint32_t distinct = 0;
    bool db_id_placed = false;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && *sorted[i].keyword != *sorted[i - 1].keyword) ++distinct;
      sorted[i].place = 2 * distinct + 1;
      if (!db_id_placed && !(*sorted[i].keyword < db_id_keyword())) {
        db_id_place = *sorted[i].keyword == db_id_keyword() ? sorted[i].place : 2 * distinct;
        db_id_placed = true;
      }
    }
    if (!db_id_placed) db_id_place = sorted.empty() ? 0 : 2 * distinct + 2;
    std::ranges::sort(sorted, {}, &Ident::id);
    by_id = std::move(sorted);
  }
};

// The order of `db`'s ident table, from the few this thread used lately;
// nullptr when the table is not shared, and so could not be recognised
// again. Valid until the thread's next call.
const IdentOrder* ident_order(const db::Db& db) {
  thread_local std::array<IdentOrder, 2> orders;
  thread_local std::size_t next = 0;
  if (!db.shared_idents()) return nullptr;
  const core::Idents* idents = &db.idents();
  for (const IdentOrder& o : orders) {
    if (o.idents == idents && !o.alive.expired()) return &o;
  }
  IdentOrder& o = orders[next];
  next = (next + 1) % orders.size();
  o.build(*idents);
  o.idents = idents;
  o.alive = db.shared_idents();
  return &o;
}

// A place of no key in an ident order.
constexpr std::uint32_t kNoPlace = ~std::uint32_t{0};

// An attribute the wildcard brings in: its ident and that ident's place in
// the table's keyword order (kNoPlace when unknown).
struct WildcardKey {
  const Keyword* ident = nullptr;
  std::uint32_t place = kNoPlace;
};

class Puller {
 public:
  Puller(const db::Db& db, const db::ReadContext& read, VisitedSet& visited)
      : db_(db), read_(read), visited_(visited), plain_(!read.hydrator() && !read.visibility()),
        indexes_(db.indexes()) {
    PullSpare& spare = pull_spare();
    scratch_ = std::move(spare.levels);
    if (spare.levels_in != indexes_.get() || spare.levels_in_alive.expired()) {
      for (const auto& level : scratch_) level->eavt = db::IndexSpan();
    }
    const core::Schema* schema = &db.schema();
    if (spare.traits.schema == schema && !spare.traits_alive.expired()) traits_ = spare.traits;
    else traits_.schema = schema;
  }
  ~Puller() {
    PullSpare& spare = pull_spare();
    if (spare.levels.size() < scratch_.size()) {
      spare.levels = std::move(scratch_);
      if (spare.levels_in != indexes_.get() || spare.levels_in_alive.expired()) {
        spare.levels_in = indexes_.get();
        spare.levels_in_alive = indexes_;
      }
    }
    if (traits_.count > spare.traits.count || spare.traits.schema != traits_.schema || spare.traits_alive.expired()) {
      spare.traits = traits_;
      spare.traits_alive = db_.shared_schema();
    }
  }
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Writes the entity's map, or nil when the pattern yields no entry, to
  // `out`. Results are written where they go rather than returned: an Edn
  // handed up through every level would be moved once per level.
  QueryResult<void> entity(const PullPattern& pattern, EntityId e, Edn& out) {
    if (++nesting_ > kMaxPullNesting) {
      return std::unexpected(
          QueryError::unsupported("pull nests more than " + std::to_string(kMaxPullNesting) + " entities"));
    }
    if (scratch_.size() < nesting_) {
      scratch_.push_back(std::make_unique<EntityValues>());
      scratch_.back()->datoms.reserve(16);
    }
    auto result = entity_unguarded(pattern, e, *scratch_[nesting_ - 1], out);
    --nesting_;
    return result;
  }

 private:
  // The datoms are borrowed from the database value, which outlives the pull.
  QueryResult<void> read_entity(EntityId e, const std::optional<EntityId>& attr, EntityValues& out) const {
    out.datoms.clear();
    out.eavt.seek_ahead(*indexes_, core::IndexOrder::Eavt, e, attr, nullptr);
    const db::IndexSpan& span = out.eavt;
    if (plain_) {
      for (const db::IndexEntry entry : span) {
        const core::Datom& d = entry.datom();
        out.datoms.push_back({d.a(), &d.v()});
      }
      return {};
    }
    out.opened.clear();
    for (const db::IndexEntry entry : span) {
      const core::Datom& d = entry.datom();
      auto opened = read_.read(db_.schema(), db_.interner(), e, d.a(), d.v());
      if (!opened) continue;  // the reader may not see the attribute
      if (!*opened) return std::unexpected(QueryError::type(opened->error().message()));
      switch ((*opened)->kind()) {
        case db::Hydrated::Kind::Show:
          // Pointed at once every value is opened: `opened` may still move.
          out.opened.push_back((*opened)->value());
          out.datoms.push_back({d.a(), nullptr});
          break;
        case db::Hydrated::Kind::Hidden:
          break;
        case db::Hydrated::Kind::MissingKey:
          return std::unexpected(QueryError::protected_((*opened)->class_id()));
      }
    }
    std::size_t next = 0;
    for (EntityValue& d : out.datoms) d.v = &out.opened[next++];
    return {};
  }

  // The order of entry keys, with keywords (the usual keys) compared
  // without going through the general comparison.
  static bool key_less(const Edn& x, const Edn& y) {
    if (x.kind() == Edn::Kind::Keyword && y.kind() == Edn::Kind::Keyword) return x.as_keyword() < y.as_keyword();
    return x < y;
  }

  // Up to this many entries are ordered by insertion sort.
  static constexpr std::size_t kFewEntries = 16;

  QueryResult<void> entity_unguarded(const PullPattern& pattern, EntityId e, EntityValues& values, Edn& out) {
    // A reader that opens values reads the whole entity whatever the pattern
    // names: a value it fails to open fails the pull.
    // Referred to, not copied: the seek takes the attribute on the stack, and
    // a copy made just before would be read back wider than it was written,
    // which the processor cannot forward from its stores.
    static constexpr std::optional<EntityId> kEveryAttr;
    const std::optional<EntityId>& attr = plain_ ? pattern.only_attr : kEveryAttr;
    if (auto read = read_entity(e, attr, values); !read) return read;
    if (pattern.ranked) {
      return pattern.in_order ? ordered_entries(pattern, e, values, out) : ranked_entries(pattern, e, values, out);
    }
    EdnMap entries;
    std::size_t attrs = 0;
    if (pattern.wildcard) {
      const auto& datoms = values.datoms;
      for (std::size_t i = 0; i < datoms.size(); ++i) attrs += i == 0 || datoms[i - 1].a != datoms[i].a;
    }
    entries.reserve(1 + attrs + pattern.specs.size());
    // The place of each entry's key in the ident table's keyword order, for
    // the first few entries: known for :db/id and the wildcard's attributes,
    // whose keys then compare as integers.
    std::uint32_t places[kFewEntries];
    const auto placed = [&](std::uint32_t place) {
      if (entries.size() <= kFewEntries) places[entries.size() - 1] = place;
    };
    if (pattern.wildcard || pattern.db_id) {
      entries.emplace_back(db_id_key(), id_edn(e));
      placed(pattern.wildcard ? db_id_place() : kNoPlace);
    }
    if (pattern.wildcard) {
      const auto listed = [&](EntityId a) {
        return std::ranges::any_of(pattern.specs,
                                   [&](const PullSpec& s) { return !s.attr.reverse && s.attr.id == a; });
      };
      const auto& datoms = values.datoms;
      for (std::size_t i = 0; i < datoms.size(); ++i) {
        const EntityId a = datoms[i].a;
        if (i > 0 && datoms[i - 1].a == a) continue;
        if (listed(a)) continue;
        const WildcardKey key = wildcard_key(a);
        if (!key.ident) continue;
        Edn& value = entries.emplace_back(Edn::keyword(*key.ident), Edn()).second;
        auto present = forward_spec(pattern, wildcard_spec(), a, values, value);
        if (!present) return std::unexpected(std::move(present.error()));
        if (*present) {
          placed(key.place);
        } else {
          entries.pop_back();
        }
      }
    }
    for (const PullSpec& spec : pattern.specs) {
      Edn& value = entries.emplace_back(spec.as ? *spec.as : Edn::keyword(spec.attr.keyword), Edn()).second;
      auto present = entry_value(pattern, spec, e, values, value);
      if (!present) return std::unexpected(std::move(present.error()));
      if (*present) {
        placed(kNoPlace);
      } else {
        entries.pop_back();
      }
    }
    if (entries.empty()) {
      out = Edn::nil();
      return {};
    }
    if (entries.size() <= kFewEntries) {
      // Sorted by key, the first entry of each key kept: a stable insertion
      // sort of the positions, then one move per kept entry (entries are
      // large to move, positions are not). Two placed keys are in the order
      // of their places, and equal when their places are.
      const std::size_t n = entries.size();
      const auto less = [&](std::size_t x, std::size_t y) {
        if (places[x] != kNoPlace && places[y] != kNoPlace) return places[x] < places[y];
        return key_less(entries[x].first, entries[y].first);
      };
      const auto same = [&](std::size_t x, std::size_t y) {
        if (places[x] != kNoPlace && places[y] != kNoPlace) return places[x] == places[y];
        return entries[x].first == entries[y].first;
      };
      std::size_t order[kFewEntries];
      bool moved = false;
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = i;
        while (j > 0 && less(i, order[j - 1])) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = i;
        moved = moved || j != i || (i > 0 && same(i, order[i - 1]));
      }
      if (!moved) {
        out = Edn::map(std::move(entries));
        return {};
      }
      EdnMap sorted = edn::reserved_pairs(n);
      for (std::size_t k = 0; k < n; ++k) {
        // Equal keys are adjacent, and the first of them, kept, is moved
        // away: the others are compared with its place or its moved copy.
        const std::size_t x = order[k];
        if (k > 0) {
          const std::size_t kept = order[k - 1];
          if (places[x] != kNoPlace && places[kept] != kNoPlace ? places[x] == places[kept]
                                                                 : entries[x].first == sorted.back().first) {
            order[k] = kept;
            continue;
          }
        }
        sorted.push_back(std::move(entries[x]));
      }
      out = Edn::map(std::move(sorted));
      return {};
    }
    // Sorted by key, the first entry of each key kept: positions sorted with
    // the position as tie-break, then one move per kept entry.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const auto c = entries[x].first <=> entries[y].first;
      return c != 0 ? c < 0 : x < y;
    });
    EdnMap sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order) {
      if (!sorted.empty() && sorted.back().first == entries[i].first) continue;
      sorted.push_back(std::move(entries[i]));
    }
    out = Edn::map(std::move(sorted));
    return {};
  }

  // The entity's map when its entries come in pattern order: each is made
  // in its place, and dropped again when it yields no value.
  QueryResult<void> ordered_entries(const PullPattern& pattern, EntityId e, const EntityValues& values, Edn& out) {
    EdnMap entries = edn::reserved_pairs(pattern.keys.size());
    std::size_t r = 0;
    if (pattern.db_id) entries.emplace_back(pattern.keys[r++], id_edn(e));
    for (const PullSpec& spec : pattern.specs) {
      Edn& value = entries.emplace_back(pattern.keys[r++], Edn()).second;
      auto has = entry_value(pattern, spec, e, values, value);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) entries.pop_back();
    }
    if (entries.empty()) {
      out = Edn::nil();
    } else {
      put_map(out, std::move(entries));
    }
    return {};
  }

  // The entity's map when the pattern's key order is known: every value is
  // made in pattern order into its place among the level's slots, then the
  // map is built in place order from the slots that have one.
  QueryResult<void> ranked_entries(const PullPattern& pattern, EntityId e, EntityValues& values, Edn& out) {
    const std::size_t n = pattern.keys.size();
    if (values.slots.size() < n) values.slots.resize(n);
    std::vector<std::uint8_t>& present = values.present;
    present.assign(n, 0);
    std::size_t count = 0;
    if (pattern.db_id) {
      values.slots[pattern.db_id_rank] = id_edn(e);
      present[pattern.db_id_rank] = 1;
      ++count;
    }
    for (std::size_t i = 0; i < pattern.specs.size(); ++i) {
      const std::uint32_t r = pattern.ranks[i];
      auto has = entry_value(pattern, pattern.specs[i], e, values, values.slots[r]);
      if (!has) {
        // What the failed entity's earlier entries made is not kept alive.
        std::fill_n(values.slots.begin(), n, Edn());
        return std::unexpected(std::move(has.error()));
      }
      present[r] = *has;
      count += *has;
    }
    if (count == 0) {
      out = Edn::nil();
      return {};
    }
    EdnMap entries = edn::reserved_pairs(count);
    for (std::size_t r = 0; r < n; ++r) {
      if (present[r]) entries.emplace_back(pattern.keys[r], std::move(values.slots[r]));
    }
    put_map(out, std::move(entries));
    return {};
  }

  // Writes the value of a spec's entry to `out`; false when it yields no
  // entry.
  QueryResult<bool> entry_value(const PullPattern& pattern, const PullSpec& spec, EntityId e,
                                const EntityValues& values, Edn& out) {
    return spec.attr.reverse ? reverse_spec(spec, e, out) : forward_spec(pattern, spec, spec.attr.id, values, out);
  }

  static std::size_t limited(std::size_t n, const PullSpec& spec) {
    return spec.limit ? static_cast<std::size_t>(std::min<std::uint64_t>(n, *spec.limit)) : n;
  }

  // The attribute's traits, looked up in the schema once per thread and
  // schema for the first few attributes (a pattern names few).
  AttrTraits traits(EntityId attr) {
    for (std::size_t i = 0; i < traits_.count; ++i) {
      if (traits_.attrs[i].first == attr) return traits_.attrs[i].second;
    }
    const core::Attribute* def = db_.schema().get(attr);
    AttrTraits t;
    t.many = !def || def->cardinality == core::Cardinality::Many;
    t.is_ref = def && def->value_type == core::ValueType::Ref;
    t.component = def && def->is_component;
    if (traits_.count < traits_.attrs.size()) traits_.attrs[traits_.count++] = {attr, t};
    return t;
  }

  // An attribute the wildcard brings in, looked up once per pull for the
  // first few attributes.
  WildcardKey wildcard_key(EntityId attr) {
    for (std::size_t i = 0; i < known_idents_; ++i) {
      if (idents_[i].attr == attr.value()) return {idents_[i].ident, idents_[i].place};
    }
    WildcardKey key;
    if (const IdentOrder* order = ident_order(db_)) {
      if (const IdentOrder::Ident* ident = order->find(attr)) key = {ident->keyword, ident->place};
    } else {
      key.ident = db_.idents().ident(attr);
    }
    if (known_idents_ < std::size(idents_)) idents_[known_idents_++] = {attr.value(), key.ident, key.place};
    return key;
  }

  // The place of :db/id in the keyword order of the table's idents.
  std::uint32_t db_id_place() const {
    const IdentOrder* order = ident_order(db_);
    return order ? order->db_id_place : kNoPlace;
  }

  // The options of an attribute the wildcard brings in: the defaults.
  static const PullSpec& wildcard_spec() {
    static const PullSpec spec;
    return spec;
  }

  // Writes the entry's value for forward attribute `attr` with the options
  // of `spec` to `out`; false when the attribute yields no entry.
  QueryResult<bool> forward_spec(const PullPattern& pattern, const PullSpec& spec, EntityId attr,
                                 const EntityValues& values, Edn& out) {
    const auto all = values.of(attr);
    const auto vs = all.first(limited(all.size(), spec));
    if (vs.empty()) {
      if (!spec.default_) return false;
      out = *spec.default_;
      return true;
    }
    const AttrTraits t = traits(attr);
    if (!t.many) {
      if (!t.is_ref) {
        put_value(vs.front().value(), out);
        return true;
      }
      if (auto r = render_value(pattern, spec, t, vs.front().value(), out); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    EdnVec rendered = edn::reserved_items(vs.size());
    if (!t.is_ref) {
      for (const EntityValue& d : vs) put_value(d.value(), rendered.emplace_back());
    } else {
      for (const EntityValue& d : vs) {
        if (auto r = render_value(pattern, spec, t, d.value(), rendered.emplace_back()); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
    }
    put_vector(out, std::move(rendered));
    return true;
  }

  QueryResult<void> render_value(const PullPattern& pattern, const PullSpec& spec, const AttrTraits& t,
                                 const Value& v, Edn& out) {
    if (t.is_ref && v.kind() == Value::Kind::Ref) return render_ref(pattern, spec, t.component, v.as_ref(), out);
    put_value(v, out);
    return {};
  }

  // A value as it shows in a pull, references as ids. The commonest kinds are
  // written without the general conversion's call (which converts them
  // alike), and that call is kept out of line: it would make every caller
  // save the registers it uses.
  void put_value(const Value& v, Edn& out) const {
    switch (v.kind()) {
      case Value::Kind::Long: put_long(out, v.as_long()); break;
      case Value::Kind::Str: put_str(out, v.as_str()); break;
      default: put_converted(v, out);
    }
  }
  [[gnu::noinline]] void put_converted(const Value& v, Edn& out) const {
    out = boundary::value_to_edn(&db_.interner(), &db_.idents(), v);
  }

  QueryResult<bool> reverse_spec(const PullSpec& spec, EntityId e, Edn& out) {
    std::vector<EntityId> referrers;
    if (read_.visible(spec.attr.id)) {
      const Value target = Value::ref(e);
      for (const db::IndexEntry entry : db_.seek(core::IndexOrder::Vaet, std::nullopt, spec.attr.id, &target)) {
        if (spec.limit && referrers.size() >= *spec.limit) break;
        referrers.push_back(entry->e());
      }
    }
    if (referrers.empty()) {
      if (!spec.default_) return false;
      out = *spec.default_;
      return true;
    }
    const bool component = traits(spec.attr.id).component;
    EdnVec rendered;
    for (const EntityId r : referrers) {
      if (spec.sub.recurse()) return std::unexpected(QueryError::parse("recursion is not supported on reverse refs"));
      Edn& pulled = rendered.emplace_back();
      if (const PullPattern* nested = spec.sub.nested()) {
        if (auto ok = entity(*nested, r, pulled); !ok) return std::unexpected(std::move(ok.error()));
      } else {
        put_map(pulled, id_entries(r));
      }
      if (component) break;
    }
    out = component ? std::move(rendered.front()) : Edn::vector(std::move(rendered));
    return true;
  }

  // Pulls `target` with `pattern` while it is on the visited path.
  QueryResult<void> visit(const PullPattern& pattern, EntityId target, Edn& out) {
    visited_.push_back(target);
    auto result = entity(pattern, target, out);
    visited_.pop_back();
    return result;
  }

  QueryResult<void> render_ref(const PullPattern& enclosing, const PullSpec& spec, bool component, EntityId target,
                               Edn& out) {
    if (std::find(visited_.rbegin(), visited_.rend(), target) != visited_.rend()) {
      put_map(out, id_entries(target));
      return {};
    }
    if (spec.sub.is_none()) {
      if (!component) {
        put_map(out, id_entries(target));
        return {};
      }
      static const PullPattern everything = [] {
        PullPattern p;
        p.wildcard = true;
        p.db_id = true;
        return p;
      }();
      return visit(everything, target, out);
    }
    if (const PullPattern* nested = spec.sub.nested()) return visit(*nested, target, out);
    const SubSelect::Recurse& rec = *spec.sub.recurse();
    if (rec.depth && *rec.depth == 0) {
      put_map(out, id_entries(target));
      return {};
    }
    // One recursion step further down this attribute: every recursing spec
    // of the same attribute and direction that has a depth loses one level
    // (unbounded ones stay unbounded, so then the pattern is unchanged).
    const auto same_bounded = [&](const PullSpec& s) {
      const auto* r = s.sub.recurse();
      return r && r->depth && s.attr.reverse == spec.attr.reverse && s.attr.id == spec.attr.id;
    };
    if (std::ranges::none_of(enclosing.specs, same_bounded)) return visit(enclosing, target, out);
    PullPattern deeper = enclosing;
    for (PullSpec& s : deeper.specs) {
      if (!same_bounded(s)) continue;
      auto& depth = std::get<SubSelect::Recurse>(s.sub.node).depth;
      if (*depth > 0) --*depth;
    }
    return visit(deeper, target, out);
  }

  const db::Db& db_;
  const db::ReadContext& read_;
  VisitedSet& visited_;
  const bool plain_;  // the reader sees every datom as stored
  std::size_t nesting_ = 0;
  // Held for the pull: every level's read is found in them.
  const std::shared_ptr<const db::Indexes> indexes_;
  ScratchLevels scratch_;
  KnownTraits traits_;
  // The wildcard keys looked up so far, the first known_idents_ entries; the
  // others are left unmade, so that pulls without a wildcard do not pay for
  // filling them.
  struct KnownIdent {
    std::uint64_t attr;
    const Keyword* ident;
    std::uint32_t place;
  };
  KnownIdent idents_[16];
  std::size_t known_idents_ = 0;
};

}  // namespace

QueryResult<PullAttr> resolve_attr(const db::Db& db, const Keyword& keyword) {
  if (keyword.name().starts_with('_')) {
    const Keyword forward(keyword.namespace_opt(), keyword.name().substr(1));
    const auto id = db.idents().entid(forward);
    if (!id) return std::unexpected(QueryError::unknown_ident(forward));
    return PullAttr{true, *id, keyword};
  }
  const auto id = db.idents().entid(keyword);
  if (!id) return std::unexpected(QueryError::unknown_ident(keyword));
  return PullAttr{false, *id, keyword};
}

QueryResult<PullSpec> parse_attr_spec(const db::Db& db, const Edn& spec, SubSelect sub) {
  PullSpec out;
  out.sub = std::move(sub);
  if (spec.kind() == Edn::Kind::Keyword) {
    auto attr = resolve_attr(db, spec.as_keyword());
    if (!attr) return std::unexpected(std::move(attr.error()));
    out.attr = std::move(*attr);
    return out;
  }
  if (spec.kind() != Edn::Kind::Vector) return std::unexpected(QueryError::parse("bad attribute spec " + spec.to_string()));
  const EdnVec& items = spec.items();
  if (items.empty()) return std::unexpected(QueryError::parse("empty attribute spec"));
  if (items[0].kind() != Edn::Kind::Keyword) {
    return std::unexpected(QueryError::parse("bad attribute spec " + spec.to_string()));
  }
  auto attr = resolve_attr(db, items[0].as_keyword());
  if (!attr) return std::unexpected(std::move(attr.error()));
  out.attr = std::move(*attr);
  for (std::size_t i = 1; i < items.size(); i += 2) {
    const Edn& name = items[i];
    if (i + 1 >= items.size()) return std::unexpected(QueryError::parse("attribute option requires a value"));
    const Edn& value = items[i + 1];
    const std::string_view option = name.kind() == Edn::Kind::Keyword ? name.as_keyword().name() : std::string_view();
    if (option == "as") {
      out.as = value;
    } else if (option == "default") {
      out.default_ = value;
    } else if (option == "limit") {
      if (value.is_nil()) {
        out.limit = std::nullopt;
      } else if (value.kind() == Edn::Kind::Long && value.as_long() >= 0) {
        out.limit = static_cast<std::uint64_t>(value.as_long());
      } else {
        return std::unexpected(QueryError::parse("bad :limit value"));
      }
    } else {
      return std::unexpected(QueryError::parse("unknown attribute option " + name.to_string()));
    }
  }
  return out;
}

namespace {

// Works out PullPattern::ranks (the place of every entry's key among the
// pattern's keys, when the keys are known and distinct) and only_attr.
void index_pattern(PullPattern& p) {
  p.ranked = false;
  p.in_order = false;
  p.ranks.clear();
  p.keys.clear();
  p.only_attr.reset();
  if (p.wildcard) return;
  for (const PullSpec& spec : p.specs) {
    if (spec.attr.reverse) continue;
    if (p.only_attr && *p.only_attr != spec.attr.id) {
      p.only_attr.reset();
      break;
    }
    p.only_attr = spec.attr.id;
  }
  const std::size_t first_spec = p.db_id ? 1 : 0;
  EdnVec keys;
  keys.reserve(p.specs.size() + first_spec);
  if (p.db_id) keys.push_back(Edn::keyword(db_id_keyword()));
  for (const PullSpec& spec : p.specs) keys.push_back(spec.as ? *spec.as : Edn::keyword(spec.attr.keyword));
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return (keys[x] <=> keys[y]) < 0; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (keys[order[k]] == keys[order[k - 1]]) return;  // which entry a key keeps depends on the entity
  }
  std::vector<std::uint32_t> rank(keys.size());
  for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<std::uint32_t>(k);
  p.keys.reserve(keys.size());
  for (const std::uint32_t k : order) p.keys.push_back(keys[k]);
  if (p.db_id) p.db_id_rank = rank[0];
  p.ranks.assign(rank.begin() + static_cast<std::ptrdiff_t>(first_spec), rank.end());
  p.ranked = true;
  p.in_order = std::ranges::is_sorted(order);
}

// The patterns this thread parsed lately. An entry stands for its pattern
// parsed against one ident table, which it recognises by address while the
// table lives (the weak reference says whether it does: a table is never
// changed once a database value holds it, and a new one at the same
// address is a different table).
struct CachedPattern {
  Edn source;
  const core::Idents* idents = nullptr;
  std::weak_ptr<const core::Idents> idents_alive;
  std::shared_ptr<const PullPattern> parsed;
};

struct PatternCache {
  static constexpr std::size_t kEntries = 8;
  std::array<CachedPattern, kEntries> entries;
  std::size_t next = 0;  // the entry to replace next (round robin)
};

PatternCache& pattern_cache() {
  thread_local PatternCache cache;
  return cache;
}

}  // namespace

QueryResult<PullPattern> parse_pattern(const db::Db& db, const Edn& pattern) {
  if (pattern.kind() != Edn::Kind::Vector && pattern.kind() != Edn::Kind::List) {
    return std::unexpected(QueryError::parse("pull pattern must be a vector"));
  }
  PullPattern out;
  out.specs.reserve(pattern.items().size());
  auto add = [&](const Edn& spec, SubSelect sub) -> QueryResult<void> {
    auto parsed = parse_attr_spec(db, spec, std::move(sub));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.specs.push_back(std::move(*parsed));
    return {};
  };
  for (const Edn& elem : pattern.items()) {
    QueryResult<void> ok;
    switch (elem.kind()) {
      case Edn::Kind::Keyword:
        if (elem.as_keyword() == db_id_keyword()) {
          out.db_id = true;
        } else {
          ok = add(elem, SubSelect{});
        }
        break;
      case Edn::Kind::Symbol:
        if (elem.as_symbol() != "*") return std::unexpected(QueryError::parse("bad pull spec " + elem.to_string()));
        out.wildcard = true;
        break;
      case Edn::Kind::Vector:
        ok = add(elem, SubSelect{});
        break;
      case Edn::Kind::Map:
        for (const auto& [key, value] : elem.pairs()) {
          auto sub = parse_subselect(db, value);
          if (!sub) return std::unexpected(std::move(sub.error()));
          ok = add(key, std::move(*sub));
          if (!ok) break;
        }
        break;
      default:
        return std::unexpected(QueryError::parse("bad pull spec " + elem.to_string()));
    }
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  index_pattern(out);
  return out;
}

QueryResult<Edn> pull_entity(const db::Db& db, const db::ReadContext& read, const PullPattern& pattern, EntityId entity,
                             VisitedSet& visited) {
  Edn out;
  if (auto ok = Puller(db, read, visited).entity(pattern, entity, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

QueryResult<std::shared_ptr<const PullPattern>> cached_pattern(const db::Db& db, const Edn& pattern) {
  PatternCache& cache = pattern_cache();
  const core::Idents* idents = &db.idents();
  for (const CachedPattern& c : cache.entries) {
    if (c.parsed && c.idents == idents && !c.idents_alive.expired() && c.source == pattern) return c.parsed;
  }
  auto parsed = parse_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto shared = std::make_shared<const PullPattern>(std::move(*parsed));
  if (db.shared_idents()) {
    CachedPattern& slot = cache.entries[cache.next];
    cache.next = (cache.next + 1) % PatternCache::kEntries;
    slot = CachedPattern{pattern, idents, db.shared_idents(), shared};
  }
  return shared;
}

QueryResult<Edn> pull_with(const db::Db& db, const PullPattern& pattern, EntityId entity,
                           const db::ReadContext& read) {
  // The thread's last path, lent as the levels are: a pull started from a
  // hydrator during this one finds none and brings its own.
  thread_local VisitedSet spare;
  VisitedSet visited = std::move(spare);
  visited.clear();
  if (visited.capacity() == 0) visited.reserve(8);
  visited.push_back(entity);
  auto result = pull_entity(db, read, pattern, entity, visited);
  if (spare.capacity() < visited.capacity()) spare = std::move(visited);
  return result;
}

QueryResult<Edn> pull_with(const db::Db& db, const Edn& pattern, EntityId entity, const db::ReadContext& read) {
  auto parsed = cached_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return pull_with(db, **parsed, entity, read);
}

}  // namespace zetrel::query
