#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "crypt/secret_key.h"

namespace zetrel::crypt {

// AES-256-GCM-SIV with caller-chosen nonces: the one cipher behind sealed
// values and encrypted blobs. Callers own the nonce policy.
inline constexpr std::size_t kGcmSivNonceSize = 12;
inline constexpr std::size_t kGcmSivTagSize = 16;
// The cipher's own bound on plaintext and associated data: 2^36 bytes.
inline constexpr std::uint64_t kGcmSivMaxInput = std::uint64_t{1} << 36;

using GcmSivNonce = std::span<const std::uint8_t, kGcmSivNonceSize>;

// Writes ciphertext || tag to `out`, which must be exactly
// plaintext.size() + 16 bytes. False when libgcrypt refuses (it is not
// usable, or an input exceeds the cipher's bound); `out` is then zeroed.
bool gcm_siv_encrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad,
                     core::ByteSpan plaintext, std::span<std::uint8_t> out) noexcept;

// Checks and decrypts ciphertext || tag into `out`, which must be exactly
// sealed.size() - 16 bytes (sealed is at least 16 bytes). False when the tag
// does not authenticate (or libgcrypt refuses); `out` is then zeroed, so no
// unauthenticated plaintext survives.
bool gcm_siv_decrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad,
                     core::ByteSpan sealed, std::span<std::uint8_t> out) noexcept;

}  // namespace zetrel::crypt
