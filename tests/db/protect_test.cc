// Sealing and opening one value: padding, the associated data, round trips
// for every value type, determinism, and every failure of seal_value and
// open_value.

#include "db/protect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../crypt/hex.h"
#include "core/seal_plaintext.h"
#include "crypt/seal.h"
#include "protect_fixture.h"

namespace zetrel::db::protect {
namespace {

using namespace zetrel::db::testing;
using core::Value;
using core::ValueType;
using crypt::testing::to_hex;

// Checks the path of a single value through protection: it is encoded to a plaintext, padded with
// zeros and sealed together with associated data, and opening reverses this. The schema chooses
// the class: sealing uses the last entry of the attribute's timeline, while opening accepts a
// class found anywhere in it. Keys come separately, looked up by class and epoch. Round trips are
// compared with the original value, and failures by their exact message, which tells which check
// stopped the call.
TEST(Pad, ToTheNextMultipleOfTheBucket) {
  struct Case {
    std::size_t length;
    std::optional<std::uint32_t> padding;
    std::size_t padded;
  };
  // No bucket and a bucket of 0 both leave the buffer alone. Otherwise the length is rounded up:
  // 17 with 16 gives 32, and 7 with 3 gives 9, so a bucket need not be a power of two. An exact
  // multiple gains nothing, and an empty buffer stays empty.
  const Case cases[] = {
      {5, std::nullopt, 5}, {5, 0, 5}, {5, 16, 16}, {16, 16, 16}, {17, 16, 32}, {0, 16, 0}, {7, 1, 7}, {7, 3, 9},
  };
  for (const Case& c : cases) {
    // The 0x55 filler sets the content, which must stay unchanged at the front, apart from the
    // zero bytes added behind it.
    core::ByteVec buffer(c.length, 0x55);
    pad(buffer, c.padding);
    ASSERT_EQ(buffer.size(), c.padded) << c.length << " padded to " << c.padding.value_or(0);
    for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < c.length ? 0x55 : 0x00);
  }
}

// Pins the exact bytes, because a value sealed with one layout does not authenticate with another.
// Integers are big-endian and of fixed width: epoch 2 takes four bytes, attribute 2001 (0x7d1)
// takes eight, and the type takes one.
TEST(SealAad, LabelKeyIdEpochAttributeTypeInThatOrder) {
  // "zetrel.seal.v1" | "pii" | epoch 2 | attribute 2001 | Str (6)
  EXPECT_EQ(to_hex(seal_aad("pii", 2, kSsn, ValueType::Str)),
            "7a657472656c2e7365616c2e7631"
            "706969"
            "00000002"
            "00000000000007d1"
            "06");
  // An empty key id adds no bytes, so the epoch follows the label directly. The largest epoch and
  // an id of eight different bytes show the full widths and the byte order.
  EXPECT_EQ(to_hex(seal_aad("", 0xFFFFFFFF, EntityId(0x0102030405060708), ValueType::Ref)),
            "7a657472656c2e7365616c2e7631ffffffff010203040506070808");
  EXPECT_EQ(std::string(kRedactionLabel.begin(), kRedactionLabel.end()), "zetrel.redacted.legacy.v1");
}

// One protected attribute per value type, all under kPii.
TEST(SealValue, RoundTripsEveryTypeDeterministically) {
  core::Schema schema = protected_schema();
  core::KeywordInterner interner;
  // A keyword value carries an interned id, so sealing needs an interner that can resolve it.
  const std::uint64_t red = interner.intern(core::Keyword("color", "red"));
  const std::vector<Value> values = {
      Value::boolean(true),  Value::long_(-5), Value::double_(2.5), Value::instant(1700000000000),
      Value::uuid({1, 2}),   Value::keyword(red), Value::str("Ann Example"), Value::bytes(core::ByteVec{0, 1, 2}),
      Value::ref(EntityId(99)),
  };
  for (const Value& v : values) {
    // Gives each type its own attribute, for example 2106 for Str (6). The loop below computes the
    // id the same way, and the two must agree.
    const EntityId attr(2100 + static_cast<std::uint64_t>(v.value_type()));
    schema.insert(attribute(attr, v.value_type()));
    schema.set_protection(attr, timeline({kPii}));
  }
  const ClassKeys keys = all_keys();

  for (const Value& v : values) {
    SCOPED_TRACE(v.debug());
    const EntityId attr(2100 + static_cast<std::uint64_t>(v.value_type()));
    const auto sealed = seal_value(schema, keys, attr, v, interner);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(sealed->class_, kPii);
    EXPECT_EQ(sealed->epoch, kPiiEpoch);
    EXPECT_EQ(sealed->vtype, v.value_type());
    EXPECT_EQ(sealed->body.size() % 16, 0u);  // a 16-byte bucket plus the 16-byte tag

    // Nothing random enters the sealing, so the same key, attribute and value must give the same
    // bytes again.
    const auto again = seal_value(schema, keys, attr, v, interner);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *sealed);

    const auto opened = open_value(schema, keys, attr, *sealed, interner);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, v);
  }
}

TEST(SealValue, BodyIsPaddedPlaintextPlusTag) {
  const core::KeywordInterner interner;
  const Value v = Value::str("a somewhat longer text of 35 bytes");
  // Takes the length from the encoder, since the encoded form need not be as long as the text.
  const std::size_t plain = core::encode_seal_plaintext(v, interner)->size();
  // Guards the arithmetic below: a plaintext that already filled its buckets would get no padding,
  // and the expected size for 16 would be one bucket too large.
  ASSERT_NE(plain % 16, 0u);

  struct Case {
    std::optional<std::uint32_t> padding;
    std::size_t body;
  };
  // A plaintext of 37 bytes, say, would pad to 48 and give a body of 64 with the 16-byte tag, or
  // 53 without padding.
  const Case cases[] = {{16, (plain / 16 + 1) * 16 + 16}, {0, plain + 16}, {std::nullopt, plain + 16}};
  for (const Case& c : cases) {
    core::Schema schema = protected_schema();
    // Copies the installed class and inserts it again under the same id, so only the padding
    // differs between cases.
    core::ProtectionClass pii = *schema.class_(kPii);
    pii.padding = c.padding;
    schema.insert_class(pii);
    const auto sealed = seal_value(schema, all_keys(), kSsn, v, interner);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->body.size(), c.body) << c.padding.value_or(0);
    // Getting the exact value back also shows that the padding zeros do not end up in the text.
    EXPECT_EQ(open_value(schema, all_keys(), kSsn, *sealed, interner).value(), v);
  }
}

TEST(SealValue, Failures) {
  const core::Schema schema = protected_schema();
  core::KeywordInterner interner;
  const Value ann = Value::str("Ann");
  // Declares Str, so it passes the type check of kSsn and is refused only when the plaintext is
  // encoded.
  const Value sealed_str = Value::sealed({kPii, kPiiEpoch, ValueType::Str, core::SharedBytes(std::string_view("x"))});
  struct Case {
    EntityId attr;
    Value value;
    ClassKeys keys;
    std::string message;
  };
  // kFormer was once under kPii, but its timeline ends without a class, so for sealing it counts
  // as unprotected, like kPlain. kGhostly has a class in its timeline that the schema does not
  // hold, which is a different error.
  const Case cases[] = {
      {kPlain, ann, all_keys(), "attribute 2003 is not protected"},
      {kFormer, ann, all_keys(), "attribute 2004 is not protected"},
      {kGhostly, ann, all_keys(), "protection class 3004 is not installed"},
      {kScoped, ann, all_keys(),
       "protection class 3003 uses :db.protect.scope/entity, which this build cannot seal"},
      {kSsn, Value::long_(5), all_keys(), "attribute 2001 holds Str values; this one is not"},
      {kSalary, ann, all_keys(), "attribute 2002 holds Long values; this one is not"},
      {kUntyped, Value::long_(5), all_keys(), "attribute 2005 holds Str values; this one is not"},
      {kSsn, ann, ClassKeys(), "no key for protection class 3001 at epoch 2"},
      {kSsn, sealed_str, all_keys(), "seal plaintext: sealed values cannot nest"},
  };
  for (const Case& c : cases) {
    const auto sealed = seal_value(schema, c.keys, c.attr, c.value, interner);
    ASSERT_FALSE(sealed.has_value()) << c.message;
    EXPECT_EQ(sealed.error().message(), c.message);
  }

  // A keyword attribute fed an id the interner cannot resolve.
  core::Schema with_keyword = schema;
  // The attribute must be of type Keyword, or the value would be refused for its type before its
  // id is looked up.
  with_keyword.insert(attribute(EntityId(2200), ValueType::Keyword));
  with_keyword.set_protection(EntityId(2200), timeline({kPii}));
  const auto unresolvable = seal_value(with_keyword, all_keys(), EntityId(2200), Value::keyword(777), interner);
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().message(), "seal plaintext: unresolvable keyword id 777");

  // An attribute the schema does not know holds Str.
  EXPECT_TRUE(seal_value(schema, all_keys(), kUntyped, ann, interner).has_value());
}

TEST(OpenValue, AnyClassOfTheTimelineOpens) {
  const core::KeywordInterner interner;
  const Value ann = Value::str("Ann");
  // Sealed while kOld was the attribute's class.
  core::Schema earlier = protected_schema();
  // Ends the timeline at kOld, so sealing picks that class; with the fixture's own timeline it
  // would pick kPii.
  earlier.set_protection(kSsn, timeline({kOld}));
  const auto sealed = seal_value(earlier, all_keys(), kSsn, ann, interner);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->class_, kOld);

  const core::Schema now = protected_schema();  // kOld, then kPii
  EXPECT_EQ(open_value(now, all_keys(), kSsn, *sealed, interner).value(), ann);
  // The key for kOld is held, so the refusal comes from the timeline of kSalary, which lists only
  // kPii.
  const auto never = open_value(now, all_keys(), kSalary, *sealed, interner);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(), "attribute 2002 was never sealed under class 3002");
}

TEST(OpenValue, Failures) {
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  const core::Sealed good = seal_value(schema, all_keys(), kSsn, Value::str("Ann"), interner).value();
  auto with_body = [&](core::ByteVec body) {
    core::Sealed s = good;
    s.body = core::SharedBytes(core::ByteSpan(body));
    return s;
  };
  core::ByteVec flipped(good.body.span().begin(), good.body.span().end());
  // Alters a single bit and keeps the length, so only authentication can notice.
  flipped[3] ^= 0x01;
  core::Sealed as_long = good;
  as_long.vtype = ValueType::Long;
  core::Sealed other_epoch = good;
  // The key set holds kPii at epoch 2 only, so this stops at the key lookup and the body is not
  // decrypted.
  other_epoch.epoch = 1;

  // A plaintext that authenticates but holds a Str while declaring a Long.
  const core::ByteVec str_plaintext = core::encode_seal_plaintext(Value::str("Ann"), interner).value();
  const ClassKeys keys = all_keys();
  // Calls the cipher directly because seal_value would refuse a Str for a Long. With the right key
  // and matching associated data the body authenticates, so the check of the plaintext against the
  // declared type is reached.
  const auto mislabelled_body = crypt::seal_deterministic(
      *keys.find(kPii, kPiiEpoch), seal_aad("pii", kPiiEpoch, kSsn, ValueType::Long), str_plaintext);
  const core::Sealed mislabelled{kPii, kPiiEpoch, ValueType::Long,
                                 core::SharedBytes(core::ByteSpan(mislabelled_body.value()))};

  core::Schema ghost_in_timeline = schema;
  // kGhost has to be in the timeline, or opening would stop earlier with "was never sealed under".
  // The same goes for kEntity below.
  ghost_in_timeline.set_protection(kSsn, timeline({kGhost, kPii}));
  core::Sealed ghost_sealed = good;
  ghost_sealed.class_ = kGhost;
  core::Schema entity_in_timeline = schema;
  entity_in_timeline.set_protection(kSsn, timeline({kEntity, kPii}));
  core::Sealed entity_sealed = good;
  entity_sealed.class_ = kEntity;

  struct Case {
    const core::Schema* schema;
    EntityId attr;
    core::Sealed sealed;
    std::string message;
  };
  // Bodies of 15 and 0 bytes are shorter than the 16-byte tag, yet they report the same error as a
  // changed body. kUntyped has kPii in its timeline, so that case gets as far as the cipher.
  const Case cases[] = {
      {&schema, kSsn, with_body(flipped), "sealed value for class 3001 epoch 2 did not authenticate"},
      {&schema, kSsn, with_body(core::ByteVec(15, 0)), "sealed value for class 3001 epoch 2 did not authenticate"},
      {&schema, kSsn, with_body({}), "sealed value for class 3001 epoch 2 did not authenticate"},
      // The associated data binds the attribute and the type.
      {&schema, kUntyped, good, "sealed value for class 3001 epoch 2 did not authenticate"},
      {&schema, kSsn, as_long, "sealed value for class 3001 epoch 2 did not authenticate"},
      {&schema, kSsn, other_epoch, "no key for protection class 3001 at epoch 1"},
      {&schema, kPlain, good, "attribute 2003 was never sealed under class 3001"},
      {&ghost_in_timeline, kSsn, ghost_sealed, "protection class 3004 is not installed"},
      {&entity_in_timeline, kSsn, entity_sealed,
       "protection class 3003 uses :db.protect.scope/entity, which this build cannot seal"},
      {&schema, kSsn, mislabelled, "seal plaintext: seal plaintext holds a Str where the header declares Long"},
  };
  for (const Case& c : cases) {
    const auto opened = open_value(*c.schema, keys, c.attr, c.sealed, interner);
    ASSERT_FALSE(opened.has_value()) << c.message;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zetrel::db::protect
