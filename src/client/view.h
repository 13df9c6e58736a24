#pragma once

#include <cstdint>

namespace zetrel::client {

// Which view of a database a client Db reads. The kind numbers are shared
// with the outside world: DO NOT CHANGE.
//   Current       the value itself
//   AsOf          `t`: the value as of basis t
//   Since         `t`: only what happened after basis t
//   History       every assertion and retraction
//   AsOfInstant   `ms`: as of the last transaction at or before the instant
//   SinceInstant  `ms`: since the last transaction at or before the instant
struct View {
  enum class Kind : std::uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3, AsOfInstant = 4, SinceInstant = 5 };
  Kind kind = Kind::Current;
  std::uint64_t t = 0;   // AsOf and Since only
  std::int64_t ms = 0;   // AsOfInstant and SinceInstant only: milliseconds since the Unix epoch

  static constexpr View current() noexcept { return {}; }
  static constexpr View as_of(std::uint64_t t) noexcept { return {Kind::AsOf, t, 0}; }
  static constexpr View since(std::uint64_t t) noexcept { return {Kind::Since, t, 0}; }
  static constexpr View history() noexcept { return {Kind::History, 0, 0}; }
  static constexpr View as_of_instant(std::int64_t ms) noexcept { return {Kind::AsOfInstant, 0, ms}; }
  static constexpr View since_instant(std::int64_t ms) noexcept { return {Kind::SinceInstant, 0, ms}; }

  bool operator==(const View&) const = default;
};

}  // namespace zetrel::client
