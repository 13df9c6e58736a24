/*
 * Turns values, entity ids and datom keys into byte strings that sort like the originals, and
 * reads values back from such bytes. Encoding takes two passes: encoded_size gives the exact
 * length, the output is grown once, and write_value fills it with no bounds checks, so the two
 * must agree on the width of each variant. Decoding trusts no length: fixed-width payloads are
 * measured before they are loaded, and escaped strings are scanned to their terminator before a
 * buffer of the exact size is filled. Failures come back as DecodeError values, and no state is
 * kept between calls.
 */
#include "core/value_encoding.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/utf8.h"

namespace zetrel::core {

namespace {

// XOR with this bit makes signed integers sort as unsigned ones: -1 is stored as 7F FF .. FF and 0
// as 80 00 .. 00, so negatives come first.
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;
// class (8), epoch (4), vtype (1): the fixed part of a sealed value after its tag.
constexpr std::size_t kSealedHeader = 13;

// The unconditional swap yields big-endian only on a little-endian host, which value.h asserts.
// The memcpy matters because `dst` is often unaligned, such as one byte past a tag.
inline void store_be64(std::uint8_t* dst, std::uint64_t v) noexcept {
  v = std::byteswap(v);
  std::memcpy(dst, &v, 8);
}

inline void store_be32(std::uint8_t* dst, std::uint32_t v) noexcept {
  v = std::byteswap(v);
  std::memcpy(dst, &v, 4);
}

inline std::uint64_t load_be64(const std::uint8_t* src) noexcept {
  std::uint64_t v;
  std::memcpy(&v, src, 8);
  return std::byteswap(v);
}

inline std::uint32_t load_be32(const std::uint8_t* src) noexcept {
  std::uint32_t v;
  std::memcpy(&v, src, 4);
  return std::byteswap(v);
}

// The first zero byte in [p, end), or nullptr.
inline const std::uint8_t* find_zero(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  // An empty span may have a null data pointer, which memchr must not be given even for a zero
  // length.
  if (p >= end) return nullptr;
  return static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
}

// One extra byte for each zero, plus the two-byte terminator: 61 00 62 needs 3 + 1 + 2 = 6 bytes
// and is written as 61 00 FF 62 00 00.
inline std::size_t escaped_size(ByteSpan bytes) noexcept {
  return bytes.size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 0)) + 2;
}

// Writes the escaped form of `bytes` (terminator included) at `dst`, which
// has room for escaped_size(bytes); returns the end of what was written.
std::uint8_t* write_escaped(ByteSpan bytes, std::uint8_t* dst) noexcept {
  const std::uint8_t* src = bytes.data();
  const std::uint8_t* const end = src + bytes.size();
  // Copies whole runs between zeros instead of single bytes. With empty input the loop is skipped,
  // so memcpy sees no null source, and only the terminator is written.
  while (src < end) {
    const auto* zero = find_zero(src, end);
    const std::uint8_t* run_end = zero ? zero : end;
    std::memcpy(dst, src, static_cast<std::size_t>(run_end - src));
    dst += run_end - src;
    src = run_end;
    if (zero) {
      *dst++ = 0x00;
      *dst++ = 0xFF;
      ++src;
    }
  }
  *dst++ = 0x00;
  *dst++ = 0x00;
  return dst;
}

// Where an escaped string ends, found without allocating: `body` input bytes
// precede the terminator and unescape to `size` bytes.
struct EscapedExtent {
  std::size_t body;
  std::size_t size;
};

// Reading 61 00 FF 62 00 00, the zero at 1 is followed by FF and counts as an escape, and the zero
// at 4 is followed by 00 and ends the string, giving body 4 and size 4 - 1 = 3.
std::expected<EscapedExtent, DecodeError> scan_escaped(ByteSpan in) noexcept {
  const std::uint8_t* const begin = in.data();
  const std::uint8_t* const end = begin + in.size();
  const std::uint8_t* p = begin;
  std::size_t escapes = 0;
  for (;;) {
    const auto* zero = find_zero(p, end);
    // A zero in the last position could start either an escape or the terminator, so the input
    // counts as truncated. This test also keeps the reads of zero[1] in bounds.
    if (!zero || zero + 1 == end) return std::unexpected(DecodeError(DecodeError::Kind::Truncated));
    if (zero[1] == 0x00) {
      const auto body = static_cast<std::size_t>(zero - begin);
      return EscapedExtent{body, body - escapes};
    }
    if (zero[1] != 0xFF) return std::unexpected(DecodeError(DecodeError::Kind::InvalidEscape));
    ++escapes;
    p = zero + 2;
  }
}

// Unescapes the `body` input bytes of a scanned escaped string into `dst`.
void unescape(const std::uint8_t* src, std::size_t body, std::uint8_t* dst) noexcept {
  // Relies on scan_escaped having accepted these bytes: each zero before `end` is followed by FF,
  // so skipping two bytes needs no check. `dst` must have room for the scanned `size`.
  const std::uint8_t* const end = src + body;
  while (src < end) {
    const auto* zero = find_zero(src, end);
    const std::uint8_t* run_end = zero ? zero : end;
    std::memcpy(dst, src, static_cast<std::size_t>(run_end - src));
    dst += run_end - src;
    src = run_end;
    if (zero) {
      *dst++ = 0x00;
      src += 2;
    }
  }
}

struct DecodedShared {
  SharedBytes bytes;
  std::size_t consumed;
};

// decode_escaped into a shared buffer, so decoded Str, Bytes and sealed bodies
// are copied once.
std::expected<DecodedShared, DecodeError> decode_escaped_shared(ByteSpan in) {
  const auto extent = scan_escaped(in);
  if (!extent) return std::unexpected(extent.error());
  detail::BytesRep* rep = detail::BytesRep::allocate(extent->size);
  // For an empty string allocate returns nullptr, which adopt turns into the empty SharedBytes, so
  // there is nothing to fill. Otherwise the buffer is filled before adopt takes over its
  // reference.
  if (rep) unescape(in.data(), extent->body, rep->data());
  return DecodedShared{SharedBytes::adopt(rep), extent->body + 2};
}

// Only for Str, Bytes and Sealed: as_bytes treats the value's word as a buffer pointer, which
// would be wrong for an inline number.
inline ByteSpan payload_bytes(const Value& value) noexcept {
  return value.kind() == Value::Kind::Sealed ? value.as_sealed().body.span() : value.as_bytes();
}

// Writes the encoding of `value` at `dst`, which has room for
// encoded_size(value); returns the end of what was written.
std::uint8_t* write_value(const Value& value, std::uint8_t* dst) noexcept {
  using Kind = Value::Kind;
  switch (value.kind()) {
    case Kind::Bool:
      dst[0] = value_tag::kBool;
      dst[1] = value.as_bool() ? 0x01 : 0x00;
      return dst + 2;
    case Kind::Long:
      dst[0] = value_tag::kLong;
      store_be64(dst + 1, static_cast<std::uint64_t>(value.as_long()) ^ kSignBit);
      return dst + 9;
    case Kind::Double:
      dst[0] = value_tag::kDouble;
      // 1.0 has bits 3FF0.. and is stored as BFF0.., while -1.0 has bits BFF0.. and is stored
      // inverted as 400FFF.., so it sorts lower. Both zeros keep distinct encodings.
      store_be64(dst + 1, double_order_key(std::bit_cast<std::uint64_t>(value.as_double())));
      return dst + 9;
    case Kind::Instant:
      dst[0] = value_tag::kInstant;
      store_be64(dst + 1, static_cast<std::uint64_t>(value.as_instant()) ^ kSignBit);
      return dst + 9;
    case Kind::Uuid: {
      const Uuid u = value.as_uuid();
      dst[0] = value_tag::kUuid;
      store_be64(dst + 1, u.hi);
      store_be64(dst + 9, u.lo);
      return dst + 17;
    }
    case Kind::Keyword:
      dst[0] = value_tag::kKeyword;
      store_be64(dst + 1, value.as_keyword());
      return dst + 9;
    case Kind::Str:
      dst[0] = value_tag::kStr;
      return write_escaped(value.as_bytes(), dst + 1);
    case Kind::Bytes:
      dst[0] = value_tag::kBytes;
      return write_escaped(value.as_bytes(), dst + 1);
    case Kind::Ref:
      dst[0] = value_tag::kRef;
      store_be64(dst + 1, value.as_ref().value());
      return dst + 9;
    case Kind::Sealed: {
      const Sealed& s = value.as_sealed();
      dst[0] = value_tag::kSealed;
      store_be64(dst + 1, s.class_.value());
      store_be32(dst + 9, s.epoch);
      dst[13] = static_cast<std::uint8_t>(s.vtype);
      // Offset 14 is the tag plus kSealedHeader: class at 1, epoch at 9, vtype at 13. decode_value
      // reads the same fields one lower, as its `p` starts after the tag.
      return write_escaped(s.body.span(), dst + 14);
    }
  }
  return dst;
}

inline std::int64_t unflip_sign(std::uint64_t stored) noexcept {
  return static_cast<std::int64_t>(stored ^ kSignBit);
}

std::expected<DecodedValue, DecodeError> truncated() {
  return std::unexpected(DecodeError(DecodeError::Kind::Truncated));
}

std::string hex_byte(std::uint8_t byte) {
  char buf[2];
  // Two digits hold any byte in base 16, so `ec` needs no check. Nothing is padded or
  // null-terminated: 5 gives "0x5".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, byte, 16);
  return "0x" + std::string(buf, end);
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated sortable value";
    case Kind::UnknownTag:
      return "unknown value tag " + hex_byte(byte_);
    case Kind::InvalidEscape:
      return "invalid escaped bytes";
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::TrailingBytes:
      return "trailing bytes after sortable value";
    case Kind::UnknownValueType:
      return "unknown value type tag " + hex_byte(byte_);
    case Kind::AttributeOutOfRange:
      return "attribute id out of range";
  }
  return {};
}

std::size_t encoded_size(const Value& value) noexcept {
  using Kind = Value::Kind;
  switch (value.kind()) {
    case Kind::Bool:
      return 2;
    case Kind::Uuid:
      return 17;
    case Kind::Str:
    case Kind::Bytes:
      return 1 + escaped_size(payload_bytes(value));
    case Kind::Sealed:
      return 1 + kSealedHeader + escaped_size(payload_bytes(value));
    // Long, Double, Instant, Keyword and Ref: a tag and eight bytes. A new variant of another
    // width needs its own case, or write_value would run past the space reserved.
    default:
      return 9;
  }
}

void encode_into(EntityId id, ByteVec& out) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  // The address is taken after resize, which may move the buffer; the offset `at` stays valid and
  // keeps earlier contents in front.
  store_be64(out.data() + at, id.value());
}

void encode_into(const Value& value, ByteVec& out) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(value));
  write_value(value, out.data() + at);
}

ByteVec encode_value(const Value& value) {
  ByteVec out(encoded_size(value));
  write_value(value, out.data());
  return out;
}

std::expected<DecodedValue, DecodeError> decode_value(ByteSpan bytes) {
  if (bytes.empty()) return truncated();
  const std::uint8_t tag = bytes[0];
  const ByteSpan payload = bytes.subspan(1);
  const std::uint8_t* p = payload.data();

  // The fixed-width variants: the payload length, then the value.
  auto fixed = [&](std::size_t width, auto make) -> std::expected<DecodedValue, DecodeError> {
    if (payload.size() < width) return truncated();
    return DecodedValue{make(), 1 + width};
  };

  switch (tag) {
    case value_tag::kBool:
      return fixed(1, [&] { return Value::boolean(p[0] != 0); });
    case value_tag::kLong:
      return fixed(8, [&] { return Value::long_(unflip_sign(load_be64(p))); });
    case value_tag::kDouble:
      return fixed(8, [&] {
        return Value::double_(std::bit_cast<double>(double_bits_from_order_key(load_be64(p))));
      });
    case value_tag::kInstant:
      return fixed(8, [&] { return Value::instant(unflip_sign(load_be64(p))); });
    case value_tag::kUuid:
      return fixed(16, [&] { return Value::uuid(Uuid{load_be64(p), load_be64(p + 8)}); });
    case value_tag::kKeyword:
      return fixed(8, [&] { return Value::keyword(load_be64(p)); });
    case value_tag::kRef:
      return fixed(8, [&] { return Value::ref(EntityId(load_be64(p))); });
    case value_tag::kStr:
    case value_tag::kBytes: {
      auto body = decode_escaped_shared(payload);
      if (!body) return std::unexpected(body.error());
      const std::size_t consumed = 1 + body->consumed;
      if (tag == value_tag::kBytes) return DecodedValue{Value::bytes(std::move(body->bytes)), consumed};
      // Value::str leaves UTF-8 validity to its caller, so it is checked here on the unescaped
      // text; Bytes has already returned above.
      if (!is_valid_utf8(body->bytes.view())) {
        return std::unexpected(DecodeError(DecodeError::Kind::InvalidUtf8));
      }
      return DecodedValue{Value::str(std::move(body->bytes)), consumed};
    }
    case value_tag::kSealed: {
      // Must come before the read of p[12] and before subspan, which requires an offset within the
      // span.
      if (payload.size() < kSealedHeader) return truncated();
      const std::uint8_t vtype = p[12];
      // Checked before the cast, so that no number above kMaxValueType becomes a ValueType.
      if (vtype > kMaxValueType) {
        return std::unexpected(DecodeError(DecodeError::Kind::UnknownValueType, vtype));
      }
      auto body = decode_escaped_shared(payload.subspan(kSealedHeader));
      if (!body) return std::unexpected(body.error());
      Sealed s{EntityId(load_be64(p)), load_be32(p + 8), static_cast<ValueType>(vtype),
               std::move(body->bytes)};
      // The move above took only the buffer, so `consumed` is still valid. An empty body gives 1 +
      // 13 + 2 = 16.
      return DecodedValue{Value::sealed(std::move(s)), 1 + kSealedHeader + body->consumed};
    }
    default:
      return std::unexpected(DecodeError(DecodeError::Kind::UnknownTag, tag));
  }
}

void encode_escaped(ByteSpan bytes, ByteVec& out) {
  const std::size_t at = out.size();
  out.resize(at + escaped_size(bytes));
  write_escaped(bytes, out.data() + at);
}

std::expected<DecodedEscaped, DecodeError> decode_escaped(ByteSpan bytes) {
  const auto extent = scan_escaped(bytes);
  if (!extent) return std::unexpected(extent.error());
  DecodedEscaped out{ByteVec(extent->size), extent->body + 2};
  unescape(bytes.data(), extent->body, out.bytes.data());
  return out;
}

void encode_current_key(const Datom& datom, IndexOrder order, ByteVec& out) {
  const std::size_t at = out.size();
  // Each order holds the same three parts, so one size fits all: a Long value gives 16 + 9 = 25
  // bytes.
  out.resize(at + 16 + encoded_size(datom.v()));
  std::uint8_t* dst = out.data() + at;
  const std::uint64_t e = datom.e().value();
  const std::uint64_t a = datom.a().value();
  switch (order) {
    case IndexOrder::Eavt:
      store_be64(dst, e);
      store_be64(dst + 8, a);
      write_value(datom.v(), dst + 16);
      return;
    case IndexOrder::Aevt:
      store_be64(dst, a);
      store_be64(dst + 8, e);
      write_value(datom.v(), dst + 16);
      return;
    case IndexOrder::Avet:
      store_be64(dst, a);
      // The value's width varies, so the entity id goes wherever write_value stopped. Its encoding
      // is self-delimiting, which lets the id break ties only between equal values.
      store_be64(write_value(datom.v(), dst + 8), e);
      return;
    case IndexOrder::Vaet:
      dst = write_value(datom.v(), dst);
      store_be64(dst, a);
      store_be64(dst + 8, e);
      return;
  }
}

}  // namespace zetrel::core
