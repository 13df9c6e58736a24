#pragma once

// Line splitting of the stored text formats: a line ends at "\n", and a "\r"
// just before that "\n" belongs to the terminator. A final terminator does
// not start an empty line; a last line without one is still a line.

#include <optional>
#include <string_view>

namespace zetrel::store {

class TextLines {
 public:
  explicit TextLines(std::string_view text) noexcept : rest_(text) {}

  // The next line without its terminator, or nothing after the last line.
  std::optional<std::string_view> next() noexcept {
    if (rest_.empty()) return std::nullopt;
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest_ = {};
      return line;
    }
    rest_.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

}  // namespace zetrel::store
