// Schema and naming derivation from transaction datoms, bootstrap, and the
// schema generation of applied transactions.

#include <gtest/gtest.h>

#include <vector>

#include "db/bootstrap.h"
#include "db/db.h"
#include "db/schemadatoms.h"

namespace zetrel::db {
namespace {

using core::Datom;
using core::EntityId;
using core::Keyword;
using core::Value;

constexpr EntityId kAttr{1000};

// Interner, schema and idents live for one test, so successive run calls build on each other's
// results like successive transactions. The test framework creates a new fixture for each test, so
// nothing carries over between tests.
class Derive : public ::testing::Test {
 protected:
  // A keyword value holds only an interned id. It must come from the interner that run hands to
  // derive, or the name could not be resolved.
  Value kw(std::string_view text) { return Value::keyword(interner.intern(Keyword::parse(text))); }
  Datom add(EntityId e, EntityId a, Value v, std::uint64_t t = 1) { return Datom(e, a, std::move(v), EntityId::tx(t), true); }
  Datom retract(EntityId e, EntityId a, Value v, std::uint64_t t = 1) {
    return Datom(e, a, std::move(v), EntityId::tx(t), false);
  }
  // The t given here is separate from the one inside the datoms, which defaults to 1. Protection
  // entries take this one: a datom built with t = 1 but run at 3 is recorded under 3.
  void run(std::vector<Datom> datoms, std::uint64_t t = 1) { schemadatoms::derive(schema, idents, interner, t, datoms); }
  // Null until derive has created the attribute. Tests call it again after each run instead of
  // keeping the pointer, since a run may change the schema.
  const core::Attribute* attr() const { return schema.get(kAttr); }

  core::KeywordInterner interner;
  core::Schema schema;
  core::Idents idents;
};

TEST_F(Derive, ValueTypeCreatesAttributeAndUniqueImpliesIndexed) {
  // The uniqueness datom precedes the value type that creates the attribute, yet both must take
  // effect: order between different attributes in one transaction must not matter.
  run({add(kAttr, attr_id::kUnique, kw("db.unique/identity")), add(kAttr, attr_id::kValueType, kw("db.type/string"))});
  ASSERT_NE(attr(), nullptr);
  EXPECT_EQ(attr()->value_type, core::ValueType::Str);
  EXPECT_EQ(attr()->unique, core::Unique::Identity);
  EXPECT_TRUE(attr()->indexed);
  EXPECT_EQ(attr()->cardinality, core::Cardinality::One);
}

TEST_F(Derive, NothingWithoutARecognisedValueType) {
  // The cases run in turn on one schema, which works only because none of them leaves an attribute
  // behind. The last one asserts and retracts the same type, so nothing remains of it at the end
  // of the transaction.
  const std::vector<std::vector<Datom>> cases = {
      {add(kAttr, attr_id::kCardinality, kw("db.cardinality/many"))},     // not yet an attribute
      {add(kAttr, attr_id::kValueType, kw("db.type/text"))},              // unknown type name
      {add(kAttr, attr_id::kValueType, kw("db.type/String"))},            // names are case-sensitive
      {add(kAttr, attr_id::kValueType, Value::str("string"))},            // not a keyword
      {add(kAttr, attr_id::kValueType, Value::keyword(123456))},          // unresolvable keyword id
      {add(kAttr, attr_id::kValueType, kw("db.type/long")), retract(kAttr, attr_id::kValueType, kw("db.type/long"))},
  };
  for (const auto& datoms : cases) {
    run(datoms);
    EXPECT_EQ(attr(), nullptr) << datoms[0].debug();
  }
}

TEST_F(Derive, LastWordPerPairWins) {
  run({add(kAttr, attr_id::kValueType, kw("db.type/long"))});
  // Retract old then assert new, and assert new then retract old: both end new.
  run({retract(kAttr, attr_id::kValueType, kw("db.type/long")), add(kAttr, attr_id::kValueType, kw("db.type/ref"))});
  EXPECT_EQ(attr()->value_type, core::ValueType::Ref);
  // The type goes to ref, then boolean; the closing retraction names ref, which is no longer the
  // latest assertion, so it removes nothing and boolean stands.
  run({add(kAttr, attr_id::kValueType, kw("ref")), add(kAttr, attr_id::kValueType, kw("boolean")),
       retract(kAttr, attr_id::kValueType, kw("ref"))});
  EXPECT_EQ(attr()->value_type, core::ValueType::Bool);  // the namespace is ignored
}

TEST_F(Derive, FlagsAndTheirBadKinds) {
  run({add(kAttr, attr_id::kValueType, kw("db.type/string"))});
  struct Case {
    EntityId a;
    std::optional<Value> v;  // nothing: a lone retraction (empty pair)
    bool component, no_history, indexed;
  };
  // Rows depend on their order because the schema persists. Index is set, cleared by a string,
  // then set again so that the lone retraction has something to clear. Every row checks all three
  // flags, so each flag must be off again before the rows for the next one start.
  const Case cases[] = {
      {attr_id::kIsComponent, Value::boolean(true), true, false, false},
      {attr_id::kIsComponent, Value::long_(1), false, false, false},  // not a boolean: false
      {attr_id::kNoHistory, Value::boolean(true), false, true, false},
      {attr_id::kNoHistory, std::nullopt, false, false, false},
      {attr_id::kIndex, Value::boolean(true), false, false, true},
      {attr_id::kIndex, Value::str("true"), false, false, false},
      {attr_id::kIndex, Value::boolean(true), false, false, true},
      {attr_id::kIndex, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    // Without a value, the pair ends the transaction with no assertion, which must reset the flag
    // to false rather than leave it alone.
    if (c.v) run({add(kAttr, c.a, *c.v)});
    else run({retract(kAttr, c.a, Value::boolean(true))});
    EXPECT_EQ(attr()->is_component, c.component);
    EXPECT_EQ(attr()->no_history, c.no_history);
    EXPECT_EQ(attr()->indexed, c.indexed);
  }
}

TEST_F(Derive, CardinalityUniqueAndTheirBadNames) {
  run({add(kAttr, attr_id::kValueType, kw("db.type/string")), add(kAttr, attr_id::kCardinality, kw("many"))});
  EXPECT_EQ(attr()->cardinality, core::Cardinality::Many);
  // An unknown name leaves the earlier Many in place instead of falling back to One. This differs
  // from the boolean flags, where an unusable value means false.
  run({add(kAttr, attr_id::kCardinality, kw("lots"))});
  EXPECT_EQ(attr()->cardinality, core::Cardinality::Many);
  run({add(kAttr, attr_id::kUnique, kw("db.unique/value"))});
  EXPECT_EQ(attr()->unique, core::Unique::Value);
  // Both datoms are unusable, one for its name and one for its kind, so the uniqueness set before
  // survives.
  run({add(kAttr, attr_id::kUnique, kw("db.unique/primary")), add(kAttr, attr_id::kUnique, Value::long_(0))});
  EXPECT_EQ(attr()->unique, core::Unique::Value);
  // Clearing uniqueness keeps the indexing it implied.
  run({retract(kAttr, attr_id::kUnique, kw("db.unique/value"))});
  EXPECT_FALSE(attr()->unique.has_value());
  EXPECT_TRUE(attr()->indexed);
}

TEST_F(Derive, ProtectionTimelineRecordsChangesOnly) {
  run({add(kAttr, attr_id::kProtection, Value::ref(EntityId(500)))}, 3);
  run({add(kAttr, attr_id::kProtection, Value::ref(EntityId(500)))}, 4);  // same class again
  run({add(kAttr, attr_id::kProtection, Value::long_(500))}, 5);         // not a Ref: no class
  run({add(kAttr, attr_id::kProtection, Value::ref(EntityId(501)))}, 6);
  run({retract(kAttr, attr_id::kProtection, Value::ref(EntityId(501)))}, 7);
  // Five runs give four entries: t 4 repeats class 500 and adds nothing, while t 5 has no usable
  // class and so ends the protection with an empty entry.
  const std::vector<core::ProtectionEntry> want = {
      {3, EntityId(500)}, {5, std::nullopt}, {6, EntityId(501)}, {7, std::nullopt}};
  EXPECT_EQ(schema.protection(kAttr).entries, want);
  // The answer follows the latest entry, the empty one at 7, although classes were recorded
  // earlier.
  EXPECT_FALSE(schema.is_protected(kAttr));
  EXPECT_EQ(schema.get(kAttr), nullptr);  // recorded although no attribute exists
  // An unprotected attribute saying "no class" again records nothing.
  run({add(EntityId(1001), attr_id::kProtection, Value::str("none"))}, 8);
  EXPECT_TRUE(schema.protection(EntityId(1001)).empty());
}

TEST_F(Derive, DocRetiredAndIdents) {
  run({add(kAttr, attr_id::kDoc, Value::str("the name")), add(kAttr, attr_id::kRetired, Value::boolean(true)),
       add(kAttr, attr_id::kIdent, kw("person/a"))});
  EXPECT_EQ(*schema.doc(kAttr), "the name");
  EXPECT_TRUE(schema.is_retired(kAttr));
  EXPECT_EQ(idents.entid(Keyword::parse("person/a")), kAttr);
  // Each datom here takes a different path: a doc of the wrong kind clears the doc, the retraction
  // clears the retired mark, the new ident becomes the current name, and the last two must leave
  // the idents untouched.
  run({add(kAttr, attr_id::kDoc, Value::long_(1)), retract(kAttr, attr_id::kRetired, Value::boolean(true)),
       add(kAttr, attr_id::kIdent, kw("person/b")), add(EntityId(1002), attr_id::kIdent, Value::str("person/c")),
       retract(EntityId(1003), attr_id::kIdent, kw("person/d"))});
  EXPECT_EQ(schema.doc(kAttr), nullptr);
  EXPECT_FALSE(schema.is_retired(kAttr));
  EXPECT_EQ(*idents.ident(kAttr), Keyword::parse("person/b"));
  EXPECT_EQ(idents.entid(Keyword::parse("person/a")), kAttr);  // the old ident still resolves
  // The map is keyed by entity, so person/b replaced person/a in it, while lookup by keyword still
  // knows both.
  EXPECT_EQ(idents.by_id.size(), 1u);                            // no Str or retracted ident
}

TEST(SchemaDatoms, ChangesSchemaAndTouchesNaming) {
  const EntityId user(EntityId::kTxBase * 2 + 1);
  struct Case {
    Datom d;
    bool changes, touches;
  };
  // The first two rows differ only in the entity: a doc on a user entity touches naming but is no
  // schema change. The third is a retraction on an id just below kTxBase, and it counts for both.
  const Case cases[] = {
      {Datom(kAttr, attr_id::kDoc, Value::str("x"), EntityId::tx(1), true), true, true},
      {Datom(user, attr_id::kDoc, Value::str("x"), EntityId::tx(1), true), false, true},
      {Datom(EntityId(EntityId::kTxBase - 1), attr_id::kRetired, Value::boolean(true), EntityId::tx(1), false), true, true},
      {Datom(kAttr, attr_id::kTxInstant, Value::instant(1), EntityId::tx(1), true), false, false},
      {Datom(kAttr, EntityId(1005), Value::long_(1), EntityId::tx(1), true), false, false},
  };
  for (const Case& c : cases) {
    const std::vector<Datom> one = {c.d};
    EXPECT_EQ(schemadatoms::changes_schema(one), c.changes) << c.d.debug();
    EXPECT_EQ(schemadatoms::touches_naming(one), c.touches) << c.d.debug();
  }
  EXPECT_EQ(schemadatoms::value_type_of("instant"), core::ValueType::Instant);
  EXPECT_EQ(schemadatoms::value_type_of("String"), std::nullopt);
}

TEST(Bootstrap, EighteenAttributesInstalledIntoSchemaAndIdents) {
  const auto& all = bootstrap::attributes();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front().ident.to_string(), ":db/ident");
  EXPECT_EQ(all.front().attribute.unique, core::Unique::Identity);
  EXPECT_EQ(all.back().ident.to_string(), ":db.schemaUpdate/ack");
  EXPECT_EQ(all.back().attribute.cardinality, core::Cardinality::Many);

  core::Schema schema;
  // Occupies the id of a bootstrap attribute with another type. Install must overwrite it, so the
  // schema ends with 18 attributes and not 19.
  core::Attribute clash;
  clash.id = attr_id::kDoc;
  clash.value_type = core::ValueType::Long;
  schema.insert(clash);
  core::Idents idents;
  bootstrap::install(schema, idents);
  EXPECT_EQ(schema.attrs.size(), 18u);
  EXPECT_EQ(schema.get(attr_id::kDoc)->value_type, core::ValueType::Str);  // replaced
  EXPECT_TRUE(schema.get(attr_id::kTxInstant)->indexed);
  EXPECT_EQ(idents.entid(Keyword::parse("db/txInstant")), attr_id::kTxInstant);
  EXPECT_EQ(*idents.ident(EntityId(93)), Keyword::parse("db.schemaUpdate/observedBasis"));

  // with_schema adds the bootstrap attributes to the schema but leaves the idents empty; their
  // names arrive with with_naming, even when it is given no idents.
  const Db db = Db::with_schema(core::Schema());
  EXPECT_EQ(db.schema().attrs.size(), 18u);
  EXPECT_TRUE(db.idents().by_id.empty());
  const Db named = db.with_naming(core::Idents(), db.shared_interner());
  EXPECT_EQ(named.idents().by_id.size(), 18u);
}

TEST(ApplyTransaction, SchemaGenerationCountsSchemaChangesOnly) {
  auto interner = std::make_shared<core::KeywordInterner>();
  const Value str = Value::keyword(interner->intern(Keyword::parse("db.type/string")));
  const EntityId user(EntityId::kTxBase * 2 + 1);
  // The database must share the interner that made str, because applying the transaction resolves
  // the type name from the keyword id.
  Db db = Db::with_schema(core::Schema()).with_naming(core::Idents(), interner);
  db = db.apply_transaction(1, std::vector<Datom>{Datom(kAttr, attr_id::kValueType, str, EntityId::tx(1), true)});
  EXPECT_EQ(db.schema_generation(), 1u);
  EXPECT_EQ(db.schema().get(kAttr)->value_type, core::ValueType::Str);
  db = db.apply_transaction(2, std::vector<Datom>{Datom(user, attr_id::kDoc, Value::str("hi"), EntityId::tx(2), true)});
  // The doc on a user entity is stored, as the next check shows, yet the generation stays at 1.
  EXPECT_EQ(db.schema_generation(), 1u);
  EXPECT_EQ(*db.schema().doc(user), "hi");
  // A wrong-kind schema datom changes nothing in the schema but is still
  // recorded and indexed.
  db = db.apply_transaction(3, std::vector<Datom>{Datom(kAttr, attr_id::kIsComponent, Value::str("yes"), EntityId::tx(3), true)});
  // The generation rises from 1 to 2 though the flag keeps its value, so a higher number does not
  // prove that the schema differs.
  EXPECT_EQ(db.schema_generation(), 2u);
  EXPECT_FALSE(db.schema().get(kAttr)->is_component);
  EXPECT_EQ(db.values(kAttr, attr_id::kIsComponent), std::vector<Value>{Value::str("yes")});
  // Three transactions of one datom each: unlike with_transaction_at, apply_transaction appends no
  // instant.
  EXPECT_EQ(db.recorded().size(), 3u);
}

}  // namespace
}  // namespace zetrel::db
