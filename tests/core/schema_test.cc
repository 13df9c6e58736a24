/*
 * A Schema is filled through its setters and read back through its lookups, covering attributes,
 * protection classes, protection timelines, docs and the retired set. The recurring rule is that a
 * cleared setting leaves no trace, so a schema compares equal to one that never had it. The last
 * test covers the free functions that turn value types, cardinalities and uniqueness into names
 * and back.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

namespace zetrel::core {
namespace {

constexpr EntityId kAttr{100};
constexpr EntityId kClass{200};

// Sets only the id and the type; the other fields keep their defaults, so a test changes just what
// it is about.
Attribute attribute(EntityId id, ValueType type) {
  Attribute a;
  a.id = id;
  a.value_type = type;
  return a;
}

ProtectionClass protection_class(EntityId id, std::string key_id, std::uint32_t epoch = 0) {
  ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key_id);
  c.current_epoch = epoch;
  return c;
}

ProtectionTimeline timeline(std::initializer_list<ProtectionEntry> entries) {
  return ProtectionTimeline{std::vector<ProtectionEntry>(entries)};
}

TEST(SchemaTest, NeverProtectedAttributeHasTheSharedEmptyTimeline) {
  const Schema schema;
  // Comparing addresses shows that the lookup returns the one shared object and not merely an
  // equal empty timeline.
  EXPECT_EQ(&schema.protection(kAttr), &unprotected_timeline());
  EXPECT_TRUE(schema.protection(kAttr).empty());
  EXPECT_FALSE(schema.is_protected(kAttr));
}

TEST(SchemaTest, ProtectionIsTheStateOfTheLastEntry) {
  Schema schema;
  schema.set_protection(kAttr, timeline({{5, kClass}}));
  EXPECT_TRUE(schema.is_protected(kAttr));
  // Each call replaces the whole timeline. The last entry here, {9, nullopt}, names no class, so
  // the attribute counts as unprotected although the entry at 5 named one.
  schema.set_protection(kAttr, timeline({{5, kClass}, {9, std::nullopt}}));
  EXPECT_FALSE(schema.is_protected(kAttr));
  EXPECT_EQ(schema.protection(kAttr).entries.size(), 2u);
  schema.set_protection(kAttr, timeline({{5, std::nullopt}, {9, kClass}}));
  EXPECT_TRUE(schema.is_protected(kAttr));
}

TEST(SchemaTest, EmptyTimelineRemovesTheEntry) {
  Schema schema;
  // Equality with this copy would fail if the empty timeline were stored under the attribute.
  const Schema before = schema;
  schema.set_protection(kAttr, {});
  EXPECT_EQ(schema, before);
  EXPECT_TRUE(schema.protection_timelines.empty());

  // Here an entry exists first, so the empty timeline has to erase it and not just skip the
  // insert.
  schema.set_protection(kAttr, timeline({{1, kClass}}));
  schema.set_protection(kAttr, {});
  EXPECT_FALSE(schema.protection_timelines.contains(kAttr));
}

TEST(SchemaTest, InsertReplacesAndCopiesAreIndependent) {
  Schema schema;
  schema.insert(attribute(kAttr, ValueType::Long));
  // The second attribute has the same id but another type, uniqueness and index flag, so equality
  // with it below shows that the old one was replaced as a whole.
  Attribute second = attribute(kAttr, ValueType::Str);
  second.unique = Unique::Identity;
  second.indexed = true;
  schema.insert(second);
  ASSERT_NE(schema.get(kAttr), nullptr);
  EXPECT_EQ(*schema.get(kAttr), second);
  EXPECT_EQ(schema.attrs.size(), 1u);
  EXPECT_EQ(schema.get(EntityId(101)), nullptr);

  schema.insert_class(protection_class(kClass, "k1"));
  schema.insert_class(protection_class(kClass, "k2", 3));
  ASSERT_NE(schema.class_(kClass), nullptr);
  EXPECT_EQ(schema.class_(kClass)->key_id, "k2");
  EXPECT_EQ(schema.class_(EntityId(1)), nullptr);

  // Changing the copy to Ref must leave the original at Str.
  Schema copy = schema;
  copy.insert(attribute(kAttr, ValueType::Ref));
  EXPECT_EQ(schema.get(kAttr)->value_type, ValueType::Str);
}

TEST(SchemaTest, DocsAndRetiredSet) {
  Schema schema;
  schema.set_doc(kAttr, "the name");
  ASSERT_NE(schema.doc(kAttr), nullptr);
  EXPECT_EQ(*schema.doc(kAttr), "the name");
  schema.set_doc(kAttr, std::nullopt);
  EXPECT_EQ(schema.doc(kAttr), nullptr);

  schema.set_retired(kAttr, true);
  EXPECT_TRUE(schema.is_retired(kAttr));
  schema.set_retired(kAttr, false);
  EXPECT_FALSE(schema.is_retired(kAttr));
  // Clearing a flag that is already clear is allowed and adds nothing to the set.
  schema.set_retired(kAttr, false);
  EXPECT_TRUE(schema.retired.empty());
}

TEST(SchemaTest, ValueTypeNamesAndLabels) {
  // The position in this array is the number of the type, from 0 for Bool to 8 for Ref. Each pair
  // holds the lower-case name that value_type_named accepts and then the label used for display.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"boolean", "Bool"}, {"long", "Long"},       {"double", "Double"}, {"instant", "Instant"},
      {"uuid", "Uuid"},    {"keyword", "Keyword"}, {"string", "Str"},    {"bytes", "Bytes"},
      {"ref", "Ref"},
  };
  // The loop indexes names by type number, so raising kMaxValueType needs a new row above.
  for (std::uint8_t n = 0; n <= kMaxValueType; ++n) {
    const auto type = value_type_from_number(n);
    ASSERT_TRUE(type);
    EXPECT_EQ(static_cast<std::uint8_t>(*type), n);
    EXPECT_EQ(value_type_name(*type), names[n].first);
    EXPECT_EQ(value_type_label(*type), names[n].second);
    EXPECT_EQ(value_type_named(names[n].first), type);
  }
  EXPECT_EQ(value_type_from_number(9), std::nullopt);
  // Name lookup is exact and case-sensitive: "Ref" and "String" fail although "ref" and "string"
  // are names, and "str" fails because labels are not accepted in any case.
  for (const char* not_a_type : {"String", "str", "bool", ":db.type/string", "", "Ref"}) {
    EXPECT_EQ(value_type_named(not_a_type), std::nullopt) << not_a_type;
  }
  EXPECT_EQ(cardinality_named("many"), Cardinality::Many);
  EXPECT_EQ(cardinality_name(Cardinality::One), "one");
  EXPECT_EQ(cardinality_named("One"), std::nullopt);
  EXPECT_EQ(unique_named("identity"), Unique::Identity);
  EXPECT_EQ(unique_name(Unique::Value), "value");
  EXPECT_EQ(unique_named("values"), std::nullopt);
}

}  // namespace
}  // namespace zetrel::core
