#pragma once

#include <cstdint>

namespace zetrel::db {

// Which datoms of a database value a reader sees. The kind numbers are
// shared with the outside world: DO NOT CHANGE.
struct DbView {
  enum class Kind : std::uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3 };
  Kind kind = Kind::Current;
  std::uint64_t t = 0;  // for AsOf and Since only

  static DbView current() noexcept { return {}; }
  static DbView as_of(std::uint64_t t) noexcept { return {Kind::AsOf, t}; }
  static DbView since(std::uint64_t t) noexcept { return {Kind::Since, t}; }
  static DbView history() noexcept { return {Kind::History, 0}; }

  bool operator==(const DbView& o) const noexcept {
    return kind == o.kind && ((kind != Kind::AsOf && kind != Kind::Since) || t == o.t);
  }
};

}  // namespace zetrel::db
