// Key material stays out of every rendering: the errors of sealing, opening,
// keyrings and the cipher that a key took part in, and the debug forms of
// keys and key sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/blob.h"
#include "crypt/seal.h"
#include "db/hydrator.h"
#include "db/protect.h"
#include "protect_fixture.h"

namespace zetrel::db {
namespace {

using namespace zetrel::db::testing;
using core::Value;

TEST(Secrecy, NoRenderingShowsKeyMaterial) {
  const crypt::SharedSecretKey key = key_from(0xA0);  // A0 A1 ... BF
  ClassKeys keys;
  keys.insert(kPii, kPiiEpoch, key);
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  std::vector<std::string> renderings;

  // Cipher errors around this key, including a key of the wrong length made
  // from its material.
  const auto sealed_bytes = crypt::seal_deterministic(*key, {}, core::ByteVec{1, 2, 3}).value();
  renderings.push_back(crypt::open_deterministic(*key_from(0x10), {}, sealed_bytes).error().message());
  renderings.push_back(crypt::SecretKey::from_bytes(key->bytes().first(31)).error().message());
  core::ByteVec blob = crypt::encrypt_blob(*key, 3, key->bytes()).value();
  blob.back() ^= 1;
  renderings.push_back(crypt::decrypt_blob(*key, blob).error().message());
  renderings.push_back(crypt::CryptError::unsupported_algorithm(0xA0).message());

  // Keyring errors while this key is a key-encryption key and a wrapped key.
  InMemoryKeyring keyring;
  const crypt::KeyId pii = crypt::KeyId::make("pii").value();
  keyring.add(pii, 4, key);
  const core::ByteVec wrapped = InMemoryKeyring::wrap(*key, 4, *key).value();
  core::ByteVec short_wrap = crypt::encrypt_blob(*key, 4, key->bytes().first(31)).value();
  for (const auto& [epoch, bytes] : std::vector<std::pair<std::uint32_t, core::ByteVec>>{
           {5, wrapped}, {4, blob}, {4, short_wrap}, {4, core::ByteVec(key->bytes().begin(), key->bytes().end())}}) {
    const auto failed = run(keyring.open_wrapped_key(pii, epoch, bytes));
    ASSERT_FALSE(failed.has_value());
    renderings.push_back(failed.error().message());
  }
  renderings.push_back(run(keyring.resolve_key(pii, 9)).error().message());
  renderings.push_back(crypt::KeyError::crypt(crypt::CryptError::authentication_failed()).message());

  // Sealing and opening errors with this key held.
  renderings.push_back(protect::seal_value(schema, keys, kSsn, Value::long_(1), interner).error().message());
  const Value already_sealed = Value::sealed(protect::seal_value(schema, keys, kSsn, Value::str("a"), interner).value());
  renderings.push_back(protect::seal_value(schema, keys, kSsn, already_sealed, interner).error().message());
  core::Sealed tampered = protect::seal_value(schema, keys, kSsn, Value::str("Ann"), interner).value();
  tampered.body = core::SharedBytes(core::ByteSpan(key->bytes()));
  renderings.push_back(protect::open_value(schema, keys, kSsn, tampered, interner).error().message());
  renderings.push_back(Hydrator(keys).hydrate(schema, interner, EntityId(1), kSsn, Value::sealed(tampered))
                           .error()
                           .message());

  // Debug forms.
  renderings.push_back(key->debug());
  renderings.push_back(::testing::PrintToString(*key));
  renderings.push_back(keys.debug());

  for (const std::string& text : renderings) {
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(shows_no_key_material(text, *key));
  }
  // The checker itself finds material in each form it looks for.
  EXPECT_FALSE(shows_no_key_material("..\xA3\xA4\xA5\xA6..", *key));
  EXPECT_FALSE(shows_no_key_material("a3a4a5a6", *key));
  EXPECT_FALSE(shows_no_key_material("A3A4A5A6", *key));
  EXPECT_FALSE(shows_no_key_material("<A3-A4-A5-A6>", *key));
}

}  // namespace
}  // namespace zetrel::db
