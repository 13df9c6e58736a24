#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.h"
#include "crypt/crypt_error.h"

namespace zetrel::crypt {

class SecretKey;
// Keys are shared by reference and never copied, so one erasure on the last
// drop removes the material from memory.
using SharedSecretKey = std::shared_ptr<const SecretKey>;

// 32 bytes of AES-256 key material. The bytes are erased when the key is
// destroyed, and no rendering of a key shows them: there is no operator<<,
// debug() gives a fixed text, and the test printer hook below keeps
// assertion failures from dumping the object's bytes.
class SecretKey {
  struct Token {
    explicit Token() = default;
  };

 public:
  static constexpr std::size_t kSize = 32;

  // A key holding a copy of `bytes`; CryptError::InvalidKeyLength unless it
  // is exactly 32 bytes long. Erasing the caller's buffer is the caller's.
  static std::expected<SharedSecretKey, CryptError> from_bytes(core::ByteSpan bytes);
  // A fresh key from the strong random generator.
  static std::expected<SharedSecretKey, CryptError> random();

  SecretKey(Token, std::span<const std::uint8_t, kSize> bytes) noexcept;
  SecretKey(Token) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // The material, for handing to a cipher. Never print or log it.
  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

  std::string debug() const { return "SecretKey(..)"; }
  friend void PrintTo(const SecretKey& key, std::ostream* out);

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace zetrel::crypt
