#include "crypt/secret_key.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <ostream>

#include "crypt/random.h"

namespace zetrel::crypt {

SecretKey::SecretKey(Token, std::span<const std::uint8_t, kSize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::SecretKey(Token) noexcept { bytes_.fill(0); }

// explicit_bzero is a store the optimiser must keep even though the object
// is dead right after it.
SecretKey::~SecretKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

std::expected<SharedSecretKey, CryptError> SecretKey::from_bytes(core::ByteSpan bytes) {
  if (bytes.size() != kSize) return std::unexpected(CryptError::invalid_key_length());
  return std::make_shared<const SecretKey>(Token{}, bytes.first<kSize>());
}

std::expected<SharedSecretKey, CryptError> SecretKey::random() {
  auto key = std::make_shared<SecretKey>(Token{});
  if (auto filled = random_bytes(key->bytes_); !filled) return std::unexpected(filled.error());
  return key;
}

void PrintTo(const SecretKey& key, std::ostream* out) { *out << key.debug(); }

}  // namespace zetrel::crypt
