#pragma once

// An operating-system style failure: a coarse kind that callers branch on
// and the text they show. Format decoders report their failures as kind
// Other so that a store can wrap them as I/O failures.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zetrel::store {

struct IoError {
  enum class Kind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,    // a lock or resource held elsewhere
    InvalidInput,  // the caller's arguments are unusable
    InvalidData,   // stored bytes are not in the expected form
    Other,
  };

  Kind kind = Kind::Other;
  std::string text;

  static IoError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // Kind and text from an errno value; `context`, when not empty, is put in
  // front of the system's text as "context: text".
  static IoError from_errno(int error, std::string_view context = {});

  const std::string& message() const noexcept { return text; }
  bool operator==(const IoError&) const = default;
};

}  // namespace zetrel::store
