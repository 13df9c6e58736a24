#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/entity_id.h"
#include "core/schema.h"
#include "core/shared_bytes.h"

namespace zetrel::core {

// A 128-bit UUID, read big-endian from its 16 bytes: `hi` holds bytes 0..7.
struct Uuid {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  constexpr auto operator<=>(const Uuid&) const noexcept = default;
};

// The map from a double's bits to an unsigned key whose integer order is the
// total order of doubles: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
// The same mapping is the stored form of doubles in keys and on the wire.
constexpr std::uint64_t double_order_key(std::uint64_t bits) noexcept {
  return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ull);
}
constexpr std::uint64_t double_bits_from_order_key(std::uint64_t key) noexcept {
  return (key >> 63) ? (key & 0x7FFFFFFFFFFFFFFFull) : ~key;
}

// A double ordered and compared by its bits.
struct TotalF64 {
  double value = 0.0;
  std::uint64_t bits() const noexcept { return std::bit_cast<std::uint64_t>(value); }
  std::strong_ordering operator<=>(const TotalF64& o) const noexcept {
    return double_order_key(bits()) <=> double_order_key(o.bits());
  }
  bool operator==(const TotalF64& o) const noexcept { return bits() == o.bits(); }
};

// An encrypted value of a protected attribute.
struct Sealed {
  EntityId class_;     // the protection class whose key sealed it
  std::uint32_t epoch = 0;
  ValueType vtype = ValueType::Bool;  // type of the plaintext value
  SharedBytes body;    // the ciphertext

  std::strong_ordering operator<=>(const Sealed& o) const noexcept;
  bool operator==(const Sealed& o) const noexcept { return (*this <=> o) == 0; }
  std::string debug() const;  // Sealed { class, epoch, vtype, body }
};

namespace detail {
struct UuidRep;
struct SealedRep;
}  // namespace detail

// The value of a datom: a 16-byte tagged union. Numbers and ids are inline;
// Str and Bytes point at a shared immutable buffer, Uuid and Sealed at a
// shared box. Copies share those buffers.
//
// The ordering is total: variant rank first (the Kind numbers), then the
// payload. Equality is the equality of that order (doubles by bits).
class Value {
 public:
  // Rank order of the variants. DO NOT CHANGE: the first nine equal the
  // ValueType numbers, and sorted indexes rely on the rank.
  enum class Kind : std::uint8_t {
    Bool = 0, Long, Double, Instant, Uuid, Keyword, Str, Bytes, Ref, Sealed,
  };

  Value() noexcept : kind_(Kind::Bool), word_(0) {}  // false
  Value(const Value& other) noexcept : kind_(other.kind_), word_(other.word_) {
    if (is_boxed()) retain();
  }
  Value(Value&& other) noexcept : kind_(other.kind_), word_(other.word_) {
    other.kind_ = Kind::Bool;
    other.word_ = 0;
  }
  Value& operator=(const Value& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (is_boxed()) drop();
  }

  static Value boolean(bool b) noexcept { return Value(Kind::Bool, b ? 1 : 0); }
  static Value long_(std::int64_t v) noexcept { return Value(Kind::Long, static_cast<std::uint64_t>(v)); }
  static Value double_(double v) noexcept { return Value(Kind::Double, std::bit_cast<std::uint64_t>(v)); }
  static Value instant(std::int64_t ms) noexcept { return Value(Kind::Instant, static_cast<std::uint64_t>(ms)); }
  static Value uuid(Uuid u);
  static Value keyword(std::uint64_t id) noexcept { return Value(Kind::Keyword, id); }
  static Value str(std::string_view text);  // caller guarantees UTF-8
  static Value str(SharedBytes text) noexcept;
  static Value bytes(ByteSpan bytes);
  static Value bytes(SharedBytes bytes) noexcept;
  static Value ref(EntityId e) noexcept { return Value(Kind::Ref, e.value()); }
  static Value sealed(Sealed s);

  Kind kind() const noexcept { return kind_; }
  // The ValueType of the variant; a Sealed value reports its vtype.
  ValueType value_type() const noexcept;

  bool as_bool() const noexcept { return word_ != 0; }
  std::int64_t as_long() const noexcept { return static_cast<std::int64_t>(word_); }
  double as_double() const noexcept { return std::bit_cast<double>(word_); }
  std::int64_t as_instant() const noexcept { return static_cast<std::int64_t>(word_); }
  Uuid as_uuid() const noexcept;
  std::uint64_t as_keyword() const noexcept { return word_; }
  std::string_view as_str() const noexcept { return shared_bytes_view().view(); }
  ByteSpan as_bytes() const noexcept { return shared_bytes_view().span(); }
  SharedBytes shared_bytes() const noexcept;  // Str or Bytes buffer, shared
  EntityId as_ref() const noexcept { return EntityId(word_); }
  const Sealed& as_sealed() const noexcept;

  std::strong_ordering operator<=>(const Value& other) const noexcept;
  bool operator==(const Value& other) const noexcept;

  std::string debug() const;  // Long(1), Double(TotalF64(1.5)), Str("a"), ...

 private:
  Value(Kind k, std::uint64_t w) noexcept : kind_(k), word_(w) {}
  bool is_boxed() const noexcept {
    return kind_ == Kind::Str || kind_ == Kind::Bytes || kind_ == Kind::Uuid || kind_ == Kind::Sealed;
  }
  // A non-owning view of the Str/Bytes buffer.
  struct BorrowedBytes {
    const detail::BytesRep* rep;
    std::string_view view() const noexcept;
    ByteSpan span() const noexcept;
  };
  BorrowedBytes shared_bytes_view() const noexcept {
    return {reinterpret_cast<const detail::BytesRep*>(word_)};
  }
  void retain() const noexcept;
  void drop() noexcept;

  // The seven bytes beside the kind that alignment leaves free. A Value
  // never reads, copies or compares them: a Datom keeps its attribute id
  // there, which is what keeps a datom at 32 bytes (see Datom).
  friend class Datom;
  std::uint64_t spare() const noexcept {
    std::uint64_t head;
    std::memcpy(&head, reinterpret_cast<const unsigned char*>(this), sizeof head);
    return head >> 8;
  }
  void set_spare(std::uint64_t bits) noexcept { std::memcpy(spare_, &bits, sizeof spare_); }

  Kind kind_;
  unsigned char spare_[7];
  std::uint64_t word_;  // inline payload, or a pointer to the shared buffer/box
};

static_assert(sizeof(Value) == 16);
static_assert(std::endian::native == std::endian::little, "Value::spare reads the spare bytes above the kind");

}  // namespace zetrel::core
