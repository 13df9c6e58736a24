#include "crypt/gcrypt_init.h"

#include <gcrypt.h>

namespace zetrel::crypt {

namespace {

bool initialise() noexcept {
  // Another component of the process may have initialised the library
  // already; its settings stand, only the version is checked.
  if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return gcry_check_version("1.10.0") != nullptr;
  // The system generator serves every request from the kernel's getrandom.
  // The default pooled generator, once used, runs an entropy poll of several
  // system calls inside every cipher open, which made a seal about five
  // times slower in any process that had also drawn a nonce or a key. The
  // choice only counts before the version check.
  gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_SYSTEM);
  if (gcry_check_version("1.10.0") == nullptr) return false;
  // Key material lives in our own erasing SecretKey, and libgcrypt wipes its
  // cipher contexts on close, so its mlock-backed secure pool (which needs
  // privileges to set up) is not used.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return true;
}

}  // namespace

bool gcrypt_ready() noexcept {
  static const bool ready = initialise();  // C++ guarantees one thread-safe run
  return ready;
}

}  // namespace zetrel::crypt
