#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace zetrel::crypt {

// An encrypted storage blob, n + 49 bytes, integers big-endian:
//
//   offset  size    field
//   0       8       magic "ZETRELB1"
//   8       1       algorithm: 1 = AES-256-GCM-SIV, the only one
//   9       4       storage-key epoch (u32)
//   13      8       plaintext length n (u64)
//   21      12      nonce, random per blob
//   33      n + 16  ciphertext || authentication tag
//
// The 21-byte header (offsets 0 to 20) is the associated data, so a changed
// magic, algorithm, epoch or length fails authentication. DO NOT CHANGE: the
// layout is read back from storage written by other processes.
inline constexpr std::array<std::uint8_t, 8> kBlobMagic = {'Z', 'E', 'T', 'R', 'E', 'L', 'B', '1'};
inline constexpr std::uint8_t kBlobAlgorithmGcmSiv = 1;
inline constexpr std::size_t kBlobHeaderSize = 21;
inline constexpr std::size_t kBlobNonceOffset = 21;
inline constexpr std::size_t kBlobBodyOffset = 33;
inline constexpr std::size_t kBlobOverhead = 49;  // header + nonce + tag

struct BlobHeader {
  std::uint32_t epoch = 0;             // the storage-key epoch that encrypted it
  std::uint64_t plaintext_length = 0;  // n
  bool operator==(const BlobHeader&) const = default;
};

// The epoch and plaintext length of an encrypted blob, after checking that
// the header is well formed and the blob is exactly n + 49 bytes:
// InvalidBlobHeader (short or wrong magic), UnsupportedAlgorithm,
// BlobLengthMismatch. The tag is not checked here.
std::expected<BlobHeader, CryptError> parse_blob_header(core::ByteSpan blob);

// The plaintext of an encrypted blob: the header checks above, then
// AuthenticationFailed when the body does not authenticate under `key`.
std::expected<core::ByteVec, CryptError> decrypt_blob(const SecretKey& key, core::ByteSpan blob);

// An encrypted blob of `plaintext` under `key`, recording `epoch`, with a
// fresh random nonce. PlaintextTooLarge beyond the cipher's 2^36-byte bound;
// RandomnessUnavailable without a random generator; EncryptionFailed when the
// cipher refuses.
std::expected<core::ByteVec, CryptError> encrypt_blob(const SecretKey& key, std::uint32_t epoch,
                                                      core::ByteSpan plaintext);

}  // namespace zetrel::crypt
