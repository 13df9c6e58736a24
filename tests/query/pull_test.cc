// Pull over a small graph of nodes: pattern parsing and its errors, wildcard
// and :db/id, limits, keys and defaults, forward and reverse references,
// components, nested patterns and bounded / unbounded recursion over a cycle,
// and what the reader may not see.
//
//   id  :n/name  :n/next  :n/parts (component)  :n/tags      :n/secret
//   1   "a"      2        -                     -            "open"
//   2   "b"      3        -                     -            -
//   3   "c"      10       -                     -            -
//   10  "d"      1        -                     -            -
//   4   -        -        5, 6                  -            -
//   5   "p5"     -        -                     -            -
//   6   "p6"     -        -                     -            -
//   7   -        -        -                     0 .. 1499    -
//   8   no datoms
//   9   -        -        5                     -            -
//   11  -        9        -                     -            -

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "edn_builders.h"
#include "query/pull.h"

namespace zetrel::query::testing {
namespace {

using core::EntityId;
using core::Value;

// The order of the ids matters as well as their being distinct: kNodeName (200) lies below
// kNodeSecret (204), and where WildcardKeysSortByEachTablesIdents gives both attributes one
// keyword, the value it expects is the one stored under 200.
constexpr EntityId kNodeName{200}, kNext{201}, kParts{202}, kTags{203}, kNodeSecret{204};

// Builds the table above as a database value in a single transaction. The cardinality of :n/tags
// is a parameter so that PullsOfOneThreadReadEachValueAsItsOwn can put the very same datoms, all
// 1500 tags included, under a schema that allows one value.
db::Db graph(core::Cardinality tags = core::Cardinality::Many) {
  core::Schema schema;
  core::Idents idents;
  // Enters an attribute under the same id in both the schema and the ident table. Both are handed
  // to the database further down, so each attribute has to be defined before that point.
  auto def = [&](EntityId id, const char* ident, core::ValueType type, core::Cardinality card, bool component) {
    core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.cardinality = card;
    a.is_component = component;
    schema.insert(a);
    idents.insert(core::Keyword::parse(ident), id);
  };
  using core::Cardinality;
  using core::ValueType;
  def(kNodeName, "n/name", ValueType::Str, Cardinality::One, false);
  def(kNext, "n/next", ValueType::Ref, Cardinality::One, false);
  // The one component attribute. The expectations depend on the flag twice: forward, its targets
  // come out in full instead of as id maps; in reverse, the result is a single map instead of a
  // vector.
  def(kParts, "n/parts", ValueType::Ref, Cardinality::Many, true);
  def(kTags, "n/tags", ValueType::Long, tags, false);
  def(kNodeSecret, "n/secret", ValueType::Str, Cardinality::One, false);
  const db::Db empty =
      db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
  const EntityId tx = EntityId::tx(1);
  std::vector<core::Datom> ds;
  // Collects assertions only (the final `true`), all stamped with the same transaction. A
  // retraction would carry `false`, as in the renames of PullsOfOneThreadReadEachValueAsItsOwn.
  auto add = [&](std::uint64_t e, EntityId a, Value v) { ds.emplace_back(EntityId(e), a, std::move(v), tx, true); };
  auto ref = [](std::uint64_t e) { return Value::ref(EntityId(e)); };
  add(1, kNodeName, Value::str("a"));
  add(1, kNext, ref(2));
  add(1, kNodeSecret, Value::str("open"));
  add(2, kNodeName, Value::str("b"));
  add(2, kNext, ref(3));
  add(3, kNodeName, Value::str("c"));
  // From here the walk over :n/next goes on to 10, whose own reference leads back to 1. The cycle
  // 1, 2, 3, 10, 1 is what unbounded recursion has to stop on.
  add(3, kNext, ref(10));
  add(10, kNodeName, Value::str("d"));
  add(10, kNext, ref(1));
  add(4, kParts, ref(5));
  add(4, kParts, ref(6));
  add(5, kNodeName, Value::str("p5"));
  add(6, kNodeName, Value::str("p6"));
  // More values than the 1000 that a pull without :limit is expected to return, so that the
  // default limit and `:limit nil` give different results.
  for (int i = 0; i < 1500; ++i) add(7, kTags, Value::long_(i));
  // Gives component 5 a second owner beside entity 4. The reverse pull of :n/_parts on 5 is still
  // expected to give one map, {:db/id 4}.
  add(9, kParts, ref(5));
  // Gives entity 9 a referrer, so that :n/_next has something to follow there. The pattern in
  // WorkedOutPatternsPullAsSortedOnes that combines :n/parts with recursion on :n/_next needs an
  // entity that has both.
  add(11, kNext, ref(9));
  return empty.apply_transaction(1, ds);
}

// Built on the first call and then shared by the tests. They derive changed databases from it with
// with_naming and apply_transaction, which return new values, so no test sees the changes of
// another.
const db::Db& the_graph() {
  static const db::Db db = graph();
  return db;
}

// Parses and pulls in one step. A failure comes back as the string "error: <message>", so a test
// can compare an expected error like any other result, and an unexpected one shows its text in the
// mismatch.
Edn pull(std::uint64_t e, EdnVec pattern, const db::ReadContext& read = {}) {
  auto out = pull_with(the_graph(), V(std::move(pattern)), EntityId(e), read);
  return out ? *out : S("error: " + out.error().message());
}

// Copies both arguments into locals, so each is evaluated once although it is used for the
// comparison and again for the message. The do/while makes it one statement. Commas inside a
// braced list are fine only while the list stands within the parentheses of a call such as M(...)
// or pull(...).
#define EXPECT_EDN(got, want)                    \
  do {                                           \
    const Edn g_ = (got), w_ = (want);           \
    EXPECT_EQ(g_, w_) << "got " << g_.to_string() << "\nwant " << w_.to_string(); \
  } while (0)

const Edn kId = K("db/id"), kName = K("n/name"), kNextKw = K("n/next");

// The form in which a reference appears when it is not expanded: a map with only the id.
Edn idmap(std::int64_t e) { return M({{kId, L(e)}}); }

// Half-open: longs(0, 10) holds 0 to 9, so `to - from` is the number of values and matches a limit
// directly.
Edn longs(std::int64_t from, std::int64_t to) {
  EdnVec out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(L(i));
  return V(std::move(out));
}

// Entity 8 shows where the id comes from: a wildcard or an explicit :db/id yields it without any
// datom, while a pattern that asks only for absent attributes gives nil, not an empty map.
TEST(Pull, EntitiesWithoutDatoms) {
  EXPECT_EDN(pull(8, {Y("*")}), idmap(8));
  EXPECT_EDN(pull(8, {kName}), Edn::nil());
  EXPECT_EDN(pull(8, {kId, kName}), idmap(8));
}

// A limit keeps the lowest values: 10 of the 1500 tags are 0 to 9. When two specs produce the same
// key, the earlier one in the pattern wins, so :k holds the reference to 2 and not "a". Beside a
// wildcard, an attribute with its own spec appears only under that spec's key: "N" is there,
// :n/name is not.
TEST(Pull, LimitsKeysAndDefaults) {
  const struct {
    const char* label;
    std::uint64_t e;
    EdnVec pattern;
    Edn expected;
  } cases[] = {
      {"default limit", 7, {K("n/tags")}, M({{K("n/tags"), longs(0, 1000)}})},
      {"no limit", 7, {V({K("n/tags"), K("limit"), Edn::nil()})}, M({{K("n/tags"), longs(0, 1500)}})},
      {"explicit limit", 7, {V({K("n/tags"), K("limit"), L(10)})}, M({{K("n/tags"), longs(0, 10)}})},
      {"a limit of 0 leaves no values, so the default applies", 7, {V({K("n/tags"), K("limit"), L(0), K("default"), L(-1)})},
       M({{K("n/tags"), L(-1)}})},
      {"as a string", 1, {V({kName, K("as"), S("label")})}, M({{S("label"), S("a")}})},
      {"default for a missing attribute", 5, {kName, V({K("n/tags"), K("default"), L(0)})},
       M({{kName, S("p5")}, {K("n/tags"), L(0)}})},
      {"first of equal keys", 1, {V({kNextKw, K("as"), K("k")}), V({kName, K("as"), K("k")})},
       M({{K("k"), idmap(2)}})},
      {"wildcard leaves explicit forward attributes to their specs", 1, {Y("*"), V({kName, K("as"), S("N")})},
       M({{kId, L(1)}, {kNextKw, idmap(2)}, {K("n/secret"), S("open")}, {S("N"), S("a")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EDN(pull(c.e, c.pattern), c.expected);
  }
}

// A recursive spec applies the pattern around it again at each level, which is why :n/name turns
// up all the way down. Depth counts the expanded references: from 1 with depth 2, entities 2 and 3
// are expanded and 10 stays an id map; with depth 0 already 2 does. Without a bound, 2, 3 and 10
// are expanded, and the reference back to 1 ends as {:db/id 1}.
TEST(Pull, FollowsReferences) {
  const struct {
    const char* label;
    std::uint64_t e;
    EdnVec pattern;
    Edn expected;
  } cases[] = {
      {"plain reference", 1, {kNextKw}, M({{kNextKw, idmap(2)}})},
      {"nested pattern", 1, {M({{kNextKw, V({kName})}})}, M({{kNextKw, M({{kName, S("b")}})}})},
      {"component expanded in full", 4, {K("n/parts")},
       M({{K("n/parts"), V({M({{kId, L(5)}, {kName, S("p5")}}), M({{kId, L(6)}, {kName, S("p6")}})})}})},
      {"component under a wildcard", 4, {Y("*")},
       M({{kId, L(4)},
          {K("n/parts"), V({M({{kId, L(5)}, {kName, S("p5")}}), M({{kId, L(6)}, {kName, S("p6")}})})}})},
      {"reverse", 2, {K("n/_next")}, M({{K("n/_next"), V({idmap(1)})}})},
      {"reverse with a nested pattern", 2, {M({{K("n/_next"), V({kName})}})},
       M({{K("n/_next"), V({M({{kName, S("a")}})})}})},
      {"reverse of a component gives one entity", 5, {K("n/_parts")}, M({{K("n/_parts"), idmap(4)}})},
      {"reverse without referrers", 4, {K("n/_next")}, Edn::nil()},
      {"unbounded recursion stops at the entity already on the path", 1, {kName, M({{kNextKw, Y("...")}})},
       M({{kName, S("a")},
          {kNextKw,
           M({{kName, S("b")},
              {kNextKw, M({{kName, S("c")}, {kNextKw, M({{kName, S("d")}, {kNextKw, idmap(1)}})}})}})}})},
      {"depth 2 expands two levels", 1, {kName, M({{kNextKw, L(2)}})},
       M({{kName, S("a")}, {kNextKw, M({{kName, S("b")}, {kNextKw, M({{kName, S("c")}, {kNextKw, idmap(10)}})}})}})},
      {"depth 0 gives the id map", 1, {kName, M({{kNextKw, L(0)}})}, M({{kName, S("a")}, {kNextKw, idmap(2)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EDN(pull(c.e, c.pattern), c.expected);
  }
}

// Messages are compared in full, so rewording an error means changing it here. For an unknown
// reverse attribute the message names the forward ident, :n/nope, without the underscore.
TEST(Pull, RefusesBadPatterns) {
  const struct {
    const char* label;
    Edn pattern;
    const char* error;
  } cases[] = {
      {"not a vector", L(5), "query parse error: pull pattern must be a vector"},
      {"a string", V({S("x")}), "query parse error: bad pull spec \"x\""},
      {"another symbol", V({Y("name")}), "query parse error: bad pull spec name"},
      {"negative depth", V({M({{kNextKw, L(-1)}})}), "query parse error: bad recursion depth"},
      {"nested non-pattern", V({M({{kNextKw, S("x")}})}), "query parse error: pull pattern must be a vector"},
      {"empty option vector", V({V({})}), "query parse error: empty attribute spec"},
      {"option vector without a keyword", V({V({S("x")})}), "query parse error: bad attribute spec [\"x\"]"},
      {"bad map key", V({M({{S("k"), V({kName})}})}), "query parse error: bad attribute spec \"k\""},
      {"negative limit", V({V({kName, K("limit"), L(-1)})}), "query parse error: bad :limit value"},
      {"text limit", V({V({kName, K("limit"), S("1")})}), "query parse error: bad :limit value"},
      {"option without value", V({V({kName, K("as")})}), "query parse error: attribute option requires a value"},
      {"unknown option", V({V({kName, K("foo"), L(1)})}), "query parse error: unknown attribute option :foo"},
      {"unknown attribute", V({K("n/nope")}), "unknown ident :n/nope"},
      {"unknown reverse attribute", V({K("n/_nope")}), "unknown ident :n/nope"},
      {"recursion on a reverse attribute", V({M({{K("n/_next"), Y("...")}})}),
       "query parse error: recursion is not supported on reverse refs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases go through pull_with and not parse_pattern because the last one does parse:
    // WorkedOutPatternsPullAsSortedOnes parses the same spec. Recursion on a reverse reference is
    // refused during the pull, here at entity 2, which entity 1 refers to.
    auto out = pull_with(the_graph(), c.pattern, EntityId(2), {});
    ASSERT_FALSE(out) << out->to_string();
    EXPECT_EQ(out.error().message(), c.error);
  }
}

// Hides "open" and refuses "p5" as if its class key were missing.
class TestHydrator : public db::ValueHydrator {
 public:
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& value) const override {
    // Goes by the value alone and ignores entity and attribute, so a string that another entity
    // shared would be treated the same. The kind is tested first because as_str is meant for
    // strings, and references and longs pass through here too.
    if (value.kind() == Value::Kind::Str && value.as_str() == "open") return db::Hydrated::hidden();
    if (value.kind() == Value::Kind::Str && value.as_str() == "p5") return db::Hydrated::missing_key(EntityId(77));
    return db::Hydrated::show(value);
  }
};

TEST(Pull, ShowsOnlyWhatTheReaderMaySee) {
  const db::ReadContext hydrating(std::make_shared<TestHydrator>(), nullptr);
  // A hidden value leaves no trace: :n/secret is missing from the result altogether, with neither
  // nil nor an error in its place. A missing key, in contrast, is an error.
  EXPECT_EDN(pull(1, {Y("*")}, hydrating), M({{kId, L(1)}, {kNextKw, idmap(2)}, {kName, S("a")}}));
  // A locked value anywhere in the tree fails the whole pull.
  EXPECT_EDN(pull(4, {K("n/parts")}, hydrating),
             S("error: protection class 77 is not readable without its key"));
  auto hidden = std::make_shared<db::AttrVisibility>();
  // Hiding an attribute has to work in both directions. Entity 1 loses its :n/next, and entity 2
  // loses :n/_next, which would otherwise reveal that 1 refers to it.
  hidden->hidden = {kNext};
  const db::ReadContext blind(nullptr, hidden);
  EXPECT_EDN(pull(1, {kName, kNextKw}, blind), M({{kName, S("a")}}));
  EXPECT_EDN(pull(2, {kName, K("n/_next")}, blind), M({{kName, S("b")}}));
}

// Refuses "open" (an :n/secret value) as if its class key were missing.
class RefusingHydrator : public db::ValueHydrator {
 public:
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& value) const override {
    // In this graph only entity 1 holds "open". The id 78 differs from TestHydrator's 77, so an
    // error message tells which hydrator refused.
    if (value.kind() == Value::Kind::Str && value.as_str() == "open") return db::Hydrated::missing_key(EntityId(78));
    return db::Hydrated::show(value);
  }
};

// `p` without what parse_pattern works out ahead (the places of the keys and
// the single attribute read), nested patterns included: pulled with it, every
// entity is read whole and its entries sorted by key.
PullPattern worked_out_dropped(const PullPattern& p) {
  // Works on a copy, since the parsed pattern is pulled with as well. Whatever further field
  // parse_pattern comes to work out ahead must be reset here too; otherwise the reference takes
  // the same shortcut as the pull it is compared with, and a mistake in it goes unnoticed.
  PullPattern out = p;
  out.ranked = false;
  out.in_order = false;
  out.ranks.clear();
  out.keys.clear();
  out.db_id_rank = 0;
  out.only_attr.reset();
  for (PullSpec& spec : out.specs) {
    if (const PullPattern* nested = spec.sub.nested()) {
      // Nested patterns are held as pointers to const and shared with `p`, so each is replaced by
      // a stripped copy instead of being changed in place. The recursion ends at specs that have
      // no nested pattern.
      spec.sub.node = std::make_shared<const PullPattern>(worked_out_dropped(*nested));
    }
  }
  return out;
}

// Renders errors as `pull` does, which lets two pulls be compared even when both are expected to
// fail: they must then fail with the same message.
Edn outcome(const QueryResult<Edn>& r) { return r ? *r : S("error: " + r.error().message()); }

// Pulls each pattern in three ways for each reader and entity: with the worked-out fields dropped,
// from the unparsed pattern, and from the parsed one. The first is the reference, and the other
// two must match it, errors included.
TEST(Pull, WorkedOutPatternsPullAsSortedOnes) {
  struct Case {
    Edn pattern;
    // False in the cases with a wildcard and in those where two specs give the same key, such as
    // [:n/name :n/name] or an :as that repeats another spec's key.
    bool ranked;
    // Compares the keys of the result and not the attributes. [:n/name :db/id] is in order because
    // the id's place in the pattern does not count, and [:n/_next :n/name] is because '_' sorts
    // before 'n'. [:n/next :n/name] is not.
    bool in_order;  // the keys' order is the pattern's (:db/id first)
    // Set when the forward specs all read one attribute. :db/id and reverse references do not
    // count, so [:n/_next :n/name] gives kNodeName, while a pattern with only a reverse reference
    // gives nothing. Two specs on the same attribute still count as one.
    std::optional<EntityId> only_attr;
  };
  const Edn kTagsKw = K("n/tags"), kPartsKw = K("n/parts"), kSecret = K("n/secret");
  const std::vector<Case> cases = {
      Case{V({kName}), true, true, kNodeName},
      Case{V({kNextKw, kName}), true, false, std::nullopt},
      Case{V({kName, kId}), true, true, kNodeName},
      Case{V({M({{kNextKw, V({kName, kNextKw})}})}), true, true, kNext},
      Case{V({kName, M({{kNextKw, Y("...")}})}), true, true, std::nullopt},
      Case{V({M({{kNextKw, L(2)}}), kName}), true, false, std::nullopt},
      Case{V({K("n/_next"), kName}), true, true, kNodeName},
      Case{V({M({{K("n/_next"), V({kName})}})}), true, true, std::nullopt},
      Case{V({M({{kNextKw, V({kId})}})}), true, true, kNext},
      Case{V({V({kName, K("as"), kId}), kId}), false, false, kNodeName},
      Case{V({kName, V({kName, K("as"), S("x")})}), true, false, kNodeName},
      Case{V({kName, kName}), false, false, kNodeName},
      Case{V({V({kTagsKw, K("limit"), L(3)}), V({kName, K("default"), S("none")})}), true, false, std::nullopt},
      Case{V({V({kName, K("default"), S("none")}), M({{kNextKw, V({kName})}}), M({{kPartsKw, V({kId, kName})}}),
              V({kSecret, K("default"), Edn::nil()}), V({kTagsKw, K("limit"), L(3)})}),
           true, true, std::nullopt},
      Case{V({V({kSecret, K("default"), Edn::nil()}), V({kName, K("as"), kSecret})}), false, false, std::nullopt},
      Case{V({Y("*"), kName}), false, false, std::nullopt},
      Case{V({kPartsKw}), true, true, kParts},
      // Two specs that fail differently for entity 9 (a component the
      // hydrating reader cannot open, recursion on a reverse reference):
      // the error is the first one's in pattern order.
      Case{V({kPartsKw, M({{K("n/_next"), Y("...")}})}), true, false, kParts},
      Case{V({M({{kPartsKw, V({kName})}}), V({kName, K("limit"), Edn::nil()})}), true, false, std::nullopt},
  };
  auto hidden = std::make_shared<db::AttrVisibility>();
  hidden->hidden = {kNext};
  // The position in this list is the reader number in the trace: 0 sees everything, 1 hides "open"
  // and fails on "p5", 2 fails on "open", and 3 does not see :n/next.
  const std::vector<db::ReadContext> readers = {
      db::ReadContext(),
      db::ReadContext(std::make_shared<TestHydrator>(), nullptr),
      db::ReadContext(std::make_shared<RefusingHydrator>(), nullptr),
      db::ReadContext(nullptr, hidden),
  };
  const db::Db& db = the_graph();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pattern.to_string());
    const auto parsed = parse_pattern(db, c.pattern);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->ranked, c.ranked);
    EXPECT_EQ(parsed->in_order, c.in_order);
    EXPECT_EQ(parsed->only_attr, c.only_attr);
    const PullPattern sorted = worked_out_dropped(*parsed);
    for (std::size_t r = 0; r < readers.size(); ++r) {
      // Includes 8, which has no datoms, and 999, which the graph does not mention at all, so
      // empty results are compared too.
      for (const std::uint64_t e : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 999}) {
        SCOPED_TRACE("reader " + std::to_string(r) + ", entity " + std::to_string(e));
        // pull_entity is called directly here, so the test itself supplies the path, which begins
        // with the entity being pulled. A new set for each pull keeps one reference from
        // influencing the next.
        VisitedSet visited{EntityId(e)};
        const Edn want = outcome(pull_entity(db, readers[r], sorted, EntityId(e), visited));
        EXPECT_EDN(outcome(pull_with(db, c.pattern, EntityId(e), readers[r])), want);
        EXPECT_EDN(outcome(pull_with(db, *parsed, EntityId(e), readers[r])), want);
      }
    }
  }
  // A reader that cannot open one value of an entity fails the pull, even
  // of an attribute that value is not in.
  const db::ReadContext refusing(std::make_shared<RefusingHydrator>(), nullptr);
  EXPECT_EDN(pull(1, {kName}, refusing), S("error: protection class 78 is not readable without its key"));
}

// Pulls one and the same pattern from databases whose idents differ. If the attribute resolved for
// one were reused for another, "a" and "open" would change places, as :n/name means attribute 200
// in the graph and 204 in `renamed`.
TEST(Pull, RepeatedPatternsResolveAgainstEachDatabasesIdents) {
  // The same graph with :n/name and :n/secret naming each other's attribute.
  core::Idents swapped = the_graph().idents();
  swapped.insert(core::Keyword::parse("n/name"), kNodeSecret);
  swapped.insert(core::Keyword::parse("n/secret"), kNodeName);
  const db::Db renamed = the_graph().with_naming(swapped, the_graph().shared_interner());
  const Edn pattern = V({K("n/name")});
  // The databases take turns, so from the second round on each of them meets a pattern that was
  // last resolved against the other.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EDN(outcome(pull_with(the_graph(), pattern, EntityId(1), {})), M({{kName, S("a")}}));
    EXPECT_EDN(outcome(pull_with(renamed, pattern, EntityId(1), {})), M({{kName, S("open")}}));
  }
  // A database without the attribute refuses the pattern the others took.
  core::Idents without = the_graph().idents();
  without.by_keyword.erase(core::Keyword::parse("n/name"));
  const db::Db unnamed = the_graph().with_naming(without, the_graph().shared_interner());
  EXPECT_EDN(outcome(pull_with(unnamed, pattern, EntityId(1), {})), S("error: unknown ident :n/name"));
  // The refusal just before must not stick to the pattern either: the graph still has to accept
  // it.
  EXPECT_EDN(outcome(pull_with(the_graph(), pattern, EntityId(1), {})), M({{kName, S("a")}}));
}

// The renames are inserted on top of the existing idents, so an attribute that is not listed keeps
// its keyword. That is how 200 and 204 both come to be :n/name in the second case, where "a" from
// the lower id stays and "open" is dropped. In the last case 204 collides with :db/id and the
// entity's own id wins.
TEST(Pull, WildcardKeysSortByEachTablesIdents) {
  // Renamed attributes of the graph, so that ident order differs from id
  // order, two attributes share a keyword, or a keyword sorts before :db/id.
  const struct {
    const char* label;
    std::vector<std::pair<const char*, EntityId>> renames;
    Edn expected;  // entity 1 with [*]
  } cases[] = {
      {"swapped names", {{"n/name", kNodeSecret}, {"n/secret", kNodeName}},
       M({{kId, L(1)}, {kName, S("open")}, {kNextKw, idmap(2)}, {K("n/secret"), S("a")}})},
      {"one keyword for two attributes: the first attribute's entry", {{"n/name", kNodeSecret}},
       M({{kId, L(1)}, {kName, S("a")}, {kNextKw, idmap(2)}})},
      {"a keyword without namespace sorts first", {{"label", kNodeName}},
       M({{K("label"), S("a")}, {kId, L(1)}, {kNextKw, idmap(2)}, {K("n/secret"), S("open")}})},
      {"an attribute named :db/id: the id's entry", {{"db/id", kNodeSecret}},
       M({{kId, L(1)}, {kName, S("a")}, {kNextKw, idmap(2)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::Idents idents = the_graph().idents();
    for (const auto& [keyword, id] : c.renames) idents.insert(core::Keyword::parse(keyword), id);
    const db::Db renamed = the_graph().with_naming(idents, the_graph().shared_interner());
    // Renamed and original table alternate, and the second round repeats both, so a key order
    // remembered from one table would show up as a wrong result for the other.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EDN(outcome(pull_with(renamed, V({Y("*")}), EntityId(1), {})), c.expected);
      EXPECT_EDN(outcome(pull_with(the_graph(), V({Y("*")}), EntityId(1), {})),
                 M({{kId, L(1)}, {kName, S("a")}, {kNextKw, idmap(2)}, {K("n/secret"), S("open")}}));
    }
  }
}

TEST(Pull, PullsOfOneThreadReadEachValueAsItsOwn) {
  // A pull starts its reads from where the thread's last pull left them and
  // keeps the attributes' traits it looked up: neither may carry over to a
  // value with other indexes or another schema. `renamed` is the graph with
  // every name changed (same schema, other indexes); `single` holds the same
  // datoms under a schema where :n/tags has one value.
  const db::Db& db = the_graph();
  const EntityId tx2 = EntityId::tx(2);
  std::vector<core::Datom> renames;
  for (const auto& [e, name] : std::vector<std::pair<std::uint64_t, const char*>>{
           {1, "a"}, {2, "b"}, {3, "c"}, {5, "p5"}, {6, "p6"}, {10, "d"}}) {
    // Each rename is a retraction of the old name followed by an assertion of the new one, with an
    // apostrophe added. The old names are spelled out again here and must match those in graph(),
    // or the retraction would not meet its datom.
    renames.emplace_back(EntityId(e), kNodeName, Value::str(name), tx2, false);
    renames.emplace_back(EntityId(e), kNodeName, Value::str(std::string(name) + "'"), tx2, true);
  }
  const db::Db renamed = db.apply_transaction(2, renames);
  const db::Db single = graph(core::Cardinality::One);
  const db::Db* values[] = {&db, &renamed, &single};
  const Edn patterns[] = {
      V({kName, M({{kNextKw, V({kName})}})}),
      V({M({{K("n/parts"), V({kName})}})}),
      V({V({K("n/tags"), K("limit"), L(2)})}),
      V({Y("*")}),
  };
  // Indexes into `values` and `patterns` plus the entity, so that the same list can be run twice:
  // once for the references and once in sequence on this thread.
  struct Pull {
    std::size_t value, pattern;
    std::uint64_t e;
  };
  // Entities ascending (each read ahead of the last) and descending, the
  // value changing with each: every entity of every value once per pattern.
  const std::uint64_t entities[] = {1, 2, 3, 4, 7, 10, 10, 7, 4, 3, 2, 1};
  std::vector<Pull> pulls;
  for (std::size_t p = 0; p < std::size(patterns); ++p) {
    for (std::size_t shift = 0; shift < std::size(values); ++shift) {
      for (std::size_t i = 0; i < std::size(entities); ++i) {
        // With shift 0 the values go 0, 1, 2, 0 and so on; the other shifts start at 1 and 2.
        // Neighbouring pulls therefore never use the same value, and the two 10s in the middle
        // read one entity from two values back to back. In total 4 patterns, 3 shifts and 12
        // entities make 144 pulls.
        pulls.push_back({(i + shift) % std::size(values), p, entities[i]});
      }
    }
  }
  // The reference: each pull alone on a thread of its own.
  std::vector<Edn> want(pulls.size());
  for (std::size_t i = 0; i < pulls.size(); ++i) {
    const Pull& p = pulls[i];
    // A new thread has no previous pull to start from, which is what makes its result a reference.
    // Joining at once runs the threads one after another and keeps the captured `i` and `p` alive
    // until the thread is done.
    std::thread([&] { want[i] = outcome(pull_with(*values[p.value], patterns[p.pattern], EntityId(p.e), {})); })
        .join();
  }
  // Checks the references themselves against results worked out by hand, since two equal but wrong
  // pulls would pass the loop below. Entry 0 is entity 1 of the plain graph; entry 1 is entity 2
  // of `renamed`, where the name of the referenced entity 3 must be the new one as well.
  EXPECT_EDN(want[0], M({{kName, S("a")}, {kNextKw, M({{kName, S("b")}})}}));
  EXPECT_EDN(want[1], M({{kName, S("b'")}, {kNextKw, M({{kName, S("c'")}})}}));
  // The same pulls again, now all on this thread and in list order, so each one follows a pull of
  // a different value. The order must stay that of the list, because the alternation is what is
  // being tested.
  for (std::size_t i = 0; i < pulls.size(); ++i) {
    const Pull& p = pulls[i];
    SCOPED_TRACE("value " + std::to_string(p.value) + ", " + patterns[p.pattern].to_string() + ", entity " +
                 std::to_string(p.e));
    EXPECT_EDN(outcome(pull_with(*values[p.value], patterns[p.pattern], EntityId(p.e), {})), want[i]);
  }
}

}  // namespace
}  // namespace zetrel::query::testing
