/*
 * Turns content into a blob id by hashing it, accepts ids supplied as text, and builds the
 * prefixed names of database roots.
 */
#include "store/blob_id.h"

#include <algorithm>
#include <ostream>

#include "core/hex.h"
#include "crypt/blake3_digest.h"

namespace zetrel::store {

namespace {

bool is_hex_digit(char c) noexcept { return core::hex_digit(c) >= 0; }

}  // namespace

std::optional<BlobId> BlobId::from_hex(std::string_view text) {
  // The exact size matters to the copy below, which writes into a fixed 64-character array.
  if (text.size() != kTextSize || !std::all_of(text.begin(), text.end(), is_hex_digit)) return std::nullopt;
  BlobId id;
  std::copy(text.begin(), text.end(), id.text_.begin());
  return id;
}

BlobId digest(core::ByteSpan bytes) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  const crypt::Digest d = crypt::blake3(bytes);
  BlobId id;
  // Each byte fills two characters, high half first: 0x3F at i = 1 puts '3' at index 2 and 'f' at
  // index 3.
  for (std::size_t i = 0; i < d.size(); ++i) {
    id.text_[2 * i] = kDigits[d[i] >> 4];
    id.text_[2 * i + 1] = kDigits[d[i] & 0x0F];
  }
  return id;
}

bool matches_digest(const BlobId& id, core::ByteSpan bytes) noexcept { return digest(bytes) == id; }

std::ostream& operator<<(std::ostream& out, const BlobId& id) { return out << id.text(); }

std::string db_root_name(std::string_view database) { return "db:" + std::string(database); }
std::string meta_root_name(std::string_view database) { return "meta:" + std::string(database); }

}  // namespace zetrel::store
