#pragma once

#include <cstdint>
#include <string>

namespace zetrel::crypt {

// The failures of the symmetric primitives. No kind carries key material, so
// a message can be shown or logged as it is.
class CryptError {
 public:
  // DO NOT RENUMBER: the numbers are the kinds' public identities.
  enum class Kind : std::uint8_t {
    InvalidKeyLength = 0,        // "secret key must be exactly 32 bytes"
    RandomnessUnavailable = 1,   // "cryptographic randomness is unavailable"
    InvalidBlobHeader = 2,       // "invalid encrypted blob header"
    InvalidLogRecordHeader = 3,  // "invalid encrypted log record header"
    UnsupportedAlgorithm = 4,    // "unsupported encrypted blob algorithm 2"
    BlobLengthMismatch = 5,      // "encrypted blob length does not match its header"
    EncryptionFailed = 6,        // "encryption failed"
    AuthenticationFailed = 7,    // "authentication failed"
    PlaintextTooLarge = 8,       // "plaintext is too large to encrypt"
  };

  static CryptError invalid_key_length() { return CryptError(Kind::InvalidKeyLength); }
  static CryptError randomness_unavailable() { return CryptError(Kind::RandomnessUnavailable); }
  static CryptError invalid_blob_header() { return CryptError(Kind::InvalidBlobHeader); }
  static CryptError invalid_log_record_header() { return CryptError(Kind::InvalidLogRecordHeader); }
  static CryptError unsupported_algorithm(std::uint8_t algorithm) {
    return CryptError(Kind::UnsupportedAlgorithm, algorithm);
  }
  static CryptError blob_length_mismatch() { return CryptError(Kind::BlobLengthMismatch); }
  static CryptError encryption_failed() { return CryptError(Kind::EncryptionFailed); }
  static CryptError authentication_failed() { return CryptError(Kind::AuthenticationFailed); }
  static CryptError plaintext_too_large() { return CryptError(Kind::PlaintextTooLarge); }

  Kind kind() const noexcept { return kind_; }
  // The algorithm byte of UnsupportedAlgorithm; 0 for every other kind.
  std::uint8_t algorithm() const noexcept { return algorithm_; }
  std::string message() const;

  bool operator==(const CryptError&) const = default;

 private:
  explicit CryptError(Kind kind, std::uint8_t algorithm = 0) noexcept
      : kind_(kind), algorithm_(algorithm) {}
  Kind kind_;
  std::uint8_t algorithm_;
};

}  // namespace zetrel::crypt
