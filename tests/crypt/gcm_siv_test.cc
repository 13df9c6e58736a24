/*
 * Runs AES-256-GCM-SIV against published vectors in both directions, then checks that it refuses a
 * wrong tag and buffers of the wrong size. The cipher is deterministic, so key, nonce, associated
 * data and plaintext fix the output byte for byte. Encryption writes ciphertext and tag into one
 * buffer that the caller supplies, and decryption takes the same joined form. Both calls report
 * failure through their result, which is why they sit inside assertions.
 */
#include "crypt/gcm_siv.h"

#include <gtest/gtest.h>

#include "crypt/seal.h"
#include "hex.h"

namespace zetrel::crypt {
namespace {

using testing::from_hex;
using testing::to_hex;

// Fields are lower-case hex. Ciphertext and tag are separate here, and the tests join them, since
// the functions under test treat them as one buffer.
struct Vector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// AES-256-GCM-SIV test vectors of RFC 8452, Appendix C.2 (varied plaintext
// and associated-data lengths, including partial blocks) and C.3 (the two
// counter-wrap cases).
constexpr Vector kRfc8452[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "",
     "0100000000000000",
     "c2ef328e5c71c83b",
     "843122130f7364b761e0b97427e3df28"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "",
     "0100000000000000000000000000000002000000000000000000000000000000",
     "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027f",
     "e819e63abcd020b006a976397632eb5d"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "",
     "01000000000000000000000000000000020000000000000000000000000000000300000000000000000000000000000004000000000000000000000000000000",
     "c2d5160a1f8683834910acdafc41fbb1632d4a353e8b905ec9a5499ac34f96c7e1049eb080883891a4db8caaa1f99dd004d80487540735234e3744512c6f90ce",
     "112864c269fc0d9d88c61fa47e39aa08"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "01",
     "0200000000000000",
     "1de22967237a8132",
     "91213f267e3b452f02d01ae33e4ec854"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "01",
     "02000000000000000000000000000000030000000000000000000000000000000400000000000000000000000000000005000000000000000000000000000000",
     "67fd45e126bfb9a79930c43aad2d36967d3f0e4d217c1e551f59727870beefc98cb933a8fce9de887b1e40799988db1fc3f91880ed405b2dd298318858467c89",
     "5bde0285037c5de81e5b570a049b62a0"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "010000000000000000000000",
     "02000000",
     "22b3f4cd",
     "1835e517741dfddccfa07fa4661b74cf"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "010000000000000000000000000000000200",
     "0300000000000000000000000000000004000000",
     "43dd0163cdb48f9fe3212bf61b201976067f342b",
     "b879ad976d8242acc188ab59cabfe307"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "0100000000000000000000000000000002000000",
     "030000000000000000000000000000000400",
     "462401724b5ce6588d5a54aae5375513a075",
     "cfcdf5042112aa29685c912fc2056543"},
    {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269",
     "e4b47801afc0577e34699b9e", "4fbdc66f14",
     "671fdd",
     "0eaccb",
     "93da9bb81333aee0c785b240d319719d"},
    {"b18853f68d833640e42a3c02c25b64869e146d7b233987bddfc240871d7576f7",
     "028ec6eb5ea7e298342a94d4", "9c2159058b1f0fe91433a5bdc20e214eab7fecef4454a10ef0657df21ac7",
     "b202b370ef9768ec6561c4fe6b7e7296fa85",
     "857e16a64915a787637687db4a9519635cdd",
     "454fc2a154fea91f8363a39fec7d0a49"},
    {"3c535de192eaed3822a2fbbe2ca9dfc88255e14a661b8aa82cc54236093bbc23",
     "688089e55540db1872504e1c", "734320ccc9d9bbbb19cb81b2af4ecbc3e72834321f7aa0f70b7282b4f33df23f167541",
     "ced532ce4159b035277d4dfbb7db62968b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639edd6c9faee",
     "9d6c7029675b89eaf4ba1ded1a286594"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "",
     "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3ea",
     "ffffffff000000000000000000000000"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "",
     "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56d",
     "ffffffff000000000000000000000000"},
};

// Calls value() without a check, so the hex must give exactly 32 bytes, that is, 64 digits.
SharedSecretKey key_of(std::string_view hex) { return SecretKey::from_bytes(from_hex(hex)).value(); }

TEST(GcmSiv, EncryptsAndDecryptsTheRfcVectors) {
  // The last two rows have tags that start with ffffffff. The tag seeds the counter block, whose
  // first four bytes are a little-endian counter, so the counter is at its maximum for the first
  // 16 bytes and goes to 0 for the next block. The carry must not spill into the fifth byte. Their
  // plaintexts, 32 and 24 bytes, are long enough to reach that second block.
  for (const Vector& v : kRfc8452) {
    // Rows have no name, so the ciphertext tells which one failed.
    SCOPED_TRACE(v.ciphertext);
    const auto key = key_of(v.key);
    const auto nonce = from_hex(v.nonce);
    const auto aad = from_hex(v.aad);
    const auto plaintext = from_hex(v.plaintext);

    // The caller sizes the output: the first row's 8-byte plaintext needs 24 bytes.
    core::ByteVec sealed(plaintext.size() + kGcmSivTagSize);
    ASSERT_TRUE(gcm_siv_encrypt(*key, GcmSivNonce(nonce.data(), kGcmSivNonceSize), aad, plaintext, sealed));
    EXPECT_EQ(to_hex(sealed), std::string(v.ciphertext) + v.tag);

    // With the 0xAA fill, a call that reports success but writes nothing fails the comparison
    // below.
    core::ByteVec opened(plaintext.size(), 0xAA);
    ASSERT_TRUE(gcm_siv_decrypt(*key, GcmSivNonce(nonce.data(), kGcmSivNonceSize), aad, sealed, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(GcmSiv, RejectsAWrongTagAndLeavesNoPlaintext) {
  // This row has a 32-byte plaintext and no associated data, which is why {} is passed below.
  const Vector& v = kRfc8452[1];
  const auto key = key_of(v.key);
  const auto nonce = from_hex(v.nonce);
  auto sealed = from_hex(std::string(v.ciphertext) + v.tag);
  // Flips one bit in the tag's last byte, 5d to 5c. The ciphertext stays intact, so the tag check
  // is all that stands between the caller and the correct plaintext.
  sealed.back() ^= 0x01;
  core::ByteVec opened(sealed.size() - kGcmSivTagSize, 0xAA);
  EXPECT_FALSE(gcm_siv_decrypt(*key, GcmSivNonce(nonce.data(), kGcmSivNonceSize), {}, sealed, opened));
  // The tag is computed over the plaintext, so decryption has to recover the plaintext before it
  // can verify it. After a failure the buffer must hold zeros: neither that plaintext nor the old
  // 0xAA.
  EXPECT_EQ(opened, core::ByteVec(opened.size(), 0));
}

TEST(GcmSiv, RejectsOutputBuffersOfTheWrongSize) {
  const auto key = key_of(kRfc8452[0].key);
  const core::ByteVec plaintext(8, 1);
  // 23 bytes, where 8 of ciphertext and 16 of tag need 24.
  core::ByteVec too_short(plaintext.size() + kGcmSivTagSize - 1);
  EXPECT_FALSE(gcm_siv_encrypt(*key, kSealNonce, {}, plaintext, too_short));
  const core::ByteVec sealed(8);  // shorter than a tag
  core::ByteVec none;
  // Subtracting the tag size from 8 would wrap round in size_t, so the input length has to be
  // checked before any output length is derived from it.
  EXPECT_FALSE(gcm_siv_decrypt(*key, kSealNonce, {}, sealed, none));
}

}  // namespace
}  // namespace zetrel::crypt
