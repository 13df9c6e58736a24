#pragma once

namespace zetrel::crypt {

// Initialises libgcrypt once per process (thread-safe) and tells whether it
// is usable: false when the linked library is older than the 1.10 series,
// which introduced GCM-SIV. Every entry point that calls libgcrypt calls
// this first.
bool gcrypt_ready() noexcept;

}  // namespace zetrel::crypt
