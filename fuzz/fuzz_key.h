#pragma once

// The key that fuzz_decode_blob opens blobs with, and that fuzz_seeds seals
// its blob seeds under, so that seeds get past authentication.

#include <array>
#include <cstdint>

#include "crypt/secret_key.h"

namespace zetrel::fuzz {

inline crypt::SharedSecretKey test_key() {
  std::array<std::uint8_t, crypt::SecretKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return *crypt::SecretKey::from_bytes(bytes);
}

}  // namespace zetrel::fuzz
