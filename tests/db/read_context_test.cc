// ReadContext visibility and hydration, and the ProtectError texts.

#include <gtest/gtest.h>

#include "db/protect_error.h"
#include "db/read_context.h"

namespace zetrel::db {
namespace {

using core::EntityId;
using core::Value;

// Hides attribute 2, fails on attribute 3, shows everything else doubled.
class FakeHydrator : public ValueHydrator {
 public:
  // The outcome depends on the attribute id alone; schema, interner and entity are ignored. Any id
  // other than 2 and 3 reads the value as a Long, so tests must pass one.
  std::expected<Hydrated, ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                EntityId attr, const Value& v) const override {
    if (attr == EntityId(2)) return Hydrated::hidden();
    if (attr == EntityId(3)) return std::unexpected(ProtectError::class_not_installed(EntityId(9)));
    return Hydrated::show(Value::long_(v.as_long() * 2));
  }
};

// The result of read has two layers: it is empty when the attribute is not visible, and otherwise
// holds either a Hydrated or a ProtectError.
TEST(ReadContext, VisibilityThenHydratorThenStoredValue) {
  const core::Schema schema;
  const core::KeywordInterner interner;
  const Value v = Value::long_(21);

  const ReadContext empty;
  EXPECT_TRUE(empty.visible(EntityId(1)));
  // Without a hydrator the stored value is shown unchanged.
  EXPECT_EQ(empty.read(schema, interner, EntityId(5), EntityId(1), v)->value(), Hydrated::show(v));

  auto hide = std::make_shared<AttrVisibility>();
  hide->hidden.insert(EntityId(1));
  const ReadContext hiding(nullptr, hide);
  EXPECT_FALSE(hiding.visible(EntityId(1)));
  EXPECT_FALSE(hiding.read(schema, interner, EntityId(5), EntityId(1), v).has_value());

  // The new context keeps the hidden set of the old one, so attribute 1 stays out of reach of the
  // hydrator.
  const ReadContext opening = hiding.with_hydrator(std::make_shared<FakeHydrator>());
  EXPECT_FALSE(opening.read(schema, interner, EntityId(5), EntityId(1), v).has_value());  // still hidden
  EXPECT_EQ(opening.read(schema, interner, EntityId(5), EntityId(4), v)->value(), Hydrated::show(Value::long_(42)));
  // Hidden by the hydrator is not the same as not visible: here a result is present, and it says
  // hidden.
  EXPECT_EQ(opening.read(schema, interner, EntityId(5), EntityId(2), v)->value(), Hydrated::hidden());
  EXPECT_EQ(opening.read(schema, interner, EntityId(5), EntityId(3), v)->error().message(),
            "protection class 9 is not installed");
}

TEST(ProtectError, Messages) {
  const EntityId attr(77), cls(88);
  // The rows must follow the numeric order of the error kinds, because the loop compares each kind
  // with its row index. A kind added in the middle needs its row at the same place.
  const std::pair<ProtectError, std::string> cases[] = {
      {ProtectError::not_protected(attr), "attribute 77 is not protected"},
      {ProtectError::class_not_installed(cls), "protection class 88 is not installed"},
      {ProtectError::no_key(cls, 3), "no key for protection class 88 at epoch 3"},
      {ProtectError::not_authentic(cls, 4), "sealed value for class 88 epoch 4 did not authenticate"},
      {ProtectError::entity_scope(cls),
       "protection class 88 uses :db.protect.scope/entity, which this build cannot seal"},
      {ProtectError::plaintext(core::SealPlaintextError::nested()), "seal plaintext: sealed values cannot nest"},
      {ProtectError::wrong_type(attr, core::ValueType::Str), "attribute 77 holds Str values; this one is not"},
      {ProtectError::never_sealed_under(attr, cls), "attribute 77 was never sealed under class 88"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Row 0 must have kind value 0, row 1 value 1 and so on, so a reordered enum fails here even
    // if the texts still match.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
  }
}

}  // namespace
}  // namespace zetrel::db
