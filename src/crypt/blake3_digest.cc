/*
 * Wraps the BLAKE3 C library; the one-shot function runs a temporary hasher through the same init,
 * update and finalize steps as incremental hashing.
 */
#include "crypt/blake3_digest.h"

namespace zetrel::crypt {

Digest blake3(core::ByteSpan data) noexcept { return Blake3Hasher().update(data).finalize(); }

Blake3Hasher::Blake3Hasher() noexcept { blake3_hasher_init(&state_); }

Blake3Hasher& Blake3Hasher::update(core::ByteSpan data) noexcept {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Digest Blake3Hasher::finalize() const noexcept {
  Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

}  // namespace zetrel::crypt
