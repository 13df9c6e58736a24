#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace zetrel::crypt {

// A 32-byte BLAKE3 digest: blob identities, memo keys, redaction placeholders.
using Digest = std::array<std::uint8_t, 32>;

// The BLAKE3 digest of `data`.
Digest blake3(core::ByteSpan data) noexcept;

// The digest of several byte strings fed in order, equal to blake3 of their
// concatenation; saves building the concatenation.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  Blake3Hasher& update(core::ByteSpan data) noexcept;
  // The digest of everything fed so far; the hasher may be fed further.
  Digest finalize() const noexcept;

 private:
  blake3_hasher state_;
};

}  // namespace zetrel::crypt
