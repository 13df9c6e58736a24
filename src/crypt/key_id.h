#pragma once

#include <compare>
#include <expected>
#include <string>
#include <utility>

#include "crypt/key_error.h"

namespace zetrel::crypt {

// The name of a key in a keyring. Never empty; it names the key, it is not
// the key, so it may appear in messages.
class KeyId {
 public:
  // Fails with KeyError::EmptyKeyId on the empty text.
  static std::expected<KeyId, KeyError> make(std::string text);

  const std::string& text() const noexcept { return text_; }
  std::string to_string() const { return text_; }  // Display
  std::string debug() const;                        // KeyId("k")

  auto operator<=>(const KeyId&) const = default;

 private:
  explicit KeyId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zetrel::crypt
