/*
 * Converts a datom to the sortable byte keys of the four indexes and back. A history key is the
 * current key plus the 8-byte suffix, so both kinds share one layout. Reading decodes the
 * variable-length value first to learn where the ids behind it start, and checks the total length
 * before loading any id.
 */
#include "core/datom.h"

#include <array>
#include <bit>
#include <cstring>

#include "core/value_encoding.h"

namespace zetrel::core {

namespace {

// Indexed by the enum's number, so the names must keep the order of IndexOrder.
constexpr std::array<std::string_view, 4> kIndexOrderNames = {"eavt", "aevt", "avet", "vaet"};

// Needs 8 readable bytes at `src`, at any alignment thanks to memcpy; the swap presumes a
// little-endian host.
std::uint64_t load_be64(const std::uint8_t* src) noexcept {
  std::uint64_t v;
  std::memcpy(&v, src, 8);
  return std::byteswap(v);
}

std::unexpected<DecodeError> truncated() noexcept {
  return std::unexpected(DecodeError(DecodeError::Kind::Truncated));
}

}  // namespace

std::string_view index_order_name(IndexOrder order) noexcept {
  return kIndexOrderNames[static_cast<std::size_t>(order)];
}

ByteVec Datom::key(IndexOrder order) const {
  ByteVec out;
  out.reserve(16 + encoded_size(v_) + 8);
  encode_current_key(*this, order, out);
  encode_into(EntityId(suffix_), out);  // the suffix has the 8-byte layout of an id
  return out;
}

ByteVec Datom::current_key(IndexOrder order) const {
  ByteVec out;
  out.reserve(16 + encoded_size(v_));
  encode_current_key(*this, order, out);
  return out;
}

std::expected<Datom, DecodeError> Datom::from_key(IndexOrder order, ByteSpan key) {
  // Components before the value, the value, then the components after it.
  const std::size_t before = order == IndexOrder::Eavt || order == IndexOrder::Aevt ? 16
                             : order == IndexOrder::Avet                            ? 8
                                                                                    : 0;
  // The final 8 is the suffix: Avet has 16 bytes after the value (e, suffix), Vaet 24 (a, e,
  // suffix), the others 8.
  const std::size_t after = (order == IndexOrder::Avet ? 8 : order == IndexOrder::Vaet ? 16 : 0) + 8;
  // Must precede subspan, whose offset may not exceed the key's size.
  if (key.size() < before) return truncated();
  auto decoded = decode_value(key.subspan(before));
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t rest = before + decoded->consumed;
  if (key.size() - rest < after) return truncated();
  if (key.size() - rest > after) {
    return std::unexpected(DecodeError(DecodeError::Kind::TrailingBytes));
  }

  const std::uint8_t* head = key.data();
  const std::uint8_t* tail = key.data() + rest;
  std::uint64_t e = 0, a = 0;
  switch (order) {
    case IndexOrder::Eavt:
      e = load_be64(head);
      a = load_be64(head + 8);
      break;
    case IndexOrder::Aevt:
      a = load_be64(head);
      e = load_be64(head + 8);
      break;
    case IndexOrder::Avet:
      a = load_be64(head);
      e = load_be64(tail);
      break;
    case IndexOrder::Vaet:
      a = load_be64(tail);
      e = load_be64(tail + 8);
      break;
  }
  // Refused here because the Datom constructor takes this bound as a precondition.
  if (a > kMaxAttributeId) return std::unexpected(DecodeError(DecodeError::Kind::AttributeOutOfRange));
  const std::uint64_t suffix = load_be64(key.data() + key.size() - 8);
  // Undoes tx * 2 + added: suffix 11 gives tx 5, added true.
  return Datom(EntityId(e), EntityId(a), std::move(decoded->value), EntityId(suffix >> 1), (suffix & 1) != 0);
}

std::string Datom::debug() const {
  return "Datom { e: " + e_.debug() + ", a: " + a().debug() + ", v: " + v_.debug() +
         ", tx: " + tx().debug() + ", added: " + (added() ? "true" : "false") + " }";
}

}  // namespace zetrel::core
