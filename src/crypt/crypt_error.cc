/*
 * Maps each error kind to a fixed text; only the unsupported-algorithm message varies, with the
 * byte it carries.
 */
#include "crypt/crypt_error.h"

namespace zetrel::crypt {

std::string CryptError::message() const {
  switch (kind_) {
    case Kind::InvalidKeyLength:
      return "secret key must be exactly 32 bytes";
    case Kind::RandomnessUnavailable:
      return "cryptographic randomness is unavailable";
    case Kind::InvalidBlobHeader:
      return "invalid encrypted blob header";
    case Kind::InvalidLogRecordHeader:
      return "invalid encrypted log record header";
    case Kind::UnsupportedAlgorithm:
      // The byte is promoted to int, so 2 prints as the digit "2".
      return "unsupported encrypted blob algorithm " + std::to_string(algorithm_);
    case Kind::BlobLengthMismatch:
      return "encrypted blob length does not match its header";
    case Kind::EncryptionFailed:
      return "encryption failed";
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::PlaintextTooLarge:
      return "plaintext is too large to encrypt";
  }
  // Reached only if kind_ holds none of the listed values.
  return "unknown crypt error";
}

}  // namespace zetrel::crypt
