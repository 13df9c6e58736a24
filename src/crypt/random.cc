/*
 * Draws random bytes from libgcrypt once its initialisation has succeeded; an empty span then
 * succeeds without a draw.
 */
#include "crypt/random.h"

#include <gcrypt.h>

#include "crypt/gcrypt_init.h"

namespace zetrel::crypt {

std::expected<void, CryptError> random_bytes(std::span<std::uint8_t> out) {
  if (!gcrypt_ready()) return std::unexpected(CryptError::randomness_unavailable());
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

}  // namespace zetrel::crypt
