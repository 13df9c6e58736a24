/*
 * Checks the BLAKE3 digest against fixed vectors in three ways: in one call, fed in pieces, and
 * finalized midway. The tests share one table and one input generator, so a row needs only a
 * length and the expected hex.
 */
#include "crypt/blake3_digest.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace zetrel::crypt {
namespace {

using testing::to_hex;

struct Vector {
  std::size_t input_len;
  const char* digest;
};

// From the BLAKE3 authors' published test vectors (the first 32 bytes of
// each "hash" output): lengths on both sides of the 1024-byte chunk and of
// larger tree boundaries.
constexpr Vector kPublished[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// The vectors' input: byte i is i mod 251.
core::ByteVec vector_input(std::size_t len) {
  core::ByteVec out(len);
  // The period of 251 doesn't line up with 64-byte blocks or 1024-byte chunks, so chunks differ:
  // byte 1024 is 20, not 0.
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

TEST(Blake3, MatchesThePublishedVectors) {
  for (const Vector& v : kPublished) {
    SCOPED_TRACE(v.input_len);
    EXPECT_EQ(to_hex(blake3(vector_input(v.input_len))), v.digest);
  }
}

TEST(Blake3, IncrementalInputEqualsTheDigestOfTheConcatenation) {
  // Uneven pieces that straddle block (64) and chunk (1024) boundaries.
  for (const Vector& v : kPublished) {
    SCOPED_TRACE(v.input_len);
    const auto input = vector_input(v.input_len);
    const core::ByteSpan all(input);
    Blake3Hasher hasher;
    std::size_t at = 0;
    // Pieces grow as 1, 10, 37, 118, 361, 1090, and the last is cut to what is left. The fourth
    // covers bytes 48 to 165 and crosses two block edges. For length 0 the loop doesn't run, so
    // finalize() must give the empty digest without any update().
    for (std::size_t piece = 1; at < all.size(); piece = piece * 3 + 7) {
      const std::size_t n = std::min(piece, all.size() - at);
      hasher.update(all.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(to_hex(hasher.finalize()), v.digest);
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const auto input = vector_input(2049);
  const core::ByteSpan all(input);
  Blake3Hasher hasher;
  hasher.update(all.first(1024));
  // 1024 bytes are exactly one chunk: the root of the tree for now, but only its left part once
  // more input follows. finalize() must not fix that choice in the hasher.
  EXPECT_EQ(hasher.finalize(), blake3(all.first(1024)));
  hasher.update(all.subspan(1024));
  // Row 6 is the 2049-byte vector; a row added above it would shift this index.
  EXPECT_EQ(to_hex(hasher.finalize()), kPublished[6].digest);
}

}  // namespace
}  // namespace zetrel::crypt
