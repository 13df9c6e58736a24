// Properties of the value encoding over random values of every variant: the
// byte order of encodings is the Value order, decoding inverts encoding,
// datom keys read back in every order, and no truncation or garbage input
// decodes by accident or crashes.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "core/value_encoding.h"

namespace zetrel::core {
namespace {

class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  Value next() {
    switch (below(10)) {
      case 0: return Value::boolean(below(2));
      case 1: return Value::long_(static_cast<std::int64_t>(word()));
      case 2: return Value::double_(std::bit_cast<double>(double_bits()));
      case 3: return Value::instant(static_cast<std::int64_t>(word()));
      case 4: return Value::uuid({word(), word()});
      case 5: return Value::keyword(word());
      case 6: return Value::str(text());
      case 7: return Value::bytes(ByteSpan(raw()));
      case 8: return Value::ref(EntityId(word()));
      default: {
        const ByteVec body = raw();
        return Value::sealed(Sealed{EntityId(below(3)), static_cast<std::uint32_t>(below(3)),
                                    static_cast<ValueType>(below(kMaxValueType + 1)), SharedBytes(ByteSpan(body))});
      }
    }
  }

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

 private:
  // Mostly small numbers and boundaries, so that equal and adjacent payloads
  // are common; sometimes any 64 bits.
  std::uint64_t word() {
    static constexpr std::uint64_t kEdges[] = {0, 1, 2, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                               0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0x100};
    switch (below(3)) {
      case 0: return kEdges[below(std::size(kEdges))];
      case 1: return below(5) - 2;  // -2..2 as two's complement
      default: return rng_();
    }
  }

  std::uint64_t double_bits() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.5,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::max()};
    switch (below(4)) {
      case 0: return std::bit_cast<std::uint64_t>(kEdges[below(std::size(kEdges))]);
      case 1: return 0x7FF0000000000000ull | (below(2) << 63) | (1 + below(3));  // NaNs of both signs
      default: return rng_();
    }
  }

  // Short strings over a small alphabet that includes the zero byte and
  // multi-byte characters, so that prefixes and escapes meet often.
  std::string text() {
    static constexpr std::string_view kPieces[] = {std::string_view("\0", 1), "a", "b", "\x7F", "\xC3\xA9",
                                                   "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string out;
    for (auto n = below(6); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  ByteVec raw() {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    ByteVec out;
    for (auto n = below(6); n > 0; --n) out.push_back(kBytes[below(std::size(kBytes))]);
    return out;
  }

  std::mt19937_64 rng_;
};

std::strong_ordering byte_order(const ByteVec& a, const ByteVec& b) { return compare_bytes(a, b); }

constexpr int kValues = 4000;

TEST(ValueEncodingProperty, ByteOrderIsValueOrderAndDecodingInverts) {
  RandomValues gen(0x5EED);
  std::vector<Value> values;
  for (int i = 0; i < kValues; ++i) values.push_back(gen.next());

  for (const Value& v : values) {
    const ByteVec enc = encode_value(v);
    const auto decoded = decode_value(enc);
    ASSERT_TRUE(decoded) << v.debug() << ": " << decoded.error().message();
    ASSERT_EQ(decoded->value, v) << v.debug();
    ASSERT_EQ(decoded->consumed, enc.size()) << v.debug();
  }

  // Both orders are total, so agreement on every adjacent pair of the sorted
  // sequence means the encoding is monotone; random pairs check it directly.
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    ASSERT_EQ(byte_order(encode_value(values[i]), encode_value(values[i + 1])), values[i] <=> values[i + 1])
        << values[i].debug() << " vs " << values[i + 1].debug();
  }
  for (int i = 0; i < kValues; ++i) {
    const Value& a = values[gen.below(values.size())];
    const Value& b = values[gen.below(values.size())];
    ASSERT_EQ(byte_order(encode_value(a), encode_value(b)), a <=> b) << a.debug() << " vs " << b.debug();
    ASSERT_EQ(a == b, encode_value(a) == encode_value(b)) << a.debug() << " vs " << b.debug();
  }
}

TEST(ValueEncodingProperty, DatomKeysReadBackInEveryOrder) {
  RandomValues gen(0xD47);
  for (int i = 0; i < kValues; ++i) {
    const Datom d(EntityId(gen.below(1000)), EntityId(gen.below(100)), gen.next(),
                  EntityId::tx(gen.below(EntityId::kLowMask + 1)), gen.below(2) == 1);
    for (IndexOrder order : kIndexOrders) {
      const ByteVec key = d.key(order);
      const auto back = Datom::from_key(order, key);
      ASSERT_TRUE(back) << d.debug() << ": " << back.error().message();
      ASSERT_EQ(*back, d) << index_order_name(order) << " " << d.debug();
      // Every shorter key is truncated, never misread.
      for (std::size_t len = 0; len < key.size(); ++len) {
        const auto cut = Datom::from_key(order, ByteSpan(key).first(len));
        ASSERT_FALSE(cut) << d.debug() << " cut at " << len;
        ASSERT_EQ(cut.error().kind(), DecodeError::Kind::Truncated) << d.debug() << " cut at " << len;
      }
    }
  }
}

TEST(ValueEncodingProperty, EveryTruncationIsAnError) {
  RandomValues gen(0x7C);
  for (int i = 0; i < kValues; ++i) {
    const Value v = gen.next();
    const ByteVec enc = encode_value(v);
    for (std::size_t len = 0; len < enc.size(); ++len) {
      const auto cut = decode_value(ByteSpan(enc).first(len));
      ASSERT_FALSE(cut) << v.debug() << " cut at " << len;
      ASSERT_EQ(cut.error().kind(), DecodeError::Kind::Truncated) << v.debug() << " cut at " << len;
    }
  }
}

TEST(ValueEncodingProperty, GarbageDecodesToCanonicalPrefixOrFails) {
  // Random bytes (tags drawn mostly from the valid ones) either fail or
  // decode to a value whose encoding is exactly the bytes consumed; Bool is
  // the one variant that reads non-canonical bytes (any non-zero is true).
  std::mt19937_64 rng(0x6A7B);
  static constexpr std::uint8_t kTags[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0x00};
  static constexpr std::uint8_t kBytes[] = {0x00, 0x00, 0xFF, 0x01, 0x08, 0x09, 0x41, 0xC3, 0xA9, 0x80};
  int decoded_ok = 0;
  for (int i = 0; i < 20000; ++i) {
    ByteVec input{kTags[rng() % std::size(kTags)]};
    for (auto n = rng() % 24; n > 0; --n) input.push_back(kBytes[rng() % std::size(kBytes)]);
    const auto decoded = decode_value(input);
    if (!decoded) continue;
    ++decoded_ok;
    ASSERT_LE(decoded->consumed, input.size());
    if (decoded->value.kind() == Value::Kind::Bool) continue;
    ASSERT_EQ(encode_value(decoded->value), ByteVec(input.begin(), input.begin() + decoded->consumed))
        << decoded->value.debug();
  }
  EXPECT_GT(decoded_ok, 1000);  // the generator does reach the success paths
}

}  // namespace
}  // namespace zetrel::core
