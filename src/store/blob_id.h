#pragma once

// Blob identity: the BLAKE3 digest of a blob's exact content, carried and
// compared as its 64-character hexadecimal text.

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zetrel::store {

class BlobId {
 public:
  static constexpr std::size_t kTextSize = 64;

  // Exactly 64 characters, each 0-9, a-f or A-F; the text is kept as given,
  // so only a lower-case id can ever equal a digest. Nothing otherwise (the
  // caller reports the error in its own terms).
  static std::optional<BlobId> from_hex(std::string_view text);

  // The id's text, exactly as given or computed. Safe to use as a file name:
  // it holds hexadecimal digits only.
  std::string_view text() const noexcept { return {text_.data(), text_.size()}; }
  std::string to_string() const { return std::string(text()); }  // Display

  auto operator<=>(const BlobId&) const = default;
  bool operator==(const BlobId&) const = default;

 private:
  friend BlobId digest(core::ByteSpan bytes) noexcept;
  BlobId() = default;
  std::array<char, kTextSize> text_{};
};

// The id of `bytes`: their BLAKE3 digest in lower-case hexadecimal.
BlobId digest(core::ByteSpan bytes) noexcept;

// True when `bytes` hash to `id` (never for an id written in upper case).
bool matches_digest(const BlobId& id, core::ByteSpan bytes) noexcept;

std::ostream& operator<<(std::ostream& out, const BlobId& id);

// Root names of a database: "db:" + name (the database root) and "meta:" +
// name (its metadata).
std::string db_root_name(std::string_view database);
std::string meta_root_name(std::string_view database);

}  // namespace zetrel::store

template <>
struct std::hash<zetrel::store::BlobId> {
  std::size_t operator()(const zetrel::store::BlobId& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};
