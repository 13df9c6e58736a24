#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/decode_error.h"
#include "core/entity_id.h"
#include "core/thread_annotations.h"
#include "core/value.h"

namespace zetrel::core {

// The four sort orders a datom is filed in. The numbers are part of the wire
// and storage formats: DO NOT CHANGE.
enum class IndexOrder : std::uint8_t { Eavt = 0, Aevt = 1, Avet = 2, Vaet = 3 };
inline constexpr IndexOrder kIndexOrders[] = {IndexOrder::Eavt, IndexOrder::Aevt, IndexOrder::Avet,
                                              IndexOrder::Vaet};
std::string_view index_order_name(IndexOrder order) noexcept;  // "eavt", ...

// Attribute ids are schema entities (partition 0), far below this bound; a
// datom has room for 56 bits of attribute id. Decoders refuse larger ids.
inline constexpr std::uint64_t kMaxAttributeId = (std::uint64_t{1} << 56) - 1;

// One fact: entity, attribute, value, transaction, added. Immutable.
//
// A datom is 32 bytes: the entity, the value with the attribute id kept in
// the seven bytes a Value leaves free beside its kind, and the key suffix
// tx * 2 + added (the transaction id is below 2^63). Copies and moves carry
// the attribute over explicitly, since a Value's own copies do not.
class Datom {
 public:
  Datom() noexcept { v_.set_spare(0); }
  // Precondition: a.value() <= kMaxAttributeId.
  Datom(EntityId e, EntityId a, Value v, EntityId tx, bool added)
      : e_(e), v_(std::move(v)), suffix_(tx.value() * 2 + (added ? 1 : 0)) {
    ZETREL_DCHECK(a.value() <= kMaxAttributeId);
    v_.set_spare(a.value());
  }
  Datom(const Datom& o) noexcept : e_(o.e_), v_(o.v_), suffix_(o.suffix_) { v_.set_spare(o.v_.spare()); }
  // A moved-from Value keeps its spare bytes, so the attribute is read after.
  Datom(Datom&& o) noexcept : e_(o.e_), v_(std::move(o.v_)), suffix_(o.suffix_) { v_.set_spare(o.v_.spare()); }
  Datom& operator=(const Datom& o) noexcept {
    const std::uint64_t a = o.v_.spare();
    e_ = o.e_;
    v_ = o.v_;
    v_.set_spare(a);
    suffix_ = o.suffix_;
    return *this;
  }
  Datom& operator=(Datom&& o) noexcept {
    const std::uint64_t a = o.v_.spare();
    e_ = o.e_;
    v_ = std::move(o.v_);
    v_.set_spare(a);
    suffix_ = o.suffix_;
    return *this;
  }

  EntityId e() const noexcept { return e_; }
  EntityId a() const noexcept { return EntityId(v_.spare()); }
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

  bool operator==(const Datom& o) const noexcept {
    return e_ == o.e_ && a() == o.a() && suffix_ == o.suffix_ && v_ == o.v_;
  }
  std::string debug() const;

 private:
  EntityId e_;
  Value v_;
  std::uint64_t suffix_ = 0;
};

static_assert(sizeof(Datom) == 32);

}  // namespace zetrel::core
