/*
 * Pins down how a Value orders, compares, copies, prints and gives back its payload, then checks
 * the entity ids and datoms built around it. Small helpers make doubles from raw bits, sealed
 * values and byte strings. The ordering test is driven by a table whose rows are already sorted,
 * so it only has to walk neighbours; the other tests state their expectations one by one. The
 * tests share no state and can run in any order.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/datom.h"
#include "core/entity_id.h"
#include "core/keyword_interner.h"

namespace zetrel::core {
namespace {

using namespace std::literals;

// Goes through the bit pattern because a plain literal can't choose a NaN's sign or payload;
// 0xFFF8000000000000 is a quiet NaN with the sign bit set.
Value dbl_bits(std::uint64_t bits) { return Value::double_(std::bit_cast<double>(bits)); }

Value sealed(std::uint64_t cls, std::uint32_t epoch, ValueType vtype, std::string_view body) {
  return Value::sealed(Sealed{EntityId(cls), epoch, vtype, SharedBytes(body)});
}

Value bytes_of(std::initializer_list<std::uint8_t> b) {
  // The span views the list's temporary array, which lives until the end of the caller's full
  // expression.
  return Value::bytes(ByteSpan(b.begin(), b.size()));
}

// Each row lists values in strictly ascending order.
struct OrderCase {
  const char* name;
  std::vector<Value> ascending;
};

// Rows set payloads against the rule under test, so a comparison that looks at the wrong part
// fails. In the rank row the numbers go down while the type goes up: long 1, double 0.0, instant
// -5. In the uuid row {0, max} comes before {1, 0}, so the first half decides. In the sealed row
// class 1 with epoch 9 comes before class 2 with epoch 0, and Bool with body "z" comes before Str
// with an empty body, because the body is compared last.
TEST(ValueOrder, AscendingSequences) {
  const double inf = std::numeric_limits<double>::infinity();
  // In the double row a NaN with the sign bit set sorts below minus infinity, -0.0 just below 0.0,
  // and positive NaNs above infinity, ordered by payload. In the str row the bytes C3 A9 follow
  // "b" (62); read as a signed char, C3 would be -61 and sort first.
  const std::vector<OrderCase> cases = {
      {"rank decides before payload",
       {Value::boolean(true), Value::long_(std::numeric_limits<std::int64_t>::min()), Value::long_(1),
        Value::double_(0.0), Value::instant(-5), Value::uuid({0, 0}), Value::keyword(0), Value::str(""),
        Value::bytes(ByteSpan()), Value::ref(EntityId(0)), sealed(0, 0, ValueType::Bool, "")}},
      {"bool", {Value::boolean(false), Value::boolean(true)}},
      {"long is signed",
       {Value::long_(std::numeric_limits<std::int64_t>::min()), Value::long_(-1), Value::long_(0),
        Value::long_(std::numeric_limits<std::int64_t>::max())}},
      {"instant is signed", {Value::instant(-1), Value::instant(0), Value::instant(1)}},
      {"double total order by bits",
       {dbl_bits(0xFFF8000000000000ull),  // -NaN
        Value::double_(-inf), Value::double_(-1.5), Value::double_(-0.0), Value::double_(0.0),
        Value::double_(std::numeric_limits<double>::denorm_min()), Value::double_(2.0),
        Value::double_(inf), dbl_bits(0x7FF0000000000001ull), dbl_bits(0x7FF8000000000000ull)}},
      {"uuid unsigned 128-bit",
       {Value::uuid({0, ~0ull}), Value::uuid({1, 0}), Value::uuid({0x8000000000000000ull, 0}),
        Value::uuid({~0ull, ~0ull})}},
      {"keyword and ref by unsigned id",
       {Value::keyword(1), Value::keyword(2), Value::keyword(KeywordInterner::kLocalBase)}},
      {"ref unsigned", {Value::ref(EntityId(1)), Value::ref(EntityId(~0ull))}},
      {"str: prefix first, unsigned bytes",
       {Value::str(""), Value::str("ab"), Value::str("abc"), Value::str("b"), Value::str("\xC3\xA9")}},
      {"bytes: zero bytes and prefixes",
       {Value::bytes(ByteSpan()), bytes_of({0x00}), bytes_of({0x00, 0x00}), bytes_of({0x01}),
        bytes_of({0x7F}), bytes_of({0x80}), bytes_of({0xFF})}},
      {"sealed: class, epoch, vtype, body",
       {sealed(1, 9, ValueType::Ref, "z"), sealed(2, 0, ValueType::Ref, "z"), sealed(2, 1, ValueType::Bool, "z"),
        sealed(2, 1, ValueType::Str, ""), sealed(2, 1, ValueType::Str, "a"), sealed(2, 1, ValueType::Str, "ab")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row of n values gives n - 1 pairs. Writing i + 1 < size() rather than i < size() - 1 keeps
    // an empty row from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < c.ascending.size(); ++i) {
      const Value& lo = c.ascending[i];
      const Value& hi = c.ascending[i + 1];
      EXPECT_TRUE(lo < hi) << lo.debug() << " < " << hi.debug();
      EXPECT_TRUE(hi > lo) << hi.debug() << " > " << lo.debug();
      // Equality has to agree with the order: values that sort apart must not compare equal.
      EXPECT_NE(lo, hi) << lo.debug();
    }
  }
}

// The built-in double comparison would answer the other way on NaN and zero: NaN == NaN is false,
// NaN <=> NaN is unordered, and -0.0 == 0.0 is true.
TEST(ValueEquality, DoublesCompareByBits) {
  const Value nan = Value::double_(std::nan(""));
  EXPECT_EQ(nan, Value::double_(std::nan("")));
  EXPECT_EQ(nan <=> Value::double_(std::nan("")), std::strong_ordering::equal);
  EXPECT_NE(Value::double_(-0.0), Value::double_(0.0));
  // NaNs that differ only in the last payload bit are distinct values.
  EXPECT_NE(dbl_bits(0x7FF8000000000000ull), dbl_bits(0x7FF8000000000001ull));
}

TEST(ValueEquality, PayloadsCompareByContentNotBuffer) {
  // Separately built buffers with the same content are equal; a different
  // variant with the same bytes or number is not.
  EXPECT_EQ(Value::str("abc"), Value::str(std::string("abc")));
  EXPECT_EQ(Value::uuid({1, 2}), Value::uuid({1, 2}));
  EXPECT_NE(Value::uuid({1, 2}), Value::uuid({1, 3}));
  EXPECT_EQ(sealed(1, 2, ValueType::Str, "x"), sealed(1, 2, ValueType::Str, "x"));
  EXPECT_NE(sealed(1, 2, ValueType::Str, "x"), sealed(1, 2, ValueType::Long, "x"));
  // The length 3 leaves out the literal's terminating zero, so both sides hold the same three
  // bytes and differ in type alone.
  EXPECT_NE(Value::str("abc"), Value::bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  EXPECT_NE(Value::long_(5), Value::ref(EntityId(5)));
  EXPECT_NE(Value::long_(5), Value::instant(5));
  // The sv suffix keeps the zero byte and gives a string of length 1; read as a C string, the same
  // literal would be empty.
  EXPECT_NE(Value::str(""), Value::str("\0"sv));
}

TEST(Value, AccessorsRoundTripPayloads) {
  EXPECT_EQ(Value::long_(-7).as_long(), -7);
  EXPECT_EQ(Value::instant(std::numeric_limits<std::int64_t>::min()).as_instant(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value::uuid({3, 4}).as_uuid(), (Uuid{3, 4}));
  EXPECT_EQ(Value::ref(EntityId(9)).as_ref(), EntityId(9));
  EXPECT_EQ(Value::str("h\0i"sv).as_str(), "h\0i"sv);
  EXPECT_EQ(Value::str("").as_str(), "");
  EXPECT_TRUE(Value::bytes(ByteSpan()).as_bytes().empty());
  // The vtype isn't read here; the next test checks it through value_type().
  const Value s = sealed(7, 3, ValueType::Instant, "body");
  EXPECT_EQ(s.as_sealed().class_, EntityId(7));
  EXPECT_EQ(s.as_sealed().epoch, 3u);
  EXPECT_EQ(s.as_sealed().body.view(), "body");
}

TEST(Value, ValueTypeOfEachVariant) {
  EXPECT_EQ(Value::boolean(true).value_type(), ValueType::Bool);
  EXPECT_EQ(Value::long_(1).value_type(), ValueType::Long);
  EXPECT_EQ(Value::double_(1).value_type(), ValueType::Double);
  EXPECT_EQ(Value::instant(1).value_type(), ValueType::Instant);
  EXPECT_EQ(Value::uuid({}).value_type(), ValueType::Uuid);
  EXPECT_EQ(Value::keyword(1).value_type(), ValueType::Keyword);
  EXPECT_EQ(Value::str("a").value_type(), ValueType::Str);
  EXPECT_EQ(Value::bytes(ByteSpan()).value_type(), ValueType::Bytes);
  EXPECT_EQ(Value::ref(EntityId(1)).value_type(), ValueType::Ref);
  // A sealed value reports the vtype it was built with, so value_type() alone can't tell it from a
  // plain Uuid.
  EXPECT_EQ(sealed(1, 0, ValueType::Uuid, "").value_type(), ValueType::Uuid);
}

TEST(Value, CopiesShareBuffersAndOutliveTheOriginal) {
  SharedBytes text("shared text");
  Value a = Value::str(text);
  EXPECT_TRUE(a.shared_bytes().same_buffer(text));

  Value b = a;                 // copy
  Value c = std::move(b);      // move leaves b an empty Bool
  // Reading b after the move is fine here because the moved-from state is a defined value, false.
  EXPECT_EQ(b, Value::boolean(false));
  Value d;
  d = c;                       // copy-assign over an inline value
  const Value& alias = d;
  d = alias;                   // self-assignment keeps the buffer alive
  a = Value::long_(1);         // drops one reference
  text = SharedBytes();        // and another
  // By now c and d are the only variables still holding the text: b was emptied by the move, a was
  // overwritten and text was reset.
  EXPECT_EQ(d.as_str(), "shared text");
  EXPECT_TRUE(d.shared_bytes().same_buffer(c.shared_bytes()));

  Value s = sealed(1, 2, ValueType::Str, "cipher");
  Value t = s;
  s = Value::uuid({5, 6});     // assignment across boxed kinds
  EXPECT_EQ(t.as_sealed().body.view(), "cipher");
  EXPECT_EQ(s.as_uuid(), (Uuid{5, 6}));
}

TEST(Value, DebugForms) {
  EXPECT_EQ(Value::double_(1.5).debug(), "Double(TotalF64(1.5))");
  EXPECT_EQ(Value::double_(2).debug(), "Double(TotalF64(2.0))");
  EXPECT_EQ(Value::long_(-3).debug(), "Long(-3)");
  EXPECT_EQ(Value::str("a\"b").debug(), "Str(\"a\\\"b\")");
  // This is Sealed's own debug(), not Value's; the body prints as decimal byte values.
  EXPECT_EQ((Sealed{EntityId(4), 1, ValueType::Str, SharedBytes("\x01\x02"sv)}).debug(),
            "Sealed { class: EntityId(4), epoch: 1, vtype: Str, body: [1, 2] }");
}

TEST(SharedBytes, CompareBytesIsUnsignedWithPrefixFirst) {
  const std::uint8_t x[] = {0x01, 0x80};
  const std::uint8_t y[] = {0x01, 0x7F, 0x00};
  // The first difference, 0x80 against 0x7F at index 1, decides before length does, so the shorter
  // x is greater. Signed bytes would compare -128 with 127 and reverse the answer.
  EXPECT_EQ(compare_bytes(ByteSpan(x), ByteSpan(y)), std::strong_ordering::greater);
  EXPECT_EQ(compare_bytes(ByteSpan(x, 1), ByteSpan(x)), std::strong_ordering::less);
  EXPECT_EQ(compare_bytes(ByteSpan(), ByteSpan()), std::strong_ordering::equal);
  EXPECT_TRUE(SharedBytes(""sv).empty());
}

TEST(EntityIdTest, PartitionsDisplayAndTransactionIds) {
  const EntityId tx = EntityId::tx(1234);
  // Transaction ids start at 2^42 (0x40000000000), where partition 1 begins, and t() is the
  // distance from there. The value 4398046511103 below is 2^42 - 1, the last id of partition 0.
  EXPECT_EQ(tx.value(), 0x40000000000ull + 1234);
  EXPECT_EQ(tx.partition(), 1u);
  EXPECT_EQ(tx.t(), 1234u);
  EXPECT_EQ(EntityId(4398046511103ull).partition(), 0u);
  EXPECT_EQ(EntityId(42).to_string(), "42");
  EXPECT_EQ(EntityId(42).debug(), "EntityId(42)");
  EXPECT_LT(EntityId(1), EntityId(~0ull));
}

TEST(DatomTest, KeepsTxAndAddedApart) {
  const Datom asserted(EntityId(1), EntityId(2), Value::long_(3), EntityId::tx(7), true);
  const Datom retracted(EntityId(1), EntityId(2), Value::long_(3), EntityId::tx(7), false);
  EXPECT_EQ(asserted.tx(), EntityId::tx(7));
  EXPECT_TRUE(asserted.added());
  EXPECT_EQ(retracted.tx(), EntityId::tx(7));
  EXPECT_FALSE(retracted.added());
  // Doubling the tx value frees the low bit, which is 1 for an asserted datom: with t = 7 the tx
  // value is 4398046511111 and the suffix is 8796093022223.
  EXPECT_EQ(asserted.suffix(), EntityId::tx(7).value() * 2 + 1);
  EXPECT_NE(asserted, retracted);
  EXPECT_EQ(index_order_name(IndexOrder::Avet), "avet");
}

}  // namespace
}  // namespace zetrel::core
