/*
 * Seals and opens values by sizing the output buffer around the 16-byte tag and handing it to the
 * GCM-SIV calls, which want that exact size.
 */
#include "crypt/seal.h"

namespace zetrel::crypt {

std::expected<core::ByteVec, CryptError> seal_deterministic(const SecretKey& key, core::ByteSpan aad,
                                                            core::ByteSpan plaintext) {
  if (plaintext.size() > kGcmSivMaxInput) return std::unexpected(CryptError::encryption_failed());
  core::ByteVec out(plaintext.size() + kGcmSivTagSize);
  if (!gcm_siv_encrypt(key, kSealNonce, aad, plaintext, out))
    return std::unexpected(CryptError::encryption_failed());
  return out;
}

std::expected<core::ByteVec, CryptError> open_deterministic(const SecretKey& key, core::ByteSpan aad,
                                                            core::ByteSpan sealed) {
  // The length test must come first: 15 - 16 would wrap to a huge unsigned size. Exactly 16 bytes
  // is valid and can open to an empty plaintext.
  if (sealed.size() < kGcmSivTagSize || sealed.size() - kGcmSivTagSize > kGcmSivMaxInput)
    return std::unexpected(CryptError::authentication_failed());
  core::ByteVec out(sealed.size() - kGcmSivTagSize);
  if (!gcm_siv_decrypt(key, kSealNonce, aad, sealed, out))
    return std::unexpected(CryptError::authentication_failed());
  return out;
}

}  // namespace zetrel::crypt
