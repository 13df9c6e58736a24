#include "query/pull.h"

#include <algorithm>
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

Edn id_edn(EntityId e) { return Edn::long_(boundary::clamp_to_long(e.value())); }

Edn id_map(EntityId e) { return Edn::map({{Edn::keyword(db_id_keyword()), id_edn(e)}}); }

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

// The readable datoms of one entity, in eavt order (so grouped by attribute,
// attributes ascending).
struct EntityValues {
  std::vector<std::pair<EntityId, Value>> datoms;

  std::span<const std::pair<EntityId, Value>> of(EntityId attr) const {
    const auto range = std::equal_range(datoms.begin(), datoms.end(), attr, Less{});
    return {range.first, range.second};
  }

 private:
  struct Less {
    bool operator()(const std::pair<EntityId, Value>& d, EntityId a) const { return d.first < a; }
    bool operator()(EntityId a, const std::pair<EntityId, Value>& d) const { return a < d.first; }
  };
};

class Puller {
 public:
  Puller(const db::Db& db, const db::ReadContext& read, VisitedSet& visited)
      : db_(db), read_(read), visited_(visited) {}

  QueryResult<Edn> entity(const PullPattern& pattern, EntityId e) {
    if (++nesting_ > kMaxPullNesting) {
      return std::unexpected(
          QueryError::unsupported("pull nests more than " + std::to_string(kMaxPullNesting) + " entities"));
    }
    auto result = entity_unguarded(pattern, e);
    --nesting_;
    return result;
  }

 private:
  QueryResult<EntityValues> read_entity(EntityId e) const {
    EntityValues out;
    out.datoms.reserve(16);  // an entity's datoms, mostly without regrowing
    for (const db::IndexEntry entry : db_.datoms(core::IndexOrder::Eavt, e, std::nullopt, nullptr)) {
      const core::Datom& d = entry.datom();
      auto opened = read_.read(db_.schema(), db_.interner(), e, d.a(), d.v());
      if (!opened) continue;  // the reader may not see the attribute
      if (!*opened) return std::unexpected(QueryError::type(opened->error().message()));
      switch ((*opened)->kind()) {
        case db::Hydrated::Kind::Show:
          out.datoms.emplace_back(d.a(), (*opened)->value());
          break;
        case db::Hydrated::Kind::Hidden:
          break;
        case db::Hydrated::Kind::MissingKey:
          return std::unexpected(QueryError::protected_((*opened)->class_id()));
      }
    }
    return out;
  }

  // Up to this many entries are ordered by insertion sort.
  static constexpr std::size_t kFewEntries = 16;

  QueryResult<Edn> entity_unguarded(const PullPattern& pattern, EntityId e) {
    auto values = read_entity(e);
    if (!values) return std::unexpected(std::move(values.error()));
    EdnMap entries;
    entries.reserve(pattern.specs.size() + 1);
    if (pattern.wildcard || pattern.db_id) entries.emplace_back(Edn::keyword(db_id_keyword()), id_edn(e));
    if (pattern.wildcard) {
      const auto listed = [&](EntityId a) {
        return std::ranges::any_of(pattern.specs,
                                   [&](const PullSpec& s) { return !s.attr.reverse && s.attr.id == a; });
      };
      const auto& datoms = values->datoms;
      for (std::size_t i = 0; i < datoms.size(); ++i) {
        const EntityId a = datoms[i].first;
        if (i > 0 && datoms[i - 1].first == a) continue;
        if (listed(a)) continue;
        const Keyword* ident = db_.idents().ident(a);
        if (!ident) continue;
        PullSpec spec;
        spec.attr = PullAttr{false, a, *ident};
        if (auto ok = add_entry(pattern, spec, e, *values, entries); !ok) return std::unexpected(ok.error());
      }
    }
    for (const PullSpec& spec : pattern.specs) {
      if (auto ok = add_entry(pattern, spec, e, *values, entries); !ok) return std::unexpected(ok.error());
    }
    if (entries.empty()) return Edn::nil();
    if (entries.size() <= kFewEntries) {
      // Sorted by key, the first entry of each key kept: a stable insertion
      // sort, then the later entries of equal keys dropped.
      for (std::size_t i = 1; i < entries.size(); ++i) {
        std::size_t j = i;
        while (j > 0 && entries[i].first < entries[j - 1].first) --j;
        if (j != i) {
          std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(j), entries.begin() + static_cast<std::ptrdiff_t>(i),
                      entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
      }
      const auto same_key = [](const auto& x, const auto& y) { return x.first == y.first; };
      entries.erase(std::unique(entries.begin(), entries.end(), same_key), entries.end());
      return Edn::map(std::move(entries));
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
    entries = std::move(sorted);
    return Edn::map(std::move(entries));
  }

  QueryResult<void> add_entry(const PullPattern& pattern, const PullSpec& spec, EntityId e,
                              const EntityValues& values, EdnMap& entries) {
    auto entry = spec.attr.reverse ? reverse_spec(spec, e) : forward_spec(pattern, spec, values);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) {
      entries.emplace_back(spec.as ? *spec.as : Edn::keyword(spec.attr.keyword), std::move(**entry));
    }
    return {};
  }

  static std::size_t limited(std::size_t n, const PullSpec& spec) {
    return spec.limit ? static_cast<std::size_t>(std::min<std::uint64_t>(n, *spec.limit)) : n;
  }

  // The entry's value, or nothing when the attribute yields no entry.
  QueryResult<std::optional<Edn>> forward_spec(const PullPattern& pattern, const PullSpec& spec,
                                               const EntityValues& values) {
    const auto all = values.of(spec.attr.id);
    const auto vs = all.first(limited(all.size(), spec));
    if (vs.empty()) return spec.default_;
    const core::Attribute* def = db_.schema().get(spec.attr.id);
    const bool many = !def || def->cardinality == core::Cardinality::Many;
    const bool is_ref = def && def->value_type == core::ValueType::Ref;
    const bool component = def && def->is_component;
    EdnVec rendered;
    rendered.reserve(many ? vs.size() : 1);
    for (const auto& [a, v] : vs) {
      if (is_ref && v.kind() == Value::Kind::Ref) {
        auto r = render_ref(pattern, spec, component, v.as_ref());
        if (!r) return std::unexpected(std::move(r.error()));
        rendered.push_back(std::move(*r));
      } else {
        rendered.push_back(boundary::value_to_edn(&db_.interner(), &db_.idents(), v));
      }
      if (!many) break;
    }
    if (!many) return std::move(rendered.front());
    return Edn::vector(std::move(rendered));
  }

  QueryResult<std::optional<Edn>> reverse_spec(const PullSpec& spec, EntityId e) {
    std::vector<EntityId> referrers;
    if (read_.visible(spec.attr.id)) {
      const Value target = Value::ref(e);
      for (const db::IndexEntry entry : db_.datoms(core::IndexOrder::Vaet, std::nullopt, spec.attr.id, &target)) {
        if (spec.limit && referrers.size() >= *spec.limit) break;
        referrers.push_back(entry->e());
      }
    }
    if (referrers.empty()) return spec.default_;
    const core::Attribute* def = db_.schema().get(spec.attr.id);
    const bool component = def && def->is_component;
    EdnVec rendered;
    for (const EntityId r : referrers) {
      if (spec.sub.recurse()) return std::unexpected(QueryError::parse("recursion is not supported on reverse refs"));
      if (const PullPattern* nested = spec.sub.nested()) {
        auto pulled = entity(*nested, r);
        if (!pulled) return std::unexpected(std::move(pulled.error()));
        rendered.push_back(std::move(*pulled));
      } else {
        rendered.push_back(id_map(r));
      }
      if (component) break;
    }
    if (component) return std::move(rendered.front());
    return Edn::vector(std::move(rendered));
  }

  // Pulls `target` with `pattern` while it is on the visited path.
  QueryResult<Edn> visit(const PullPattern& pattern, EntityId target) {
    visited_.insert(target);
    auto result = entity(pattern, target);
    visited_.erase(target);
    return result;
  }

  QueryResult<Edn> render_ref(const PullPattern& enclosing, const PullSpec& spec, bool component, EntityId target) {
    if (visited_.contains(target)) return id_map(target);
    if (spec.sub.is_none()) {
      if (!component) return id_map(target);
      static const PullPattern everything{{}, true, true};
      return visit(everything, target);
    }
    if (const PullPattern* nested = spec.sub.nested()) return visit(*nested, target);
    const SubSelect::Recurse& rec = *spec.sub.recurse();
    if (rec.depth && *rec.depth == 0) return id_map(target);
    // One recursion step further down this attribute: every recursing spec
    // of the same attribute and direction that has a depth loses one level
    // (unbounded ones stay unbounded, so then the pattern is unchanged).
    const auto same_bounded = [&](const PullSpec& s) {
      const auto* r = s.sub.recurse();
      return r && r->depth && s.attr.reverse == spec.attr.reverse && s.attr.id == spec.attr.id;
    };
    if (std::ranges::none_of(enclosing.specs, same_bounded)) return visit(enclosing, target);
    PullPattern deeper = enclosing;
    for (PullSpec& s : deeper.specs) {
      if (!same_bounded(s)) continue;
      auto& depth = std::get<SubSelect::Recurse>(s.sub.node).depth;
      if (*depth > 0) --*depth;
    }
    return visit(deeper, target);
  }

  const db::Db& db_;
  const db::ReadContext& read_;
  VisitedSet& visited_;
  std::size_t nesting_ = 0;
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

QueryResult<PullPattern> parse_pattern(const db::Db& db, const Edn& pattern) {
  if (pattern.kind() != Edn::Kind::Vector && pattern.kind() != Edn::Kind::List) {
    return std::unexpected(QueryError::parse("pull pattern must be a vector"));
  }
  PullPattern out;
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
  return out;
}

QueryResult<Edn> pull_entity(const db::Db& db, const db::ReadContext& read, const PullPattern& pattern, EntityId entity,
                             VisitedSet& visited) {
  return Puller(db, read, visited).entity(pattern, entity);
}

QueryResult<Edn> pull_with(const db::Db& db, const Edn& pattern, EntityId entity, const db::ReadContext& read) {
  auto parsed = parse_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  VisitedSet visited{entity};
  return pull_entity(db, read, *parsed, entity, visited);
}

}  // namespace zetrel::query
