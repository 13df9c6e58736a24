#pragma once

// Pull: one entity of a database value as a nested EDN map, shaped by a pull
// pattern (which attributes, under which keys, how many values, defaults, and
// how far to follow references).
//
// Patterns are EDN; attribute idents resolve against the database value at
// parse time. pull_with keeps the last few patterns it parsed on each thread
// (for the ident table they were resolved against), so pulling many entities
// with one pattern parses it once. Each entity is read with one eavt prefix
// scan and every attribute is served from that read. Pull consumes no query
// fuel. A failure anywhere in the tree fails the whole pull.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword.h"
#include "db/db.h"
#include "db/read_context.h"
#include "edn/edn.h"
#include "query/error.h"

namespace zetrel::query {

// How many values an attribute yields unless its pattern says otherwise.
inline constexpr std::uint64_t kDefaultPullLimit = 1000;

struct PullAttr {
  bool reverse = false;  // the keyword's name begins with `_`
  core::EntityId id;     // the attribute entity
  core::Keyword keyword; // as written, `_` included

  bool operator==(const PullAttr&) const = default;
};

struct PullPattern;

// What to do with a referenced entity.
struct SubSelect {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Recurse {
    std::optional<std::uint64_t> depth;  // nothing: unbounded (`...`)
    bool operator==(const Recurse&) const = default;
  };
  // Nested patterns are immutable once parsed and shared by copies.
  std::variant<None, std::shared_ptr<const PullPattern>, Recurse> node;

  bool is_none() const noexcept { return node.index() == 0; }
  const PullPattern* nested() const noexcept;
  const Recurse* recurse() const noexcept { return std::get_if<Recurse>(&node); }
};

struct PullSpec {
  PullAttr attr;
  std::optional<edn::Edn> as;
  std::optional<std::uint64_t> limit = kDefaultPullLimit;  // nothing: `:limit nil`
  std::optional<edn::Edn> default_;
  SubSelect sub;
};

struct PullPattern {
  std::vector<PullSpec> specs;  // pattern order
  bool wildcard = false;        // `*`
  bool db_id = false;           // `:db/id`

  // Where the entries go in the map, worked out once by parse_pattern: with
  // no wildcard and no two entries under one key, the map's key order is
  // known before any entity is read. `ranks[i]` is the place of spec i's key
  // among the pattern's keys in order, `db_id_rank` that of :db/id, and
  // `keys` the keys in that order. Without (`ranked` false) the entries are
  // sorted by key on every pull.
  bool ranked = false;
  std::vector<std::uint32_t> ranks;
  std::uint32_t db_id_rank = 0;
  std::vector<edn::Edn> keys;  // by place
  // Ranked, and the places follow the pattern's order (:db/id first): then
  // each entry is made where it stays, as its value is made.
  bool in_order = false;
  // Set by parse_pattern when, without a wildcard, every forward spec names
  // this one attribute: then an entity is read for that attribute alone.
  std::optional<core::EntityId> only_attr;
};

inline const PullPattern* SubSelect::nested() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const PullPattern>>(&node);
  return p ? p->get() : nullptr;
}

// The entities on the path from the root to the entity being pulled, root
// first. A path is short, so a vector searched from the end serves it best.
using VisitedSet = std::vector<core::EntityId>;

// Parses `pattern` (a list or vector) against `db`'s idents.
QueryResult<PullPattern> parse_pattern(const db::Db& db, const edn::Edn& pattern);
// An attribute with options: a keyword, or [keyword option value ...].
QueryResult<PullSpec> parse_attr_spec(const db::Db& db, const edn::Edn& spec, SubSelect sub);
// A keyword as an attribute: `_name` is the reverse of `name`; either must be
// an ident (UnknownIdent naming the forward keyword otherwise).
QueryResult<PullAttr> resolve_attr(const db::Db& db, const core::Keyword& keyword);

// The entity as a map, or nil when the pattern yields no entry.
QueryResult<edn::Edn> pull_entity(const db::Db& db, const db::ReadContext& read, const PullPattern& pattern,
                                  core::EntityId entity, VisitedSet& visited);

// Parses the pattern and pulls `entity`, the root of the visited set. A
// pattern this thread parsed lately against the same ident table is not
// parsed again.
QueryResult<edn::Edn> pull_with(const db::Db& db, const edn::Edn& pattern, core::EntityId entity,
                                const db::ReadContext& read);
// Pulls `entity` with a pattern parsed against `db`'s idents.
QueryResult<edn::Edn> pull_with(const db::Db& db, const PullPattern& pattern, core::EntityId entity,
                                const db::ReadContext& read);
// The parsed pattern pull_with uses: parse_pattern's, shared with the
// thread's recent pulls of the same pattern against the same ident table.
QueryResult<std::shared_ptr<const PullPattern>> cached_pattern(const db::Db& db, const edn::Edn& pattern);

}  // namespace zetrel::query
