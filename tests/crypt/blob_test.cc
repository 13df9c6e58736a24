/*
 * Checks the encrypted blob format from both ends: what encrypt_blob() writes, and what
 * parse_blob_header() and decrypt_blob() refuse. A blob is a 21-byte header, a 12-byte nonce, the
 * ciphertext and a 16-byte tag, so it is 49 bytes longer than its plaintext. Headers are built by
 * hand here, which holds the byte layout fixed independently of the code that writes it. Header
 * errors are reported ahead of authentication failures, and the tests keep the two apart.
 */
#include "crypt/blob.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>
#include <string>

#include "crypt/gcm_siv.h"

namespace zetrel::crypt {
namespace {

SharedSecretKey key_filled(std::uint8_t b) { return SecretKey::from_bytes(core::ByteVec(32, b)).value(); }

core::ByteVec pattern(std::size_t len) {
  core::ByteVec out(len);
  // The factor 7 is odd, so any 256 bytes in a row are all different; after that the pattern
  // repeats.
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// A 21-byte header: magic, algorithm byte, epoch, plaintext length.
core::ByteVec header(std::uint8_t algorithm, std::uint64_t n, std::uint32_t epoch = 5) {
  core::ByteVec out = {'Z', 'E', 'T', 'R', 'E', 'L', 'B', '1', algorithm};
  // Both integers are written big-endian: epoch 0x01020304 becomes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(epoch >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  return out;
}

core::ByteVec sized(core::ByteVec bytes, std::size_t len) {
  // Cuts, or pads with zeros: from a 21-byte header, 20 drops the last length byte and 49 adds 28
  // zero bytes in place of a nonce and a tag.
  bytes.resize(len);
  return bytes;
}

TEST(Blob, RoundTripsAndRecordsEpochAndLength) {
  const auto key = key_filled(1);
  for (std::size_t len : {0, 1, 16, 65536}) {
    SCOPED_TRACE(len);
    const auto plaintext = pattern(len);
    const auto blob = encrypt_blob(*key, 0x01020304, plaintext).value();
    // A wrong size has to stop the test here, since the next line reads 21 bytes by iterator.
    ASSERT_EQ(blob.size(), len + kBlobOverhead);
    EXPECT_EQ(core::ByteVec(blob.begin(), blob.begin() + 21), header(1, len, 0x01020304));
    EXPECT_EQ(parse_blob_header(blob), (BlobHeader{0x01020304, len}));
    EXPECT_EQ(decrypt_blob(*key, blob), plaintext);
  }
}

TEST(Blob, EachBlobGetsAFreshNonce) {
  const auto key = key_filled(2);
  const auto plaintext = pattern(40);
  const auto a = encrypt_blob(*key, 1, plaintext).value();
  const auto b = encrypt_blob(*key, 1, plaintext).value();
  // Bytes 21 to 32 are the nonce. Key, epoch and plaintext are the same for both blobs, so a
  // repeated nonce would make them identical.
  EXPECT_NE(core::ByteVec(a.begin() + 21, a.begin() + 33), core::ByteVec(b.begin() + 21, b.begin() + 33));
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_blob(*key, a), plaintext);
  EXPECT_EQ(decrypt_blob(*key, b), plaintext);
}

TEST(Blob, MalformedBlobsFailWithTheirHeaderError) {
  const core::ByteVec valid_header = header(1, 0);
  core::ByteVec bad_magic = valid_header;
  bad_magic[7] = '2';
  struct Case {
    const char* name;
    core::ByteVec blob;
    CryptError error;
    const char* message;
  };
  // The rows also fix the order of the checks: the algorithm rows are only 21 bytes long, so their
  // length is wrong too, yet they report the algorithm. With 49 bytes of overhead the last two
  // lengths add up to 2^64 + 48 and 2^64, which don't fit in 64 bits and must still end as a
  // mismatch.
  const Case cases[] = {
      {"empty", {}, CryptError::invalid_blob_header(), "invalid encrypted blob header"},
      {"20 bytes", sized(valid_header, 20), CryptError::invalid_blob_header(), "invalid encrypted blob header"},
      {"wrong magic", bad_magic, CryptError::invalid_blob_header(), "invalid encrypted blob header"},
      {"algorithm 0", header(0, 0), CryptError::unsupported_algorithm(0),
       "unsupported encrypted blob algorithm 0"},
      {"algorithm 2", header(2, 0), CryptError::unsupported_algorithm(2),
       "unsupported encrypted blob algorithm 2"},
      {"algorithm 255", header(255, 0), CryptError::unsupported_algorithm(255),
       "unsupported encrypted blob algorithm 255"},
      {"header only", valid_header, CryptError::blob_length_mismatch(),
       "encrypted blob length does not match its header"},
      {"one byte short", sized(valid_header, 48), CryptError::blob_length_mismatch(),
       "encrypted blob length does not match its header"},
      {"one byte long", sized(valid_header, 50), CryptError::blob_length_mismatch(),
       "encrypted blob length does not match its header"},
      {"length overflows", header(1, std::numeric_limits<std::uint64_t>::max()),
       CryptError::blob_length_mismatch(), "encrypted blob length does not match its header"},
      {"length overflows by one", header(1, std::numeric_limits<std::uint64_t>::max() - 48),
       CryptError::blob_length_mismatch(), "encrypted blob length does not match its header"},
  };
  const auto key = key_filled(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_blob_header(c.blob);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().message(), c.message);
    // Decryption must pass on the parser's error, not turn it into an authentication failure.
    const auto decrypted = decrypt_blob(*key, c.blob);
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.error(), c.error);
  }
}

TEST(Blob, AnyChangeFailsAuthentication) {
  const auto key = key_filled(4);
  // With 20 bytes of plaintext the blob has 69 bytes: nonce at 21 to 32, ciphertext at 33 to 52,
  // tag at 53 to 68.
  const auto blob = encrypt_blob(*key, 9, pattern(20)).value();
  // Every byte after the checked ones: the epoch (offsets 9-12) is only
  // bound by the tag, like the nonce, the ciphertext and the tag itself.
  for (std::size_t i = 9; i < blob.size(); ++i) {
    if (i >= 13 && i < 21) continue;  // the length: caught by the length check
    SCOPED_TRACE(i);
    auto altered = blob;
    altered[i] ^= 0x01;
    const auto r = decrypt_blob(*key, altered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "authentication failed");
  }
  EXPECT_EQ(decrypt_blob(*key_filled(5), blob).error(), CryptError::authentication_failed());
  // The smallest well-formed blob: a header for n = 0, a nonce and a zero tag.
  EXPECT_EQ(decrypt_blob(*key, sized(header(1, 0), 49)).error(), CryptError::authentication_failed());
}

TEST(Blob, RefusesPlaintextBeyondTheCipherBound) {
  // 2^36 + 1 bytes of address space, never touched: only the length counts.
  const std::size_t len = static_cast<std::size_t>(kGcmSivMaxInput) + 1;
  // Anonymous pages take no memory until they are touched, and MAP_NORESERVE asks the kernel not
  // to set swap aside for them.
  void* region = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve 64 GiB of address space";
  const auto r = encrypt_blob(*key_filled(6), 1, core::ByteSpan(static_cast<const std::uint8_t*>(region), len));
  // Unmapped before the assertions, because a failed ASSERT returns from the test at once.
  munmap(region, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plaintext is too large to encrypt");
}

}  // namespace
}  // namespace zetrel::crypt
