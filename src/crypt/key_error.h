#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypt/crypt_error.h"

namespace zetrel::crypt {

class KeyId;

// The failures of obtaining key material: from a keyring, from a named key
// source, or from unwrapping a wrapped storage key. Messages name keys by
// their identity only; a keyring that builds an Unreadable detail must keep
// key material out of it.
class KeyError {
 public:
  // DO NOT RENUMBER: the numbers are the kinds' public identities.
  enum class Kind : std::uint8_t {
    EmptyKeyId = 0,            // "key identity must not be empty"
    NoMaterialForEpoch = 1,    // "key k has no material for epoch 3"
    NoCurrentEpoch = 2,        // "key k has no current epoch"
    WrappedKeyNot256Bit = 3,   // "wrapped key did not contain a 256-bit key"
    UnresolvableSource = 4,    // "key k names a key source this build cannot resolve; ..."
    Unreadable = 5,            // "key k could not be read: <detail>"
    NotKeyMaterial = 6,        // "key k does not hold 32 bytes of key material (...)"
    WrappedEpochMismatch = 7,  // "wrapped key uses epoch 2, expected 3"
    Crypt = 8,                 // the wrapped CryptError's message
  };

  static KeyError empty_key_id() { return KeyError(Kind::EmptyKeyId); }
  static KeyError no_material_for_epoch(const KeyId& id, std::uint32_t epoch);
  static KeyError no_current_epoch(const KeyId& id);
  static KeyError wrapped_key_not_256_bit() { return KeyError(Kind::WrappedKeyNot256Bit); }
  static KeyError unresolvable_source(const KeyId& id);
  static KeyError unreadable(const KeyId& id, std::string detail);
  static KeyError not_key_material(const KeyId& id);
  static KeyError wrapped_epoch_mismatch(std::uint32_t found, std::uint32_t expected);
  static KeyError crypt(CryptError error);

  Kind kind() const noexcept { return kind_; }
  // The key identity text; empty for the kinds that name no key.
  const std::string& key_id() const noexcept { return key_id_; }
  // NoMaterialForEpoch: the epoch asked for. WrappedEpochMismatch: the epoch
  // found in the wrapped key. 0 otherwise.
  std::uint32_t epoch() const noexcept { return epoch_; }
  // WrappedEpochMismatch: the epoch that was expected. 0 otherwise.
  std::uint32_t expected_epoch() const noexcept { return expected_epoch_; }
  // Unreadable: the reason given by the key source. Empty otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // Crypt: the wrapped error. Empty otherwise.
  const std::optional<CryptError>& crypt_error() const noexcept { return crypt_; }

  std::string message() const;

  bool operator==(const KeyError&) const = default;

 private:
  explicit KeyError(Kind kind) noexcept : kind_(kind) {}
  static KeyError naming(Kind kind, const KeyId& id);
  Kind kind_;
  std::uint32_t epoch_ = 0;
  std::uint32_t expected_epoch_ = 0;
  std::string key_id_;
  std::string detail_;
  std::optional<CryptError> crypt_;
};

}  // namespace zetrel::crypt
