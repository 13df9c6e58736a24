#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace zetrel::core {

// An entity identifier. The bits from 42 upward are the partition; the low 42
// bits are the number within it. Partition 0 holds schema and naming entities,
// partition 1 the transaction entities (2^42 + t).
class EntityId {
 public:
  static constexpr unsigned kPartitionShift = 42;
  static constexpr std::uint64_t kLowMask = (std::uint64_t{1} << kPartitionShift) - 1;
  static constexpr std::uint64_t kTxBase = std::uint64_t{1} << kPartitionShift;

  constexpr EntityId() noexcept = default;
  constexpr explicit EntityId(std::uint64_t value) noexcept : value_(value) {}

  // The transaction entity of basis t.
  static constexpr EntityId tx(std::uint64_t t) noexcept { return EntityId(kTxBase + t); }

  constexpr std::uint64_t value() const noexcept { return value_; }
  constexpr std::uint64_t partition() const noexcept { return value_ >> kPartitionShift; }
  // The low 42 bits; for a transaction entity this is its basis t.
  constexpr std::uint64_t t() const noexcept { return value_ & kLowMask; }

  constexpr auto operator<=>(const EntityId&) const noexcept = default;

  std::string to_string() const;  // "42"
  std::string debug() const;       // "EntityId(42)"

 private:
  std::uint64_t value_ = 0;
};

}  // namespace zetrel::core

template <>
struct std::hash<zetrel::core::EntityId> {
  std::size_t operator()(zetrel::core::EntityId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
