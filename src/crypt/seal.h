#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "crypt/crypt_error.h"
#include "crypt/gcm_siv.h"
#include "crypt/secret_key.h"

namespace zetrel::crypt {

// The nonce of every deterministic seal: the ASCII text "zetrel.seal1".
//
// Part of the stored format: every writer and reader of one storage must use
// these bytes, so they must never change.
//
// A fixed nonce is what this use needs. Sealed values must stay comparable
// and indexable without opening them, so equal (key, aad, plaintext) has to
// give equal bytes, which a fresh nonce per seal would prevent. GCM-SIV is
// built for exactly this: it derives its keystream from the tag over the
// whole message, so repeating the nonce reveals only whether two sealed
// messages are equal (which determinism means to reveal anyway), never their
// contents or the key.
inline constexpr std::array<std::uint8_t, kGcmSivNonceSize> kSealNonce = {
    'z', 'e', 't', 'r', 'e', 'l', '.', 's', 'e', 'a', 'l', '1'};

// AES-256-GCM-SIV of `plaintext` under `key` and `aad` with kSealNonce:
// ciphertext || 16-byte tag, plaintext.size() + 16 bytes. Equal inputs give
// equal output. Fails only with CryptError::EncryptionFailed.
std::expected<core::ByteVec, CryptError> seal_deterministic(const SecretKey& key, core::ByteSpan aad,
                                                            core::ByteSpan plaintext);

// The inverse of seal_deterministic. Input shorter than the tag, or whose tag
// does not authenticate under `key` and `aad`, fails with
// CryptError::AuthenticationFailed.
std::expected<core::ByteVec, CryptError> open_deterministic(const SecretKey& key, core::ByteSpan aad,
                                                            core::ByteSpan sealed);

}  // namespace zetrel::crypt
