/*
 * Checks the text form of the key manifest and the unwrapping of the keys it lists. A manifest is
 * a header with the format number, the id of the key-encryption key (KEK), a count followed by
 * that many storage keys, then a count followed by that many class keys, each on its own line.
 * Rules that span entries, such as ascending epochs, are checked once the whole text has parsed.
 * The last test builds a manifest in memory instead and opens its wrapped keys through a keyring.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/keyring.h"
#include "runtime/runtime.h"
#include "store/key_manifest.h"
#include "store_fixture.h"

namespace zetrel::store {
namespace {

using testing::as_bytes;

std::expected<KeyManifest, StoreError> decode(const std::string& text) { return KeyManifest::decode(as_bytes(text)); }

// Fields in order: storage-key epoch 1, KEK epoch 0, algorithm, state, timestamp 100, basis 10,
// live-object count 3 and the wrapped key in hex, where either case is accepted and abCD gives the
// bytes ab cd.
const std::string kActive = "1 0 aes-256 active 100 10 3 abCD";

TEST(KeyManifestTest, EmptyManifestsAreValidAndUnencrypted) {
  // The same empty manifest three ways: plain, without the last newline, and with CRLF endings and
  // signed zeros. The "+0" in the header shows that format 0 is accepted, and so is a leading
  // plus.
  for (const std::string text : {"zetrel-keys-v1\nkek\n0\n0\n", "zetrel-keys-v1\nkek\n0\n0", "zetrel-keys-v+0\r\nkek\r\n0\r\n+0\r\n"}) {
    const auto m = decode(text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->kek_id.text(), "kek");
    EXPECT_FALSE(m->encrypts_storage());
    EXPECT_TRUE(m->class_keys.empty());
  }
  EXPECT_EQ(keys_root_name("main"), "keys:main");
}

TEST(KeyManifestTest, DecodesEveryField) {
  // Only the line ending is removed, so the KEK id keeps its trailing space. The space after the
  // first key's count of 0 matters too: it introduces an empty wrapped key, without which the line
  // would count as truncated. In the class entry everything after the second space is the key id,
  // spaces included.
  const auto m = decode("zetrel-keys-v1\r\nkek with space \r\n2\r\n0 4 aes-256 retired -5 3 0 \r\n" + kActive +
                        "\r\n1\r\n7 3 class key id\r\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->kek_id.text(), "kek with space ");
  ASSERT_EQ(m->storage_keys.size(), 2u);
  EXPECT_EQ(m->storage_keys[0], (StorageKey{0, 4, StorageKeyState::Retired, -5, 3, 0, {}}));
  EXPECT_EQ(m->storage_keys[1], (StorageKey{1, 0, StorageKeyState::Active, 100, 10, 3, {0xab, 0xcd}}));
  ASSERT_EQ(m->class_keys.size(), 1u);
  EXPECT_EQ(m->class_keys[0].class_id, core::EntityId(7));
  EXPECT_EQ(m->class_keys[0].epoch, 3u);
  EXPECT_EQ(m->class_keys[0].key_id.text(), "class key id");
  EXPECT_EQ(KeyManifest::decode(m->encode()), *m) << "the writer's output reads back";
}

TEST(KeyManifestTest, FailuresInOrderOfChecks) {
  // Builds a manifest whose counts match the entries given: one key and no classes yields counts 1
  // and 0. Cases with a wrong or missing count are therefore written out by hand. `tail` lands
  // after the last entry, where even a blank line is an error.
  auto with_keys = [](std::vector<std::string> keys, std::vector<std::string> classes = {}, std::string tail = "") {
    std::string t = "zetrel-keys-v1\nkek\n" + std::to_string(keys.size()) + "\n";
    for (auto& k : keys) t += k + "\n";
    t += std::to_string(classes.size()) + "\n";
    for (auto& c : classes) t += c + "\n";
    return t + tail;
  };
  const std::string invalid = "invalid key manifest: ";
  // Epoch 4294967296 is 2^32, one more than 32 bits can hold. A count of 2^64 - 1 does parse, so
  // the failure there is the absent key line and not the number. A double space makes an empty
  // field, hence the basis error. Class ids must rise by themselves: 7 twice is refused although
  // the epochs go from 1 to 2.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"zetrel-keys-v1\n\xff\n", invalid + "manifest is not UTF-8"},
      {"", invalid + "missing manifest header"},
      {"zetrel-keys-v\nkek\n0\n0\n", invalid + "missing manifest header"},
      {"zetrel-keys-vx\nkek\n0\n0\n", invalid + "missing manifest header"},
      {"zetrel-keys-v-1\nkek\n0\n0\n", invalid + "missing manifest header"},
      {"zetrel-keyz-v1\nkek\n0\n0\n", invalid + "missing manifest header"},
      {"zetrel-keys-v2\nkek\n0\n0\n", "key manifest format 2 is newer than supported format 1"},
      {"zetrel-keys-v1", invalid + "missing key-encryption key"},
      {"zetrel-keys-v1\n\n0\n0\n", "storage key unavailable: key identity must not be empty"},
      {"zetrel-keys-v1\nkek\n", invalid + "missing entry count"},
      {"zetrel-keys-v1\nkek\n-1\n0\n", invalid + "missing entry count"},
      {"zetrel-keys-v1\nkek\n2\n" + kActive + "\n", invalid + "truncated storage key"},
      {"zetrel-keys-v1\nkek\n18446744073709551615\n", invalid + "truncated storage key"},
      {with_keys({"x 0 aes-256 active 1 1 1 00"}), invalid + "invalid storage-key epoch"},
      {with_keys({"4294967296 0 aes-256 active 1 1 1 00"}), invalid + "invalid storage-key epoch"},
      {with_keys({"1 -0 aes-256 active 1 1 1 00"}), invalid + "invalid KEK epoch"},
      {with_keys({"1 0 aes-2566 active 1 1 1 00"}), "unsupported storage encryption algorithm \"aes-2566\""},
      {with_keys({"1 0 aes-25 active 1 1 1 00"}), "unsupported storage encryption algorithm \"aes-25\""},
      {with_keys({"1 0 aes-256 Active 1 1 1 00"}), invalid + "invalid storage-key state"},
      {with_keys({"1 0 aes-256 active 1.5 1 1 00"}), invalid + "invalid storage-key timestamp"},
      {with_keys({"1 0 aes-256 active 1  1 1 00"}), invalid + "invalid storage-key basis"},
      {with_keys({"1 0 aes-256 active 1 1 x 00"}), invalid + "invalid live-object count"},
      {with_keys({"1 0 aes-256 active 1 1 1 abc"}), invalid + "wrapped key is not hex"},
      {with_keys({"1 0 aes-256 active 1 1 1 zz"}), invalid + "wrapped key is not hex"},
      {with_keys({"1 0 aes-256 active 1 1 1 00 extra"}), invalid + "trailing storage-key field"},
      {with_keys({"1 0 aes-256 active 1 1 1"}), invalid + "truncated storage key"},
      {"zetrel-keys-v1\nkek\n0\n", invalid + "missing entry count"},
      {"zetrel-keys-v1\nkek\n0\n1\n", invalid + "truncated class key"},
      {with_keys({}, {"7 3"}), invalid + "truncated class key"},
      {with_keys({}, {"x 3 k"}), invalid + "invalid class id"},
      {with_keys({}, {"7 y k"}), invalid + "invalid class epoch"},
      {with_keys({}, {"7 3 "}), "storage key unavailable: key identity must not be empty"},
      {with_keys({}, {"7 3 k"}, "\n"), invalid + "trailing content after the class entries"},
      {with_keys({}, {}, "junk"), invalid + "trailing content after the class entries"},
      // Validation, after a complete parse.
      {with_keys({"1 0 aes-256 active 1 1 1 00", "1 0 aes-256 retired 1 1 1 00"}),
       invalid + "storage-key epochs are not strictly ascending"},
      {with_keys({"1 0 aes-256 active 1 10 1 00", "2 0 aes-256 retired 1 5 1 00"}),
       invalid + "storage-key epochs are not ordered in t"},
      {with_keys({}, {"7 1 k", "7 2 k"}), invalid + "class entries are not strictly ascending"},
      {with_keys({"1 0 aes-256 retired 1 1 1 00", "2 0 aes-256 retired 1 1 1 00"}),
       invalid + "no active storage-key epoch"},
      {with_keys({"1 0 aes-256 active 1 1 1 00", "2 0 aes-256 active 1 1 1 00"}),
       invalid + "more than one active storage-key epoch"},
  };
  for (const auto& c : cases) {
    const auto m = decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
  // Kinds, not just texts.
  EXPECT_EQ(decode("zetrel-keys-v2\nkek\n0\n0\n").error(), StoreError::key_manifest_too_new(2, 1));
  EXPECT_EQ(decode(with_keys({"1 0 aes-128 active 1 1 1 00"})).error().kind(), StoreError::Kind::UnsupportedAlgorithm);
  // An empty KEK id is a Key error, not a malformed manifest: the line is present but its identity
  // is refused.
  EXPECT_EQ(decode("zetrel-keys-v1\n\n0\n0\n").error().kind(), StoreError::Kind::Key);
  // Equal bases are in order.
  EXPECT_TRUE(decode(with_keys({"1 0 aes-256 retired 1 5 1 00", "2 0 aes-256 active 1 5 1 00"})));
}

TEST(KeyManifestTest, UnwrapsEveryStorageKeyThroughTheKeyring) {
  const auto kek = *crypt::SecretKey::random();
  const auto k1 = *crypt::SecretKey::random();
  const auto k2 = *crypt::SecretKey::random();
  const auto kek_id = *crypt::KeyId::make("kek");
  db::InMemoryKeyring keyring;
  // The KEK is registered under epoch 5, which the second field of an entry must match for its key
  // to be opened.
  keyring.add(kek_id, 5, kek);
  KeyManifest manifest{kek_id, {}, {}, 1};
  manifest.storage_keys.push_back({1, 5, StorageKeyState::Retired, 0, 1, 0, *db::InMemoryKeyring::wrap(*kek, 5, *k1)});
  manifest.storage_keys.push_back({2, 5, StorageKeyState::Active, 0, 2, 0, *db::InMemoryKeyring::wrap(*kek, 5, *k2)});

  const auto keys = runtime::block_on(KeyManifest::unwrap_storage_keys(manifest, keyring));
  ASSERT_TRUE(keys.has_value() && keys->has_value());
  ASSERT_EQ((*keys)->size(), 2u);
  // The result is looked up by storage-key epoch, and the retired key is unwrapped along with the
  // active one.
  EXPECT_TRUE(std::ranges::equal((*keys)->at(1)->bytes(), k1->bytes()));
  EXPECT_TRUE(std::ranges::equal((*keys)->at(2)->bytes(), k2->bytes()));
  EXPECT_EQ(keyring.open_wrapped_calls(), 2u);

  // A key the keyring cannot open ends the operation with a Key error.
  manifest.storage_keys.push_back({3, 6, StorageKeyState::Retired, 0, 3, 0, {1, 2, 3}});
  // The added entry asks for KEK epoch 6, which was never registered. The first two entries opened
  // before, yet the call now gives only the error, not a partial set of keys.
  const auto failed = runtime::block_on(KeyManifest::unwrap_storage_keys(manifest, keyring));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().kind(), StoreError::Kind::Key);
  EXPECT_EQ(failed->error().message(), "storage key unavailable: key kek has no material for epoch 6");
}

}  // namespace
}  // namespace zetrel::store
