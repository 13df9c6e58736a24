/*
 * Converts the cache index between its map form and its text form. Encoding walks the map, so
 * lines come out in key order; parsing returns a complete index or nothing, never part of a
 * damaged one.
 */
#include "store/segment_cache_index.h"

#include <charconv>
#include <vector>

namespace zetrel::store {

namespace {

// Leaves out '\n' because the parser has already cut lines there; '\r' counts, so CRLF endings
// parse too.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Digits only (no sign), at most u64.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string encode_cache_index(const CacheIndex& index) {
  std::string out;
  // A starting guess, not a limit: two 20-digit numbers with their three separators take 43
  // characters, and the string then grows.
  out.reserve(index.size() * (BlobId::kTextSize + 24));
  for (const auto& [id, entry] : index) {
    out += id.text();
    out += ' ';
    out += std::to_string(entry.size);
    out += ' ';
    out += std::to_string(entry.generation);
    out += '\n';
  }
  return out;
}

std::optional<CacheIndex> parse_cache_index(std::string_view text) {
  CacheIndex index;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // Must precede the store below, or a fourth field would be written past the array.
      if (count == 3) return std::nullopt;
      fields[count++] = line.substr(start, i - start);
    }
    // A blank line has no fields, so it rejects the whole text.
    if (count != 3) return std::nullopt;
    auto id = BlobId::from_hex(fields[0]);
    auto size = parse_u64(fields[1]);
    auto generation = parse_u64(fields[2]);
    if (!id || !size || !generation) return std::nullopt;
    index.insert_or_assign(*id, CacheEntry{*size, *generation});
  }
  return index;
}

}  // namespace zetrel::store
