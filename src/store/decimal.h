#pragma once

// Decimal numbers in the stored text formats (database root, key manifest):
// digits with an optional leading "+" (and "-" for signed fields); nothing
// else, no spaces, no empty digit run, no overflow.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zetrel::store {

template <class T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  static_assert(std::is_integral_v<T>);
  bool negative = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parsed as magnitude with the sign put back in front, so that the
  // smallest signed value (whose magnitude does not fit) still reads.
  T value{};
  std::from_chars_result r;
  if (negative) {
    char buf[24];
    if (text.size() + 1 > sizeof buf) return std::nullopt;
    buf[0] = '-';
    text.copy(buf + 1, text.size());
    r = std::from_chars(buf, buf + text.size() + 1, value);
    if (r.ec != std::errc() || r.ptr != buf + text.size() + 1) return std::nullopt;
    return value;
  }
  r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zetrel::store
