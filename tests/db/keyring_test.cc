// Resolving protection-class keys through a keyring, and the in-memory
// keyring's wrapped keys.

#include "db/keyring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypt/blob.h"
#include "protect_fixture.h"

namespace zetrel::db {
namespace {

using namespace zetrel::db::testing;
using Request = std::pair<std::string, std::uint32_t>;

// Checks two ways of getting keys out of a keyring: resolving a schema's class keys by key id and
// epoch, and unwrapping a data key under a stored key-encryption key. The tests fill an
// InMemoryKeyring by hand, drive its coroutines to completion with run, and compare both the
// result and the keyring's own record of calls. That record shows which keys were asked for, in
// which order, and where resolving stopped.
crypt::KeyId id(const char* text) { return crypt::KeyId::make(text).value(); }

TEST(ClassKeysResolve, AsksForEachClassAtItsCurrentEpochInClassOrder) {
  core::Schema schema = protected_schema();
  // Inserted last but with id 3000, below the fixture's 3001 to 3003, so requests that followed
  // insertion order would put it at the end instead of first.
  schema.insert_class(make_class(EntityId(3000), "first", 7));
  InMemoryKeyring keyring;
  const auto pii = key_from(0xA0), old = key_from(0x40), ent = key_from(0x10), first = key_from(0x70);
  keyring.add(id("pii"), kPiiEpoch, pii);
  keyring.add(id("pii"), 1, key_from(0x01));  // an earlier epoch: never asked for
  keyring.add(id("old"), 1, old);
  keyring.add(id("ent"), 0, ent);
  keyring.add(id("first"), 7, first);

  const auto keys = run(ClassKeys::resolve(keyring, schema));
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  // kGhost (3004) appears in a timeline but was never inserted as a class, so nothing is requested
  // for it.
  EXPECT_EQ(keyring.resolve_requests(),
            (std::vector<Request>{{"first", 7}, {"pii", 2}, {"old", 1}, {"ent", 0}}));
  EXPECT_EQ(keys->slots(), (std::vector<ClassKeys::Slot>{
                               {EntityId(3000), 7}, {kPii, 2}, {kOld, 1}, {kEntity, 0}}));
  // Comparing pointers checks that the set holds the very key object given to the keyring, not a
  // copy of its bytes.
  EXPECT_EQ(keys->find(kPii, 2), pii.get());
  EXPECT_EQ(keys->find(kOld, 1), old.get());
  // The keyring does hold pii at epoch 1, but the set has only what was resolved; a miss is a null
  // pointer.
  EXPECT_EQ(keys->find(kPii, 1), nullptr);
  EXPECT_EQ(keys->debug(), "ClassKeys { (3000, 7), (3001, 2), (3002, 1), (3003, 0) }");
  EXPECT_EQ(ClassKeys().debug(), "ClassKeys {}");
}

TEST(ClassKeysResolve, FirstFailureEndsItBeforeLaterClasses) {
  InMemoryKeyring keyring;
  keyring.add(id("pii"), kPiiEpoch, key_from(0xA0));
  keyring.add(id("old"), 1, key_from(0x40));
  keyring.add(id("ent"), 0, key_from(0x10));

  // An empty key_id on the second class fails before the keyring is asked
  // for it or for anything after it.
  core::Schema empty_id = protected_schema();
  // Reuses kOld's id, so 3002 now has an empty key id while 3001 before it and 3003 after it stay
  // valid.
  empty_id.insert_class(make_class(kOld, "", 1));
  const auto empty = run(ClassKeys::resolve(keyring, empty_id));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), crypt::KeyError::Kind::EmptyKeyId);
  EXPECT_EQ(empty.error().message(), "key identity must not be empty");
  // The keyring could supply "ent", so its absence here shows that resolving stopped instead of
  // skipping the bad class.
  EXPECT_EQ(keyring.resolve_requests(), (std::vector<Request>{{"pii", 2}}));

  // The keyring's own error comes back as it is.
  InMemoryKeyring missing;
  missing.add(id("old"), 1, key_from(0x40));
  const auto absent = run(ClassKeys::resolve(missing, protected_schema()));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "key pii has no material for epoch 2");
  // The failed request for pii is itself counted; old, which this keyring does hold, is not asked
  // for.
  EXPECT_EQ(missing.resolve_calls(), 1u);

  // A schema without classes asks for nothing.
  const auto none = run(ClassKeys::resolve(missing, core::Schema()));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The count runs over the keyring's whole life, so staying at 1 means no further call.
  EXPECT_EQ(missing.resolve_calls(), 1u);
}

TEST(InMemoryKeyring, OpensWrappedKeys) {
  InMemoryKeyring keyring;
  const auto kek = key_from(0x20);
  const auto data_key = key_from(0xC0);
  keyring.add(id("kek"), 4, kek);
  // The epoch given here travels in the blob and must equal the one later passed to
  // open_wrapped_key.
  const core::ByteVec wrapped = InMemoryKeyring::wrap(*kek, 4, *data_key).value();

  const auto opened = run(keyring.open_wrapped_key(id("kek"), 4, wrapped));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(std::ranges::equal((*opened)->bytes(), data_key->bytes()));
  EXPECT_EQ(keyring.open_wrapped_calls(), 1u);
  EXPECT_EQ(keyring.resolve_calls(), 0u);
}

TEST(InMemoryKeyring, WrappedKeyFailures) {
  InMemoryKeyring keyring;
  const auto kek = key_from(0x20);
  keyring.add(id("kek"), 4, kek);
  // Gives epoch 5 material of its own, so the case that asks for 5 gets past the lookup and fails
  // on the mismatch with the blob's epoch 4.
  keyring.add(id("kek"), 5, key_from(0x60));
  const core::ByteVec wrapped = InMemoryKeyring::wrap(*kek, 4, *key_from(0xC0)).value();
  core::ByteVec tampered = wrapped;
  // Changes one bit at the end and leaves the header intact, so the blob parses and fails only at
  // authentication.
  tampered.back() ^= 0x80;
  const std::uint8_t short_key[31] = {};
  // Made with encrypt_blob directly, so it is authentic under the kek at epoch 4 and only the
  // length check after decryption can reject its 31 bytes.
  const core::ByteVec not_256 = crypt::encrypt_blob(*kek, 4, short_key).value();

  struct Case {
    const char* kek_id;
    std::uint32_t epoch;
    core::ByteVec wrapped;
    std::string message;
  };
  const Case cases[] = {
      {"nope", 4, wrapped, "key nope has no material for epoch 4"},
      {"kek", 5, wrapped, "wrapped key uses epoch 4, expected 5"},
      {"kek", 4, tampered, "authentication failed"},
      {"kek", 4, core::ByteVec(20, 0), "invalid encrypted blob header"},
      {"kek", 4, not_256, "wrapped key did not contain a 256-bit key"},
  };
  for (const Case& c : cases) {
    const auto opened = run(keyring.open_wrapped_key(id(c.kek_id), c.epoch, c.wrapped));
    ASSERT_FALSE(opened.has_value()) << c.message;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zetrel::db
