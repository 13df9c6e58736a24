#pragma once

// The order of index entries.
//
// Each index is ordered by the unsigned byte order of its keys (entity ids as
// 8 bytes big-endian, values in the order-preserving encoding, and, for
// history entries, the suffix tx * 2 + added). Building key bytes for every
// comparison would be slow and would cost memory per entry, so the index maps
// hold references to log datoms and compare component by component in the index's
// order instead. That is the same order because
//   - a big-endian unsigned integer compares bytewise as the integer does;
//   - the value encoding is order-preserving (bytewise order of encodings is
//     the Value order) and self-delimiting, so a concatenation of encoded
//     components compares component by component.
// A property test over random datoms of every value variant checks this
// equivalence for all four orders, current and history keys.

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/datom.h"
#include "core/value.h"

namespace zetrel::db {

inline int compare_u64(std::uint64_t a, std::uint64_t b) noexcept { return (a > b) - (a < b); }

// The Value order, with the common inline variants compared without a call.
[[gnu::always_inline]] inline int compare_values(const core::Value& a, const core::Value& b) noexcept {
  using K = core::Value::Kind;
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case K::Bool:
      return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    case K::Long:
    case K::Instant: {
      const std::int64_t x = a.as_long(), y = b.as_long();
      return (x > y) - (x < y);
    }
    case K::Double:
      return compare_u64(core::double_order_key(std::bit_cast<std::uint64_t>(a.as_double())),
                         core::double_order_key(std::bit_cast<std::uint64_t>(b.as_double())));
    case K::Keyword:
      return compare_u64(a.as_keyword(), b.as_keyword());
    case K::Ref:
      return compare_u64(a.as_ref().value(), b.as_ref().value());
    case K::Str:
    case K::Bytes: {
      const core::ByteSpan x = a.as_bytes(), y = b.as_bytes();
      const std::size_t n = x.size() < y.size() ? x.size() : y.size();
      if (n) {
        if (const int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0 ? -1 : 1;
      }
      return compare_u64(x.size(), y.size());
    }
    default: {
      const auto c = a <=> b;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

// A 64-bit summary of a value whose order never contradicts the Value order:
// summary(x) < summary(y) implies x < y. The rank sits in the top 4 bits,
// 60 bits of payload below it. `exact` is true when the summary is
// injective for this value (equal exact summaries mean equal values): ids
// and integers of moderate size, booleans, and texts or bytes of at most 7
// bytes (7 leading bytes, zero-padded, then the length capped at 8). Numbers
// outside the exact range saturate, which keeps the order non-strict.
struct ValueSummary {
  std::uint64_t word;
  bool exact;
};

inline ValueSummary value_summary(const core::Value& v) noexcept {
  using K = core::Value::Kind;
  constexpr std::uint64_t kTop = (std::uint64_t{1} << 60) - 1;
  const auto clamp = [](std::uint64_t x, bool& exact) {
    exact = x < kTop;
    return x < kTop ? x : kTop;
  };
  std::uint64_t payload = 0;
  bool exact = false;
  switch (v.kind()) {
    case K::Bool: payload = v.as_bool() ? 1 : 0; exact = true; break;
    case K::Long:
    case K::Instant: {
      // Centre the signed range on the 60-bit window: [-2^59, 2^59 - 2] is exact.
      const std::uint64_t u = static_cast<std::uint64_t>(v.as_long()) ^ 0x8000000000000000ull;
      constexpr std::uint64_t kLow = 0x8000000000000000ull - (std::uint64_t{1} << 59);
      payload = u < kLow ? 0 : clamp(u - kLow, exact);
      if (u <= kLow) exact = false;
      break;
    }
    case K::Double: payload = core::double_order_key(std::bit_cast<std::uint64_t>(v.as_double())) >> 4; break;
    case K::Uuid: payload = v.as_uuid().hi >> 4; break;
    case K::Keyword: payload = clamp(v.as_keyword(), exact); break;
    case K::Ref: payload = clamp(v.as_ref().value(), exact); break;
    case K::Str:
    case K::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      for (std::size_t i = 0; i < 7; ++i) payload = (payload << 8) | (i < b.size() ? b[i] : 0);
      payload = (payload << 4) | (b.size() < 8 ? b.size() : 8);
      exact = b.size() <= 7;
      break;
    }
    case K::Sealed: payload = v.as_sealed().class_.value() >> 4; break;
  }
  return {(static_cast<std::uint64_t>(v.kind()) << 60) | payload, exact};
}

// The two leading words of a datom in an index order, kept beside each
// separator of the index trees' inner nodes (see pds/detail/btree.h): ids as
// they are, a value as its summary. eavt: e, a; aevt: a, e; avet: a, value;
// vaet: value (every vaet value is a reference), a.
struct IndexHint {
  std::uint64_t w0 = 0;
  std::uint64_t w1 = 0;
  bool operator==(const IndexHint&) const = default;
};

template <core::IndexOrder O>
IndexHint index_hint(const core::Datom* d) noexcept {
  using core::IndexOrder;
  if constexpr (O == IndexOrder::Eavt) return {d->e().value(), d->a().value()};
  else if constexpr (O == IndexOrder::Aevt) return {d->a().value(), d->e().value()};
  else if constexpr (O == IndexOrder::Avet) return {d->a().value(), value_summary(d->v()).word};
  else return {value_summary(d->v()).word, d->a().value()};
}

// Where x's leading words put it relative to y's: -1 or 1 when they decide,
// 0 when the datoms must be compared. Ids decide by inequality and pass on
// to the next word when equal; a summary decides only by inequality.
template <core::IndexOrder O>
int compare_index_hints(const IndexHint& x, const IndexHint& y) noexcept {
  if (x.w0 != y.w0) return x.w0 < y.w0 ? -1 : 1;
  if constexpr (O == core::IndexOrder::Vaet) return 0;
  if (x.w1 != y.w1) return x.w1 < y.w1 ? -1 : 1;
  return 0;
}

// Three-way comparison of datoms in index order O. Current-state entries
// (history == false) compare without the suffix; history entries with it.
template <core::IndexOrder O>
struct DatomOrder {
  bool history = false;

  using Hint = IndexHint;
  IndexHint hint(const core::Datom* d) const noexcept { return index_hint<O>(d); }
  int hint_compare(const IndexHint& x, const IndexHint& y) const noexcept { return compare_index_hints<O>(x, y); }

  int operator()(const core::Datom* x, const core::Datom* y) const noexcept {
    using core::IndexOrder;
    int c = 0;
    if constexpr (O == IndexOrder::Eavt) {
      if ((c = compare_u64(x->e().value(), y->e().value()))) return c;
      if ((c = compare_u64(x->a().value(), y->a().value()))) return c;
      if ((c = compare_values(x->v(), y->v()))) return c;
    } else if constexpr (O == IndexOrder::Aevt) {
      if ((c = compare_u64(x->a().value(), y->a().value()))) return c;
      if ((c = compare_u64(x->e().value(), y->e().value()))) return c;
      if ((c = compare_values(x->v(), y->v()))) return c;
    } else if constexpr (O == IndexOrder::Avet) {
      if ((c = compare_u64(x->a().value(), y->a().value()))) return c;
      if ((c = compare_values(x->v(), y->v()))) return c;
      if ((c = compare_u64(x->e().value(), y->e().value()))) return c;
    } else {
      if ((c = compare_values(x->v(), y->v()))) return c;
      if ((c = compare_u64(x->a().value(), y->a().value()))) return c;
      if ((c = compare_u64(x->e().value(), y->e().value()))) return c;
    }
    return history ? compare_u64(x->suffix(), y->suffix()) : 0;
  }
};

}  // namespace zetrel::db
