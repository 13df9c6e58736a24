/*
 * Turns text into a KeyId, rejecting the empty name before the private constructor, which checks
 * nothing, runs.
 */
#include "crypt/key_id.h"

#include <utility>

namespace zetrel::crypt {

std::expected<KeyId, KeyError> KeyId::make(std::string text) {
  if (text.empty()) return std::unexpected(KeyError::empty_key_id());
  return KeyId(std::move(text));
}

std::string KeyId::debug() const { return "KeyId(\"" + text_ + "\")"; }

}  // namespace zetrel::crypt
