#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zetrel::core {

// A keyword: optional namespace and a name. Stored as one text, the display
// form without the colon ("ns/name" or "name"), plus the namespace length, so
// that the common case needs one small allocation (usually none, thanks to the
// short-string buffer) and the display text is free.
class Keyword {
 public:
  Keyword() = default;
  // Keyword::new of the data model: copies both parts.
  Keyword(std::optional<std::string_view> ns, std::string_view name);

  // Splits keyword text (no leading colon) at the first '/', unless that slash
  // is the first or the last character: "db/ident" -> db + ident,
  // "a/b/c" -> a + b/c, "/x" and "x/" -> name only.
  static Keyword parse(std::string_view text);

  bool has_namespace() const noexcept { return ns_len_ >= 0; }
  // Empty when there is no namespace; use has_namespace() to tell apart.
  std::string_view namespace_() const noexcept {
    return has_namespace() ? std::string_view(text_).substr(0, static_cast<std::size_t>(ns_len_))
                           : std::string_view();
  }
  std::optional<std::string_view> namespace_opt() const noexcept {
    if (!has_namespace()) return std::nullopt;
    return namespace_();
  }
  std::string_view name() const noexcept {
    return has_namespace() ? std::string_view(text_).substr(static_cast<std::size_t>(ns_len_) + 1)
                           : std::string_view(text_);
  }
  // "ns/name" or "name": the display form without its colon.
  const std::string& text() const noexcept { return text_; }

  std::string to_string() const { return ":" + text_; }  // Display
  std::string debug() const;  // Keyword { namespace: Some("db"), name: "ident" }

  // A keyword without namespace sorts before any keyword with one; then
  // namespaces byte-wise, then names byte-wise.
  std::strong_ordering operator<=>(const Keyword& other) const noexcept;
  bool operator==(const Keyword& other) const noexcept {
    return ns_len_ == other.ns_len_ && text_ == other.text_;
  }

  std::size_t hash() const noexcept {
    return std::hash<std::string>{}(text_) ^ static_cast<std::size_t>(ns_len_ + 1);
  }

 private:
  std::string text_;
  std::int32_t ns_len_ = -1;  // -1: no namespace
};

}  // namespace zetrel::core

template <>
struct std::hash<zetrel::core::Keyword> {
  std::size_t operator()(const zetrel::core::Keyword& k) const noexcept { return k.hash(); }
};
