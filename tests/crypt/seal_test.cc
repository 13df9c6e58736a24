/*
 * Exercises seal_deterministic and its inverse open_deterministic through round trips, a
 * comparison with a direct gcm_siv_encrypt call, and altered inputs. Callers pass no nonce, so
 * equal key, associated data and plaintext must give equal bytes, while a change to one of the
 * three must show. The tests share kAad and build each key from one repeated byte, so another byte
 * value means another key.
 */
#include "crypt/seal.h"

#include <gtest/gtest.h>

#include <string_view>

#include "hex.h"

namespace zetrel::crypt {
namespace {

core::ByteVec bytes(std::string_view text) { return core::ByteVec(text.begin(), text.end()); }

SharedSecretKey key_filled(std::uint8_t b) { return SecretKey::from_bytes(core::ByteVec(32, b)).value(); }

const core::ByteVec kAad = bytes("aad of attribute 72");

TEST(Seal, RoundTripsPlaintextsAroundTheBlockSize) {
  const auto key = key_filled(7);
  // 15, 16 and 17 surround one 16-byte block, 32 is exactly two blocks, and 1000 ends in a partial
  // one (62 * 16 + 8).
  for (std::size_t len : {0, 1, 15, 16, 17, 32, 1000}) {
    SCOPED_TRACE(len);
    core::ByteVec plaintext(len);
    // The cast wraps modulo 256: i = 8 gives 253, i = 9 gives 284 - 256 = 28. As 31 is odd, no
    // byte repeats within 256 positions, so misplaced blocks would show.
    for (std::size_t i = 0; i < len; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + 5);
    for (const core::ByteVec& aad : {core::ByteVec{}, kAad}) {
      auto sealed = seal_deterministic(*key, aad, plaintext);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->size(), len + 16);
      EXPECT_EQ(open_deterministic(*key, aad, *sealed), plaintext);
    }
  }
}

TEST(Seal, UsesTheCipherUnderTheStoredNonce) {
  // The nonce is part of the stored format: spelled out here so a change to
  // the constant breaks this test instead of old storage.
  const core::ByteVec nonce = bytes("zetrel.seal1");
  const auto key = key_filled(9);
  const auto plaintext = bytes("a sealed string");
  core::ByteVec expected(plaintext.size() + kGcmSivTagSize);
  ASSERT_TRUE(gcm_siv_encrypt(*key, GcmSivNonce(nonce.data(), 12), kAad, plaintext, expected));
  EXPECT_EQ(seal_deterministic(*key, kAad, plaintext), expected);
}

TEST(Seal, IsDeterministicAndBindsKeyAadAndPlaintext) {
  const auto key = key_filled(1);
  const auto plaintext = bytes("same value");
  const auto first = seal_deterministic(*key, kAad, plaintext).value();
  EXPECT_EQ(seal_deterministic(*key, kAad, plaintext).value(), first);
  EXPECT_NE(seal_deterministic(*key_filled(2), kAad, plaintext).value(), first);
  EXPECT_NE(seal_deterministic(*key, bytes("other aad"), plaintext).value(), first);
  EXPECT_NE(seal_deterministic(*key, kAad, bytes("same valuf")).value(), first);
}

TEST(Seal, TamperingFailsAuthentication) {
  const auto key = key_filled(3);
  const auto sealed = seal_deterministic(*key, kAad, bytes("protected")).value();
  // Checks the message as well as the error value, so every kind of tampering below must look the
  // same to the caller.
  const auto fails = [](const std::expected<core::ByteVec, CryptError>& r) {
    return !r && r.error() == CryptError::authentication_failed() &&
           r.error().message() == "authentication failed";
  };
  for (std::size_t i = 0; i < sealed.size(); ++i) {  // body bytes, then tag bytes
    SCOPED_TRACE(i);
    auto altered = sealed;
    altered[i] ^= 0x80;
    EXPECT_TRUE(fails(open_deterministic(*key, kAad, altered)));
  }
  auto other_aad = kAad;
  other_aad.back() ^= 1;
  EXPECT_TRUE(fails(open_deterministic(*key, other_aad, sealed)));
  EXPECT_TRUE(fails(open_deterministic(*key, {}, sealed)));
  EXPECT_TRUE(fails(open_deterministic(*key_filled(4), kAad, sealed)));
  // Dropping or adding a byte moves where the last 16 bytes begin; it must surface as the same
  // error, not as a separate length error.
  EXPECT_TRUE(fails(open_deterministic(*key, kAad, core::ByteSpan(sealed).first(sealed.size() - 1))));
  auto longer = sealed;
  longer.push_back(0);
  EXPECT_TRUE(fails(open_deterministic(*key, kAad, longer)));
  // Too short to hold a tag; 16 bytes is a well-formed empty plaintext whose
  // tag is wrong.
  for (std::size_t len : {0, 1, 15, 16}) {
    SCOPED_TRACE(len);
    EXPECT_TRUE(fails(open_deterministic(*key, kAad, core::ByteVec(len))));
  }
}

}  // namespace
}  // namespace zetrel::crypt
