/*
 * Builds the errors of key lookup and unwrapping and turns them into text. Each factory records a
 * kind and fills just the fields that kind uses; the others keep their defaults, and message()
 * later picks the wording by kind and reads those same fields. A new kind therefore needs a
 * factory that sets whatever its message case reads.
 */
#include "crypt/key_error.h"

#include <utility>

#include "crypt/key_id.h"

namespace zetrel::crypt {

// Copies the identity text, so the error stays usable after the KeyId is gone.
KeyError KeyError::naming(Kind kind, const KeyId& id) {
  KeyError e(kind);
  e.key_id_ = id.text();
  return e;
}

KeyError KeyError::no_material_for_epoch(const KeyId& id, std::uint32_t epoch) {
  KeyError e = naming(Kind::NoMaterialForEpoch, id);
  e.epoch_ = epoch;
  return e;
}

KeyError KeyError::no_current_epoch(const KeyId& id) { return naming(Kind::NoCurrentEpoch, id); }

KeyError KeyError::unresolvable_source(const KeyId& id) { return naming(Kind::UnresolvableSource, id); }

KeyError KeyError::unreadable(const KeyId& id, std::string detail) {
  KeyError e = naming(Kind::Unreadable, id);
  e.detail_ = std::move(detail);
  return e;
}

KeyError KeyError::not_key_material(const KeyId& id) { return naming(Kind::NotKeyMaterial, id); }

// Both epochs have the same type, so swapped arguments would still compile: found 2 and expected 3
// must read "wrapped key uses epoch 2, expected 3".
KeyError KeyError::wrapped_epoch_mismatch(std::uint32_t found, std::uint32_t expected) {
  KeyError e(Kind::WrappedEpochMismatch);
  e.epoch_ = found;
  e.expected_epoch_ = expected;
  return e;
}

KeyError KeyError::crypt(CryptError error) {
  KeyError e(Kind::Crypt);
  e.crypt_ = error;
  return e;
}

std::string KeyError::message() const {
  switch (kind_) {
    case Kind::EmptyKeyId:
      return "key identity must not be empty";
    case Kind::NoMaterialForEpoch:
      return "key " + key_id_ + " has no material for epoch " + std::to_string(epoch_);
    case Kind::NoCurrentEpoch:
      return "key " + key_id_ + " has no current epoch";
    case Kind::WrappedKeyNot256Bit:
      return "wrapped key did not contain a 256-bit key";
    case Kind::UnresolvableSource:
      return "key " + key_id_ +
             " names a key source this build cannot resolve; file: and env: are always available";
    case Kind::Unreadable:
      return "key " + key_id_ + " could not be read: " + detail_;
    case Kind::NotKeyMaterial:
      return "key " + key_id_ + " does not hold 32 bytes of key material (raw or 64 hex characters)";
    case Kind::WrappedEpochMismatch:
      return "wrapped key uses epoch " + std::to_string(epoch_) + ", expected " +
             std::to_string(expected_epoch_);
    case Kind::Crypt:
      return crypt_ ? crypt_->message() : std::string("unknown crypt error");
  }
  // Reached only when kind_ holds a value outside the enumerators, as each case above returns.
  return "unknown key error";
}

}  // namespace zetrel::crypt
