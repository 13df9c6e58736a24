#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypt/crypt_error.h"

namespace zetrel::crypt {

// Fills `out` from libgcrypt's strong random generator. Fails with
// CryptError::RandomnessUnavailable when libgcrypt cannot be initialised;
// once it is, the generator either delivers or ends the process, it never
// returns short output.
std::expected<void, CryptError> random_bytes(std::span<std::uint8_t> out);

}  // namespace zetrel::crypt
