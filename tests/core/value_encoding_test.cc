/*
 * Pins the byte form of values, escaped strings and datom keys against literal bytes, and the kind
 * of error that malformed input yields. The value tests are table driven: a row is encoded,
 * decoded and compared with bytes spelled out by hand, so a change of format shows up here even if
 * encoder and decoder change together. The key tests build their expected bytes from the same
 * pieces as the encoder lays out, entity, attribute, value and a transaction suffix, and then read
 * the keys back. Two small helpers make the byte strings, and one constant datom serves both key
 * tests.
 */
#include "core/value_encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zetrel::core {
namespace {

using namespace std::literals;

// Takes ints so that hex, decimal and character literals can be mixed in one list; the cast keeps
// the low eight bits, so an entry above 255 would be cut without notice.
ByteVec bytes(std::initializer_list<int> b) {
  ByteVec out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ValueEncoding, KnownEncodings) {
  struct Case {
    const char* name;
    Value value;
    ByteVec encoded;
  };
  // Numbers are big-endian and changed so that unsigned byte order is numeric order. A long has
  // its sign bit flipped: -1 is FF..FF and becomes 7F FF.., just below 0 at 80 00... A positive
  // double also flips the sign bit, 3F F0.. to BF F0.., while a negative one flips all bits, BF
  // F0.. to 40 0F FF... Refs and keywords are unsigned and stay as they are. In strings, bytes and
  // sealed bodies a zero byte is written 00 FF and the end is 00 00.
  const Case cases[] = {
      {"false", Value::boolean(false), bytes({0x10, 0x00})},
      {"true", Value::boolean(true), bytes({0x10, 0x01})},
      {"long -1", Value::long_(-1), bytes({0x20, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"long 0", Value::long_(0), bytes({0x20, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"double 1.0", Value::double_(1.0), bytes({0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"double -1.0", Value::double_(-1.0), bytes({0x30, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"double -0.0", Value::double_(-0.0), bytes({0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"instant 1", Value::instant(1), bytes({0x40, 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {"uuid", Value::uuid({0x0102030405060708ull, 0x090A0B0C0D0E0F10ull}),
       bytes({0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"keyword", Value::keyword(0x0102), bytes({0x60, 0, 0, 0, 0, 0, 0, 0x01, 0x02})},
      {"empty str", Value::str(""), bytes({0x70, 0x00, 0x00})},
      {"str of one zero byte", Value::str("\0"sv), bytes({0x70, 0x00, 0xFF, 0x00, 0x00})},
      {"str", Value::str("a\0\0b"sv), bytes({0x70, 'a', 0x00, 0xFF, 0x00, 0xFF, 'b', 0x00, 0x00})},
      {"bytes", Value::bytes(bytes({0xFF, 0x00})), bytes({0x80, 0xFF, 0x00, 0xFF, 0x00, 0x00})},
      {"ref", Value::ref(EntityId(0x40000000005ull)), bytes({0x90, 0, 0, 0x04, 0, 0, 0, 0, 0x05})},
      {"sealed",
       Value::sealed(Sealed{EntityId(7), 0x01020304, ValueType::Str, SharedBytes("\x00z"sv)}),
       bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 6, 0x00, 0xFF, 'z', 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_value(c.value), c.encoded);
    EXPECT_EQ(encoded_size(c.value), c.encoded.size());
    // The leading EE shows that encode_into appends and leaves what the buffer already held.
    ByteVec appended = bytes({0xEE});
    encode_into(c.value, appended);
    EXPECT_EQ(appended, concat({bytes({0xEE}), c.encoded}));

    // Decoding ignores what follows the value.
    const ByteVec with_tail = concat({c.encoded, bytes({0x00, 0x42})});
    const auto decoded = decode_value(with_tail);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->value, c.value);
    // The tail starts with a zero byte, which puts the terminator to the test: the empty string
    // becomes 70 00 00 00 42, and decoding must stop after three bytes.
    EXPECT_EQ(decoded->consumed, c.encoded.size());
  }
}

// The tag byte decides between kinds, so true (10 01) sorts below the smallest long (20 00 ..).
// Within strings the terminator has to sort below whatever may continue the text: "a" is 70 61 00
// 00 and "a" plus a zero byte is 70 61 00 FF 00 00, so they differ at 00 against FF and the prefix
// comes first.
TEST(ValueEncoding, RankOrderCarriesOverToBytes) {
  const auto max_long = encode_value(Value::long_(std::numeric_limits<std::int64_t>::max()));
  const auto min_long = encode_value(Value::long_(std::numeric_limits<std::int64_t>::min()));
  EXPECT_LT(encode_value(Value::boolean(true)), min_long);
  EXPECT_LT(min_long, max_long);
  // The largest ref against the smallest sealed value: only the tags, 90 and A0, can put them in
  // this order.
  EXPECT_LT(encode_value(Value::ref(EntityId(~0ull))),
            encode_value(Value::sealed(Sealed{EntityId(0), 0, ValueType::Bool, {}})));
  EXPECT_LT(encode_value(Value::str("ab")), encode_value(Value::str("abc")));
  EXPECT_LT(encode_value(Value::str("a")), encode_value(Value::str("a\0"sv)));
}

// The encoder writes true as 10 01, so encoding this decoded value again does not give back the
// input bytes.
TEST(ValueEncoding, NonZeroBoolByteReadsAsTrue) {
  const auto decoded = decode_value(bytes({0x10, 0x7F}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, Value::boolean(true));
}

TEST(ValueEncoding, DoubleBitPatternsSurvive) {
  for (std::uint64_t bits : {0x7FF0000000000001ull, 0xFFF0000000000001ull, 0x7FF8000000000000ull,
                             0x8000000000000000ull, 0x0000000000000001ull, 0xFFFFFFFFFFFFFFFFull}) {
    const Value v = Value::double_(std::bit_cast<double>(bits));
    const auto decoded = decode_value(encode_value(v));
    ASSERT_TRUE(decoded);
    // Compares bits and not doubles, because a NaN is unequal to itself and -0.0 == 0.0 would hide
    // a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->value.as_double()), bits);
  }
}

TEST(ValueEncoding, DecodeErrors) {
  using K = DecodeError::Kind;
  struct Case {
    const char* name;
    ByteVec input;
    K kind;
    const char* message;
  };
  // Some rows fix which fault is reported when input has two. 80 00 01 78 has a bad escape and no
  // terminator, and the escape wins; a sealed value with type 9 and nothing after it reports the
  // type, not the missing body. The short sealed header has 13 bytes, one less than tag, class,
  // epoch and type need (1 + 8 + 4 + 1).
  const Case cases[] = {
      {"empty", {}, K::Truncated, "truncated sortable value"},
      {"lone bool tag", bytes({0x10}), K::Truncated, "truncated sortable value"},
      {"long with 7 bytes", bytes({0x20, 0x80, 0, 0, 0, 0, 0, 0}), K::Truncated, "truncated sortable value"},
      {"uuid with 15 bytes", bytes({0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), K::Truncated,
       "truncated sortable value"},
      {"str without terminator", bytes({0x70, 'a', 'b'}), K::Truncated, "truncated sortable value"},
      {"str ends after a zero", bytes({0x70, 'a', 0x00}), K::Truncated, "truncated sortable value"},
      {"str ends after an escape", bytes({0x70, 0x00, 0xFF}), K::Truncated, "truncated sortable value"},
      {"unknown tag 0xb0", bytes({0xB0}), K::UnknownTag, "unknown value tag 0xb0"},
      {"unknown tag 5", bytes({0x05, 0x00}), K::UnknownTag, "unknown value tag 0x5"},
      {"unknown tag 0", bytes({0x00}), K::UnknownTag, "unknown value tag 0x0"},
      {"bad escape", bytes({0x70, 0x41, 0x00, 0x07}), K::InvalidEscape, "invalid escaped bytes"},
      {"bad escape before truncation", bytes({0x80, 0x00, 0x01, 'x'}), K::InvalidEscape,
       "invalid escaped bytes"},
      {"lone continuation byte", bytes({0x70, 0x80, 0x00, 0x00}), K::InvalidUtf8, "invalid UTF-8 string"},
      {"overlong slash", bytes({0x70, 0xC0, 0xAF, 0x00, 0x00}), K::InvalidUtf8, "invalid UTF-8 string"},
      {"surrogate", bytes({0x70, 0xED, 0xA0, 0x80, 0x00, 0x00}), K::InvalidUtf8, "invalid UTF-8 string"},
      {"sealed header short", bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0}), K::Truncated,
       "truncated sortable value"},
      {"sealed vtype 9 without body", bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 9}), K::UnknownValueType,
       "unknown value type tag 0x9"},
      {"sealed vtype 0xff", bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0xFF, 0x00, 0x00}),
       K::UnknownValueType, "unknown value type tag 0xff"},
      {"sealed body truncated", bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 8, 'x'}), K::Truncated,
       "truncated sortable value"},
      {"sealed body bad escape", bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 8, 0x00, 0x01}),
       K::InvalidEscape, "invalid escaped bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_value(c.input);
    // The streamed text is evaluated only when the assertion fails, which is when decoded does
    // hold a value.
    ASSERT_FALSE(decoded) << decoded->value.debug();
    EXPECT_EQ(decoded.error().kind(), c.kind);
    // The text shows the offending byte in hex without padding: tag 05 reads as 0x5.
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  // This kind has no row above because decode_value accepts bytes after the value; it is
  // Datom::from_key that reports them.
  EXPECT_EQ(DecodeError(DecodeError::Kind::TrailingBytes).message(), "trailing bytes after sortable value");
}

// The type byte is a label that the decoder does not hold the body to: type 4 is Uuid, yet a
// two-byte body is accepted, and C0, which a Str would refuse as bad UTF-8, passes. The body C0 00
// FF 00 00 unescapes to C0 00, and the 14 header bytes plus these 5 make up the whole input.
TEST(ValueEncoding, SealedBodyMayHoldAnyBytes) {
  const ByteVec input = bytes({0xA0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 4, 0xC0, 0x00, 0xFF, 0x00, 0x00});
  const auto decoded = decode_value(input);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const Sealed& s = decoded->value.as_sealed();
  EXPECT_EQ(s.class_, EntityId(7));
  EXPECT_EQ(s.epoch, 2u);
  EXPECT_EQ(s.vtype, ValueType::Uuid);
  EXPECT_EQ(ByteVec(s.body.span().begin(), s.body.span().end()), bytes({0xC0, 0x00}));
  EXPECT_EQ(decoded->consumed, input.size());
}

TEST(EscapedBytes, RoundTripAndConsumedLength) {
  const ByteVec cases[] = {{}, bytes({0}), bytes({0, 0}), bytes({1, 0, 0xFF}), bytes({0xFF, 0xFF})};
  for (const auto& raw : cases) {
    ByteVec out = bytes({0x99});
    encode_escaped(raw, out);
    EXPECT_EQ(out[0], 0x99);
    out.push_back(0x42);  // trailing data is not part of the string
    const auto decoded = decode_escaped(ByteSpan(out).subspan(1));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, raw);
    // Leaves out the 99 in front and the 42 behind. For raw 01 00 FF the buffer is 99 01 00 FF FF
    // 00 00 42, eight bytes of which six are consumed; the second FF is data and must not be taken
    // for part of the escape.
    EXPECT_EQ(decoded->consumed, out.size() - 2);
  }
  EXPECT_EQ(decode_escaped(bytes({0x00, 0x02})).error().kind(), DecodeError::Kind::InvalidEscape);
  EXPECT_EQ(decode_escaped(bytes({'a', 'b'})).error().kind(), DecodeError::Kind::Truncated);
}

TEST(EscapedBytes, LongGarbageWithoutTerminatorDoesNotAllocateItsLength) {
  // A megabyte of non-zero bytes is simply truncated; the scan fails before
  // anything is allocated.
  const ByteVec garbage(1 << 20, 0x41);
  EXPECT_EQ(decode_escaped(garbage).error().kind(), DecodeError::Kind::Truncated);
  // A short string at the front of a long buffer yields only its own bytes.
  ByteVec buffer = bytes({'h', 'i', 0x00, 0x00});
  buffer.resize(1 << 20, 0x41);
  const auto decoded = decode_escaped(buffer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bytes, bytes({'h', 'i'}));
  // Capacity, unlike size, would reveal a buffer reserved for the whole megabyte of input.
  EXPECT_LE(decoded->bytes.capacity(), 16u);
}

// Entity and attribute differ in their bytes, so a key with the two swapped cannot pass for the
// right one.
const Datom kDatom(EntityId(0x0101), EntityId(0x0202), Value::long_(3), EntityId::tx(5), true);

TEST(DatomKeys, LayoutOfEachOrder) {
  const ByteVec e = bytes({0, 0, 0, 0, 0, 0, 0x01, 0x01});
  const ByteVec a = bytes({0, 0, 0, 0, 0, 0, 0x02, 0x02});
  const ByteVec v = bytes({0x20, 0x80, 0, 0, 0, 0, 0, 0, 3});
  // tx = 2^42 + 5; suffix = tx * 2 + 1 = 2^43 + 11
  const ByteVec suffix = bytes({0, 0, 0x08, 0, 0, 0, 0, 0x0B});
  // The value carries no length, so it must mark its own end for the fields behind it to be found,
  // as in avet and vaet. The transaction suffix comes last in each order, which keeps the datoms
  // of one fact next to each other.
  const std::pair<IndexOrder, ByteVec> cases[] = {
      {IndexOrder::Eavt, concat({e, a, v})},
      {IndexOrder::Aevt, concat({a, e, v})},
      {IndexOrder::Avet, concat({a, v, e})},
      {IndexOrder::Vaet, concat({v, a, e})},
  };
  for (const auto& [order, current] : cases) {
    SCOPED_TRACE(index_order_name(order));
    EXPECT_EQ(kDatom.current_key(order), current);
    EXPECT_EQ(kDatom.key(order), concat({current, suffix}));
    ByteVec appended = bytes({0x01});
    encode_current_key(kDatom, order, appended);
    EXPECT_EQ(appended, concat({bytes({0x01}), current}));
    const auto back = Datom::from_key(order, kDatom.key(order));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, kDatom);
  }
  ByteVec id;
  // A bare entity id is eight bytes without a tag, unlike a ref value, which has 90 in front.
  encode_into(EntityId(0x0101), id);
  EXPECT_EQ(id, e);
}

TEST(DatomKeys, FromKeyErrors) {
  using K = DecodeError::Kind;
  for (IndexOrder order : kIndexOrders) {
    SCOPED_TRACE(index_order_name(order));
    const ByteVec key = kDatom.key(order);
    ByteVec longer = key;
    longer.push_back(0x00);
    EXPECT_EQ(Datom::from_key(order, longer).error().kind(), K::TrailingBytes);
    EXPECT_EQ(Datom::from_key(order, ByteSpan(key).first(key.size() - 1)).error().kind(), K::Truncated);
    EXPECT_EQ(Datom::from_key(order, ByteSpan()).error().kind(), K::Truncated);
    // The current key lacks its suffix.
    EXPECT_EQ(Datom::from_key(order, kDatom.current_key(order)).error().kind(), K::Truncated);
  }
  // A datom holds 56 bits of attribute id; a key naming a larger one is refused.
  for (IndexOrder order : kIndexOrders) {
    SCOPED_TRACE(index_order_name(order));
    // The largest attribute id must still be accepted, which fixes the limit as inclusive.
    const Datom widest(EntityId(7), EntityId(kMaxAttributeId), Value::ref(EntityId(~0ull)), EntityId::tx(3), false);
    const auto back = Datom::from_key(order, widest.key(order));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, widest);
    EXPECT_EQ(back->a(), EntityId(kMaxAttributeId));
    ByteVec key = widest.key(order);
    // Finds the first byte of the attribute id. Eavt has the eight-byte entity before it; aevt and
    // avet start with it. In vaet a value of variable width comes first, so the place is counted
    // from the end: attribute, entity and suffix take 24 bytes. Here the key has 33 bytes and the
    // offset is 9, just past the ref.
    const std::size_t a_at = order == IndexOrder::Eavt ? 8 : order == IndexOrder::Vaet ? key.size() - 24 : 0;
    key[a_at] = 0x01;  // attribute id 2^56 + ...
    const auto refused = Datom::from_key(order, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "attribute id out of range");
  }
  // Value errors pass through unchanged.
  const ByteVec bad_tag = concat({ByteVec(16, 0), bytes({0xB0}), ByteVec(8, 0)});
  const auto err = Datom::from_key(IndexOrder::Eavt, bad_tag);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unknown value tag 0xb0");
}

// The attribute id lives beside the value's kind, where a Value's own copies
// and moves do not carry it: each way of copying or moving a datom must.
TEST(DatomLayout, CopiesMovesAndAssignmentsKeepTheAttribute) {
  // An id near the limit fills nearly all 56 bits, so a copy that lost the upper ones would fail.
  const EntityId a(kMaxAttributeId - 5);
  const Datom original(EntityId(9), a, Value::str("text"), EntityId::tx(4), true);
  Datom copied(original);
  Datom moved(std::move(copied));
  Datom assigned;
  EXPECT_EQ(assigned.a(), EntityId(0));
  assigned = moved;
  Datom move_assigned;
  move_assigned = std::move(moved);
  Datom& self = assigned;
  // Self-assignment must leave both the attribute and the string held by the value intact.
  assigned = self;
  for (const Datom* d : {&assigned, &move_assigned}) {
    EXPECT_EQ(*d, original);
    EXPECT_EQ(d->a(), a);
    EXPECT_EQ(d->v().as_str(), "text");
  }
  // A value copied out of a datom is an ordinary value.
  const Value v = original.v();
  EXPECT_EQ(v, Value::str("text"));
  // The new datom takes the attribute it is given; nothing of the old id comes along with the
  // value.
  EXPECT_EQ(Datom(EntityId(9), EntityId(1), v, EntityId::tx(4), true).a(), EntityId(1));
}

}  // namespace
}  // namespace zetrel::core
