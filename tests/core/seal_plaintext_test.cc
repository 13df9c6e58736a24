/*
 * A value is turned into the plaintext that gets sealed and is read back under the type its header
 * declares. Most values use the ordinary value encoding, but a keyword is written as text, because
 * its numeric id has meaning only with the interner that issued it. The interner is therefore an
 * input to both directions, and opening may add a keyword to it. The error tests pin which check
 * answers first when a plaintext is wrong in more than one way.
 */
#include "core/seal_plaintext.h"

#include <gtest/gtest.h>

namespace zetrel::core {
namespace {

using namespace std::literals;

// Takes a string_view so that text with zero bytes keeps its full length. Literals that contain
// them need the sv suffix, since a plain literal would end at the first zero.
ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Each test starts with an interner that knows just :person/email.
class SealPlaintextTest : public ::testing::Test {
 protected:
  SealPlaintextTest() { person_email_ = interner_.intern(Keyword("person", "email")); }
  KeywordInterner interner_;
  std::uint64_t person_email_;
};

TEST_F(SealPlaintextTest, KeywordTravelsAsItsText) {
  const std::uint64_t id = interner_.intern(Keyword("person", "name"));
  const auto plain = encode_seal_plaintext(Value::keyword(id), interner_);
  ASSERT_TRUE(plain);
  // The keyword is written under 0x70, the tag of strings, as namespace, slash and name, and two
  // zero bytes end it. The id does not appear.
  EXPECT_EQ(*plain, bytes("\x70person/name\x00\x00"sv));

  // Without a namespace the slash is left out as well.
  const auto bare = encode_seal_plaintext(Value::keyword(interner_.intern(Keyword(std::nullopt, "x"))), interner_);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, bytes("\x70x\x00\x00"sv));
}

TEST_F(SealPlaintextTest, UnknownKeywordIsInternedLocally) {
  // The plaintext comes from a database that knows :person/name; this one
  // does not, so the keyword gets a local id.
  KeywordInterner other;
  const auto plain = encode_seal_plaintext(Value::keyword(other.intern(Keyword("person", "name"))), other);
  ASSERT_TRUE(plain);
  const auto opened = decode_seal_plaintext(*plain, ValueType::Keyword, interner_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->as_keyword(), KeywordInterner::kLocalBase);
  EXPECT_EQ(interner_.resolve(opened->as_keyword()), Keyword("person", "name"));
  // next() is still 1, the place after :person/email, so the local keyword used up no shared id.
  EXPECT_EQ(interner_.next(), 1u);

  // A keyword the database knows comes back with its shared id.
  const auto known = decode_seal_plaintext(bytes("\x70person/email\x00\x00"sv), ValueType::Keyword, interner_);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, Value::keyword(person_email_));
}

TEST_F(SealPlaintextTest, OtherValuesUseTheValueEncodingAndIgnorePadding) {
  // Keywords are absent here because their plaintext differs from encode_value.
  const Value values[] = {Value::str("secret"), Value::long_(-9), Value::bytes(bytes("\x00\x01"sv)),
                          Value::uuid({1, 2}), Value::ref(EntityId(5)), Value::boolean(false)};
  for (const Value& v : values) {
    SCOPED_TRACE(v.debug());
    auto plain = encode_seal_plaintext(v, interner_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, encode_value(v));
    plain->resize(plain->size() + 16, 0x00);  // padding to a bucket
    const auto opened = decode_seal_plaintext(*plain, v.value_type(), interner_);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v);
  }
}

TEST_F(SealPlaintextTest, Errors) {
  const Value sealed = Value::sealed(Sealed{EntityId(1), 0, ValueType::Str, SharedBytes("x"sv)});
  EXPECT_EQ(encode_seal_plaintext(sealed, interner_).error().message(), "sealed values cannot nest");
  // Nothing was interned under 77, so there is no text to write and encoding fails.
  EXPECT_EQ(encode_seal_plaintext(Value::keyword(77), interner_).error().message(),
            "unresolvable keyword id 77");

  struct Case {
    const char* name;
    ByteVec plaintext;
    ValueType declared;
    const char* message;
  };
  const ByteVec sealed_plain = encode_value(sealed);
  // A nested sealed value is refused before the types are compared, so both declared types give
  // the same message. The raw keyword id is refused even where Keyword is declared, which is why
  // that message names the same type twice: a keyword has to arrive as text. The truncated case is
  // a long tag followed by one of its eight bytes.
  const Case cases[] = {
      {"truncated", bytes("\x20\x80"sv), ValueType::Long, "malformed seal plaintext: truncated sortable value"},
      {"empty", {}, ValueType::Str, "malformed seal plaintext: truncated sortable value"},
      {"unknown tag", bytes("\xb0"sv), ValueType::Str, "malformed seal plaintext: unknown value tag 0xb0"},
      {"bad utf-8", bytes("\x70\xff\x00\x00"sv), ValueType::Keyword, "malformed seal plaintext: invalid UTF-8 string"},
      {"nested, declared str", sealed_plain, ValueType::Str, "sealed values cannot nest"},
      {"nested, declared keyword", sealed_plain, ValueType::Keyword, "sealed values cannot nest"},
      {"type mismatch", encode_value(Value::long_(1)), ValueType::Str,
       "seal plaintext holds a Long where the header declares Str"},
      {"raw keyword id", encode_value(Value::keyword(person_email_)), ValueType::Keyword,
       "seal plaintext holds a Keyword where the header declares Keyword"},
      {"bytes for keyword", encode_value(Value::bytes(bytes("a"))), ValueType::Keyword,
       "seal plaintext holds a Bytes where the header declares Keyword"},
      {"str for bytes", encode_value(Value::str("a")), ValueType::Bytes,
       "seal plaintext holds a Str where the header declares Bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = decode_seal_plaintext(c.plaintext, c.declared, interner_);
    ASSERT_FALSE(opened) << opened->debug();
    EXPECT_EQ(opened.error().message(), c.message);
  }
  // No plaintext in the table has a bad escape, so the prefix that malformed() puts before a
  // decode error is checked directly for this kind.
  EXPECT_EQ(SealPlaintextError::malformed(DecodeError(DecodeError::Kind::InvalidEscape)).message(),
            "malformed seal plaintext: invalid escaped bytes");
}

}  // namespace
}  // namespace zetrel::core
