/*
 * Builds, orders and prints keywords, each held as one text plus the length of its namespace. Both
 * ways of building one set text and length together, since the accessors cut the parts out by that
 * length.
 */
#include "core/keyword.h"

namespace zetrel::core {

Keyword::Keyword(std::optional<std::string_view> ns, std::string_view name) {
  if (ns) {
    text_.reserve(ns->size() + 1 + name.size());
    text_.append(*ns).push_back('/');
    // An empty but present namespace gets length 0, which still counts as having one; only -1
    // means none.
    ns_len_ = static_cast<std::int32_t>(ns->size());
  }
  text_.append(name);
}

Keyword Keyword::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return Keyword(std::nullopt, text);
  }
  Keyword k;
  k.text_.assign(text);
  // For "a/b/c" the length is 1, so the name starts at index 2.
  k.ns_len_ = static_cast<std::int32_t>(slash);
  return k;
}

std::strong_ordering Keyword::operator<=>(const Keyword& other) const noexcept {
  if (has_namespace() != other.has_namespace()) return has_namespace() ? std::strong_ordering::greater
                                                                       : std::strong_ordering::less;
  if (has_namespace()) {
    // Compares the parts, not the whole text: '-' sorts before '/', so whole texts would put
    // "a-b/x" ahead of "a/x", although namespace "a" comes before "a-b".
    if (auto c = namespace_().compare(other.namespace_()); c != 0) return c <=> 0;
  }
  return name().compare(other.name()) <=> 0;
}

std::string Keyword::debug() const {
  std::string out = "Keyword { namespace: ";
  if (has_namespace()) {
    out.append("Some(\"").append(namespace_()).append("\")");
  } else {
    out.append("None");
  }
  out.append(", name: \"").append(name()).append("\" }");
  return out;
}

}  // namespace zetrel::core
