/*
 * Implements Value, a kind plus one 64-bit word that holds either a small payload itself or a
 * pointer to a shared, reference-counted buffer or box. The factories store a pointer that carries
 * one reference, retain() adds one for a copy, and drop() gives it back, so these three must agree
 * on which kinds own memory. Accessors reinterpret the word without checking the kind, which the
 * caller has to know first. Comparison goes by kind and then by payload, and debug() renders the
 * same payloads as text.
 */
#include "core/value.h"

#include <charconv>
#include <cstring>
#include <utility>

namespace zetrel::core {
namespace detail {

// The shared boxes behind Uuid and Sealed values. Copies of a Value share one
// box; the last release frees it.
struct UuidRep {
  // Starts at 1 for the Value that the factory returns, so the factories call no retain.
  std::atomic<std::uint32_t> refs{1};
  Uuid uuid;
};

struct SealedRep {
  std::atomic<std::uint32_t> refs{1};
  Sealed sealed;
};

template <typename Rep>
void retain_box(const Rep* rep) noexcept {
  // Relaxed is enough: the caller already holds a reference, so the box cannot be freed meanwhile.
  const_cast<Rep*>(rep)->refs.fetch_add(1, std::memory_order_relaxed);
}

template <typename Rep>
void release_box(const Rep* rep) noexcept {
  auto* mutable_rep = const_cast<Rep*>(rep);
  if (mutable_rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete mutable_rep;
}

}  // namespace detail

namespace {

using detail::BytesRep;
using detail::SealedRep;
using detail::UuidRep;

ByteSpan rep_span(const BytesRep* rep) noexcept {
  return rep ? ByteSpan(rep->data(), rep->size) : ByteSpan();
}

// The same buffer, or two nulls for two empty values, is equal without a look at the bytes.
std::strong_ordering compare_reps(const BytesRep* a, const BytesRep* b) noexcept {
  if (a == b) return std::strong_ordering::equal;
  return compare_bytes(rep_span(a), rep_span(b));
}

bool equal_reps(const BytesRep* a, const BytesRep* b) noexcept {
  if (a == b) return true;
  const ByteSpan x = rep_span(a);
  const ByteSpan y = rep_span(b);
  // Two empty values have left at the pointer test, and an empty against a non-empty one stops at
  // the size, so memcmp gets no null pointer.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// The shortest form of a double takes at most 24 characters, so the buffer suffices and ec is not
// checked. Searching for n and a as well leaves "inf" and "nan" without a ".0", while 3.0 comes
// out of to_chars as "3" and becomes "3.0".
std::string debug_double(double d) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, end);
  // Keep a visible fraction on integral values, as 1.0 rather than 1.
  if (out.find_first_of(".eEna") == std::string::npos) out += ".0";
  return out;
}

std::string debug_bytes(ByteSpan bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Escapes quotes and backslashes only; control characters such as newlines go through as they are.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Fills the digits from the right and keeps leading zeros, so 255 gives fourteen zeros and "ff".
// The fixed width lets debug() join the two halves of a Uuid without ambiguity.
std::string hex_u64(std::uint64_t v) {
  char buf[16];
  for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = "0123456789abcdef"[v & 0xF];
  return std::string(buf, 16);
}

}  // namespace

// The body decides only among seals with equal class, epoch and type: within one class, epoch 1
// sorts before epoch 2 whatever the bodies hold.
std::strong_ordering Sealed::operator<=>(const Sealed& o) const noexcept {
  if (auto c = class_ <=> o.class_; c != 0) return c;
  if (auto c = epoch <=> o.epoch; c != 0) return c;
  if (auto c = vtype <=> o.vtype; c != 0) return c;
  return compare_reps(body.rep(), o.body.rep());
}

std::string Sealed::debug() const {
  return "Sealed { class: " + class_.debug() + ", epoch: " + std::to_string(epoch) +
         ", vtype: " + std::string(value_type_label(vtype)) + ", body: " + debug_bytes(body.span()) +
         " }";
}

Value& Value::operator=(const Value& other) noexcept {
  // Read and retain `other` before dropping: it may be this very value.
  const Kind kind = other.kind_;
  const std::uint64_t word = other.word_;
  other.retain();
  drop();
  kind_ = kind;
  word_ = word;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    drop();
    // The source becomes a Bool with word 0, which owns nothing, so dropping it later does not
    // release the reference that moved here.
    kind_ = std::exchange(other.kind_, Kind::Bool);
    word_ = std::exchange(other.word_, 0);
  }
  return *this;
}

void Value::retain() const noexcept {
  switch (kind_) {
    case Kind::Str:
    case Kind::Bytes:
      BytesRep::retain(reinterpret_cast<const BytesRep*>(word_));
      return;
    case Kind::Uuid:
      detail::retain_box(reinterpret_cast<const UuidRep*>(word_));
      return;
    case Kind::Sealed:
      detail::retain_box(reinterpret_cast<const SealedRep*>(word_));
      return;
    // The remaining kinds keep their payload in the word and have nothing to count. A new kind
    // that owns memory needs a case here and in drop().
    default:
      return;
  }
}

void Value::drop() noexcept {
  switch (kind_) {
    case Kind::Str:
    case Kind::Bytes:
      BytesRep::release(reinterpret_cast<const BytesRep*>(word_));
      break;
    case Kind::Uuid:
      detail::release_box(reinterpret_cast<const UuidRep*>(word_));
      break;
    case Kind::Sealed:
      detail::release_box(reinterpret_cast<const SealedRep*>(word_));
      break;
    default:
      return;
  }
  // Clears the pointer just released, so a second drop() does nothing. Inline kinds returned above
  // and keep their kind and word.
  kind_ = Kind::Bool;
  word_ = 0;
}

Value Value::uuid(Uuid u) {
  auto* rep = new UuidRep;
  rep->uuid = u;
  return Value(Kind::Uuid, reinterpret_cast<std::uint64_t>(rep));
}

// Empty text makes no buffer: the word is then 0 and the kind alone says that this is a Str.
Value Value::str(std::string_view text) {
  return Value(Kind::Str, reinterpret_cast<std::uint64_t>(BytesRep::make(text.data(), text.size())));
}

// release_rep() hands over the reference and empties `text`, so the count stays the same and the
// parameter's destructor releases nothing.
Value Value::str(SharedBytes text) noexcept {
  return Value(Kind::Str, reinterpret_cast<std::uint64_t>(text.release_rep()));
}

Value Value::bytes(ByteSpan bytes) {
  return Value(Kind::Bytes,
               reinterpret_cast<std::uint64_t>(BytesRep::make(bytes.data(), bytes.size())));
}

Value Value::bytes(SharedBytes bytes) noexcept {
  return Value(Kind::Bytes, reinterpret_cast<std::uint64_t>(bytes.release_rep()));
}

Value Value::sealed(Sealed s) {
  auto* rep = new SealedRep;
  rep->sealed = std::move(s);
  return Value(Kind::Sealed, reinterpret_cast<std::uint64_t>(rep));
}

// A seal answers with the type of the value it hides, so test kind() to tell a sealed Long from a
// plain one. For the other kinds the cast needs Kind and ValueType to use equal numbers.
ValueType Value::value_type() const noexcept {
  if (kind_ == Kind::Sealed) return as_sealed().vtype;
  return static_cast<ValueType>(kind_);
}

Uuid Value::as_uuid() const noexcept { return reinterpret_cast<const UuidRep*>(word_)->uuid; }

SharedBytes Value::shared_bytes() const noexcept {
  const auto* rep = reinterpret_cast<const BytesRep*>(word_);
  // adopt() takes over a reference without counting it, so one is added first; otherwise the
  // result's destructor would release the one this Value holds.
  BytesRep::retain(rep);
  return SharedBytes::adopt(rep);
}

// The reference points into the shared box and is valid only while some Value still holds that
// box.
const Sealed& Value::as_sealed() const noexcept {
  return reinterpret_cast<const SealedRep*>(word_)->sealed;
}

std::string_view Value::BorrowedBytes::view() const noexcept {
  if (!rep) return {};
  return {reinterpret_cast<const char*>(rep->data()), rep->size};
}

ByteSpan Value::BorrowedBytes::span() const noexcept { return rep_span(rep); }

std::strong_ordering Value::operator<=>(const Value& other) const noexcept {
  // Different kinds are ordered by kind number alone, so a Long and a Double do not compare by
  // numeric value.
  if (kind_ != other.kind_) return kind_ <=> other.kind_;
  switch (kind_) {
    case Kind::Long:
    case Kind::Instant:
      // Signed comparison matters: as unsigned words, -1 would sort after every positive number.
      return static_cast<std::int64_t>(word_) <=> static_cast<std::int64_t>(other.word_);
    case Kind::Double:
      // The built-in <=> on double is only a partial order because of NaN, so it could not give
      // the strong_ordering returned here.
      return double_order_key(word_) <=> double_order_key(other.word_);
    case Kind::Uuid:
      // Copies share one box, so equal words mean equal values; different boxes may still hold the
      // same value and are compared by content.
      if (word_ == other.word_) return std::strong_ordering::equal;
      return as_uuid() <=> other.as_uuid();
    case Kind::Str:
    case Kind::Bytes:
      return compare_reps(reinterpret_cast<const BytesRep*>(word_),
                          reinterpret_cast<const BytesRep*>(other.word_));
    case Kind::Sealed:
      if (word_ == other.word_) return std::strong_ordering::equal;
      return as_sealed() <=> other.as_sealed();
    case Kind::Bool:
    case Kind::Keyword:
    case Kind::Ref:
      return word_ <=> other.word_;
  }
  return std::strong_ordering::equal;
}

bool Value::operator==(const Value& other) const noexcept {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Uuid:
      return word_ == other.word_ || as_uuid() == other.as_uuid();
    case Kind::Str:
    case Kind::Bytes:
      return equal_reps(reinterpret_cast<const BytesRep*>(word_),
                        reinterpret_cast<const BytesRep*>(other.word_));
    case Kind::Sealed:
      return word_ == other.word_ || as_sealed() == other.as_sealed();
    // As a result 0.0 and -0.0 are unequal, while a NaN equals another NaN with the same bits.
    default:
      // Inline payloads, doubles included: equal exactly when the bits are.
      return word_ == other.word_;
  }
}

std::string Value::debug() const {
  switch (kind_) {
    case Kind::Bool:
      return as_bool() ? "Bool(true)" : "Bool(false)";
    case Kind::Long:
      return "Long(" + std::to_string(as_long()) + ")";
    case Kind::Double:
      return "Double(TotalF64(" + debug_double(as_double()) + "))";
    case Kind::Instant:
      return "Instant(" + std::to_string(as_instant()) + ")";
    case Kind::Uuid: {
      const Uuid u = as_uuid();
      return "Uuid(0x" + hex_u64(u.hi) + hex_u64(u.lo) + ")";
    }
    case Kind::Keyword:
      return "Keyword(" + std::to_string(as_keyword()) + ")";
    case Kind::Str:
      return "Str(" + debug_text(as_str()) + ")";
    case Kind::Bytes:
      return "Bytes(" + debug_bytes(as_bytes()) + ")";
    case Kind::Ref:
      return "Ref(" + as_ref().debug() + ")";
    case Kind::Sealed:
      return "Sealed(" + as_sealed().debug() + ")";
  }
  return {};
}

}  // namespace zetrel::core
