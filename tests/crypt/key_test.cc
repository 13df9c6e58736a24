/*
 * Checks secret keys, key identities and the two error types that report on them. Keys and
 * identities are made by factories that can fail, so the tests look at the refused inputs as well
 * as the accepted ones. The error test fixes each kind's number and its exact text. The last test
 * gathers the ways a key could reach a log, its own renderings and the messages of failed
 * operations, and searches them for the key's bytes.
 */
#include "crypt/key_id.h"
#include "crypt/secret_key.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypt/blob.h"
#include "crypt/key_error.h"
#include "crypt/seal.h"
#include "hex.h"

namespace zetrel::crypt {
namespace {

using testing::to_hex;

KeyId key_id(std::string text) { return KeyId::make(std::move(text)).value(); }

TEST(SecretKey, HoldsExactly32Bytes) {
  // 31 and 33 lie on either side of the one accepted length. 64 is the size of a key written in
  // hex, and from_bytes() refuses it too.
  for (std::size_t len : {0, 1, 31, 33, 64}) {
    SCOPED_TRACE(len);
    const auto key = SecretKey::from_bytes(core::ByteVec(len, 1));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), CryptError::invalid_key_length());
    EXPECT_EQ(key.error().message(), "secret key must be exactly 32 bytes");
  }
  core::ByteVec material(32);
  // Bytes 0 to 31 are all different, so a shifted or reordered copy would show.
  for (std::size_t i = 0; i < 32; ++i) material[i] = static_cast<std::uint8_t>(i);
  const auto key = SecretKey::from_bytes(material).value();
  EXPECT_EQ(core::ByteVec(key->bytes().begin(), key->bytes().end()), material);
}

TEST(SecretKey, RandomKeysDifferAndComeFromTheSystemGenerator) {
  const auto a = SecretKey::random().value();
  const auto b = SecretKey::random().value();
  EXPECT_NE(core::ByteVec(a->bytes().begin(), a->bytes().end()),
            core::ByteVec(b->bytes().begin(), b->bytes().end()));
  // The pooled generator would slow every later seal (see gcrypt_init.cc).
  int rng_type = 0;
  // Asked after the two random() calls, so the answer is the generator in force once keys have
  // been drawn.
  gcry_control(GCRYCTL_GET_CURRENT_RNG_TYPE, &rng_type);
  EXPECT_EQ(rng_type, GCRY_RNG_TYPE_SYSTEM);
}

TEST(KeyId, IsNonEmptyTextShownAsItIs) {
  const auto empty = KeyId::make("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), KeyError::Kind::EmptyKeyId);
  EXPECT_EQ(empty.error().message(), "key identity must not be empty");
  const auto id = key_id("file:/etc/zetrel/pii.key");
  EXPECT_EQ(id.text(), "file:/etc/zetrel/pii.key");
  EXPECT_EQ(id.to_string(), "file:/etc/zetrel/pii.key");
}

// One row per kind, in kind order: the number is the kind's public identity.
TEST(Errors, EveryKindHasItsNumberAndExactMessage) {
  // A short identity, so the messages below show exactly where the key's text is inserted.
  const KeyId k = key_id("pii");
  const CryptError crypt_errors[] = {
      CryptError::invalid_key_length(),   CryptError::randomness_unavailable(),
      CryptError::invalid_blob_header(),  CryptError::invalid_log_record_header(),
      CryptError::unsupported_algorithm(2), CryptError::blob_length_mismatch(),
      CryptError::encryption_failed(),    CryptError::authentication_failed(),
      CryptError::plaintext_too_large(),
  };
  const char* const crypt_messages[] = {
      "secret key must be exactly 32 bytes",
      "cryptographic randomness is unavailable",
      "invalid encrypted blob header",
      "invalid encrypted log record header",
      "unsupported encrypted blob algorithm 2",
      "encrypted blob length does not match its header",
      "encryption failed",
      "authentication failed",
      "plaintext is too large to encrypt",
  };
  // The index doubles as the expected number, so the errors and their messages must stay in kind
  // order. A new kind needs an entry in both arrays and a higher loop bound.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(static_cast<int>(crypt_errors[i].kind()), i);
    EXPECT_EQ(crypt_errors[i].message(), crypt_messages[i]);
  }

  // The arguments are picked to show formatting mistakes: 4294967295 is the largest 32-bit epoch
  // and would print as -1 if taken as signed, and 2 and 3 differ so that a swap of found and
  // expected epoch shows. The last entry wraps a CryptError, whose message must come through
  // unchanged.
  const KeyError key_errors[] = {
      KeyError::empty_key_id(),
      KeyError::no_material_for_epoch(k, 4294967295u),
      KeyError::no_current_epoch(k),
      KeyError::wrapped_key_not_256_bit(),
      KeyError::unresolvable_source(k),
      KeyError::unreadable(k, "permission denied"),
      KeyError::not_key_material(k),
      KeyError::wrapped_epoch_mismatch(2, 3),
      KeyError::crypt(CryptError::unsupported_algorithm(9)),
  };
  const char* const key_messages[] = {
      "key identity must not be empty",
      "key pii has no material for epoch 4294967295",
      "key pii has no current epoch",
      "wrapped key did not contain a 256-bit key",
      "key pii names a key source this build cannot resolve; file: and env: are always available",
      "key pii could not be read: permission denied",
      "key pii does not hold 32 bytes of key material (raw or 64 hex characters)",
      "wrapped key uses epoch 2, expected 3",
      "unsupported encrypted blob algorithm 9",
  };
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(static_cast<int>(key_errors[i].kind()), i);
    EXPECT_EQ(key_errors[i].message(), key_messages[i]);
  }
  // The wrapped error stays reachable with its argument, 9, and not only as text.
  EXPECT_EQ(key_errors[8].crypt_error(), CryptError::unsupported_algorithm(9));
}

// Key material made of printable bytes, so a leak shows up whether a
// rendering copies the raw bytes or writes them in hex.
TEST(SecretKey, NoRenderingOrErrorShowsTheMaterial) {
  const std::string_view material = "K3y-M4teri4l-Never-Print-This!!!";
  ASSERT_EQ(material.size(), 32u);
  const core::ByteVec raw(material.begin(), material.end());
  const auto key = SecretKey::from_bytes(raw).value();
  // A second, different key, used to make opening and decryption fail.
  const auto other = SecretKey::from_bytes(core::ByteVec(32, 0)).value();

  // The key's own bytes are also the plaintext, so an error message that quoted decrypted data
  // would leak them as well.
  const auto sealed = seal_deterministic(*key, {}, raw).value();
  auto blob = encrypt_blob(*key, 1, raw).value();
  // Spoils the tag, so decryption fails even with the right key; with the other key it fails in
  // any case.
  blob.back() ^= 1;
  std::vector<std::string> renderings = {
      key->debug(),
      ::testing::PrintToString(*key),
      open_deterministic(*other, {}, sealed).error().message(),
      decrypt_blob(*key, blob).error().message(),
      KeyError::crypt(decrypt_blob(*other, blob).error()).message(),
      KeyError::not_key_material(key_id("env:PII_KEY")).message(),
  };
  // The first two entries are the key itself, through debug() and through the test framework's
  // printer, which runs when an assertion on a key fails.
  EXPECT_EQ(renderings[0], "SecretKey(..)");
  EXPECT_EQ(renderings[1], "SecretKey(..)");
  const std::string hex = to_hex(raw);
  for (const std::string& r : renderings) {
    SCOPED_TRACE(r);
    // Any 8 consecutive bytes of the material, raw or in hex.
    for (std::size_t i = 0; i + 8 <= material.size(); ++i) {
      // i runs from 0 to 24, which gives 25 windows. Each byte is two hex digits, so the window at
      // i = 3, "-M4teri4", is the 16 digits from offset 6 in the hex text.
      EXPECT_EQ(r.find(material.substr(i, 8)), std::string::npos);
      EXPECT_EQ(r.find(hex.substr(2 * i, 16)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zetrel::crypt
