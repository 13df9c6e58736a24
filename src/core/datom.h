#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/decode_error.h"
#include "core/entity_id.h"
#include "core/value.h"

namespace zetrel::core {

// The four sort orders a datom is filed in. The numbers are part of the wire
// and storage formats: DO NOT CHANGE.
enum class IndexOrder : std::uint8_t { Eavt = 0, Aevt = 1, Avet = 2, Vaet = 3 };
inline constexpr IndexOrder kIndexOrders[] = {IndexOrder::Eavt, IndexOrder::Aevt, IndexOrder::Avet,
                                              IndexOrder::Vaet};
std::string_view index_order_name(IndexOrder order) noexcept;  // "eavt", ...

// One fact: entity, attribute, value, transaction, added. Immutable.
//
// `tx` and `added` are kept together as the key suffix tx * 2 + added (the
// transaction id is below 2^63), which keeps a datom at 40 bytes.
class Datom {
 public:
  Datom() = default;
  Datom(EntityId e, EntityId a, Value v, EntityId tx, bool added)
      : e_(e), a_(a), v_(std::move(v)), suffix_(tx.value() * 2 + (added ? 1 : 0)) {}

  EntityId e() const noexcept { return e_; }
  EntityId a() const noexcept { return a_; }
  const Value& v() const noexcept { return v_; }
  EntityId tx() const noexcept { return EntityId(suffix_ >> 1); }
  bool added() const noexcept { return (suffix_ & 1) != 0; }
  // tx * 2 + added: the last 8 bytes of a history key.
  std::uint64_t suffix() const noexcept { return suffix_; }

  // The history key in `order`: the current key followed by the suffix.
  ByteVec key(IndexOrder order) const;
  // The current-state key: the same layout without the suffix.
  ByteVec current_key(IndexOrder order) const;
  // Reads a history key back; the key must end exactly after the suffix.
  static std::expected<Datom, DecodeError> from_key(IndexOrder order, ByteSpan key);

  bool operator==(const Datom&) const = default;
  std::string debug() const;

 private:
  EntityId e_;
  EntityId a_;
  Value v_;
  std::uint64_t suffix_ = 0;
};

}  // namespace zetrel::core
