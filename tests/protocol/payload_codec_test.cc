/*
 * Checks the binary wire format of EDN values, datom batches, schemas, keyword naming tables and
 * metadata, both as exact bytes and as round trips. Small builders compose inputs by hand, so the
 * decoders are tested against bytes that did not come from the encoders. The error table, the
 * count test and the prefix test funnel their inputs through one dispatcher that keeps just the
 * error, while round-trip tests compare whole decoded values. Keyword ids belong to an interner,
 * so datom tests must encode with the interner that issued the ids and decode into one whose ids
 * they know. Random tests use fixed seeds, which makes a failure repeatable.
 */
#include "protocol/payload_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace zetrel::protocol {
namespace {

using core::Datom;
using core::EntityId;
using core::Keyword;
using core::Value;
using edn::Edn;
using edn::EdnMap;
using edn::EdnVec;

// Takes the left operand by value and appends to that copy, so a chain such as kVersionMarker + a
// + b grows one buffer and leaves the shared constants untouched.
ByteVec operator+(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A new interned text: id 0, length, bytes.
ByteVec new_text(std::string_view s) {
  // The length is written as one raw byte, which is a complete varint only below 128, so longer
  // texts would need varint() here. A text written this way takes the next table id, starting at
  // 1, and later uses refer to it by that id. For "a/b" the result is 00 03 'a' '/' 'b'.
  ByteVec out{0, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Encodes seven bits per byte, lowest group first, with the high bit meaning that more bytes
// follow. For 300 the loop emits 0xAC, shifts to 2 and ends with 0x02. Zero skips the loop and
// still yields one byte.
ByteVec varint(std::uint64_t v) {
  ByteVec out;
  while (v >= 0x80) {
    // The cast drops the bits above the low eight, so the OR with 0x80 is enough to keep seven
    // payload bits and set the continuation flag.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The varint of 2^64-1: nine bytes carry 63 one bits and the tenth carries the last. In a schema
// it stands where the plain layout has its attribute count, and a version number follows it. The
// long tests reuse it because the smallest long has the same encoding.
const ByteVec kVersionMarker = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

Keyword kw(std::string_view text) { return Keyword::parse(text); }
Edn ekw(std::string_view text) { return Edn::keyword(text); }

// One protection-class record of a version 2 schema; fields default to a
// valid class 5 with key id "k".
struct ClassRecord {
  // Holds the whole tagged value, not just the text, so a case can swap the string tag 0x71 for
  // the keyword tag 0x61.
  ByteVec key = ByteVec{0x71} + new_text("k");
  std::uint8_t algorithm = 0;
  std::uint8_t scope = 0;
  // Kept as encoded bytes so a case can supply a varint wider than 32 bits. A zero decodes as no
  // padding.
  ByteVec padding = {0};
  std::uint8_t missing = 0;
  std::uint8_t legacy = 0;
  ByteVec epoch = {0};

  // The order of the parts is the wire order, starting with the class id 5. The decoder has no
  // field names to go by, so moving a part would make a case fail on a different field than the
  // one it names.
  ByteVec bytes() const {
    return ByteVec{5} + key + ByteVec{algorithm, scope} + padding + ByteVec{missing, legacy} + epoch;
  }
};

// A version 2 schema without attributes or idents, holding one class.
ByteVec v2_schema_with(const ClassRecord& c) {
  // After the marker come version 2, zero attributes, zero idents and one class. The closing zero
  // is the count of protection timelines, without which a valid record would end as truncated.
  return kVersionMarker + ByteVec{2, 0, 0, 1} + c.bytes() + ByteVec{0};
}

// Datom batch of one datom (e 1, a 2, tx 3, added) with the given value bytes.
ByteVec one_datom(const ByteVec& value) { return ByteVec{1, 1, 2, 3, 1} + value; }

enum class Payload { Edn, Datoms, Naming, Schema, Metadata };

// Runs the decoder for the given kind and reduces its result to success or an error, so that
// tables can mix payload kinds.
std::expected<void, CodecError> decode(Payload kind, ByteSpan bytes) {
  // Generic because the decoders return different value types. The decoded value is dropped and
  // the error is passed on unchanged.
  auto drop = [](auto result) -> std::expected<void, CodecError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // A fresh interner for each call keeps keywords from one input out of the next. Only the datom
  // decoder uses it.
  core::KeywordInterner interner;
  switch (kind) {
    case Payload::Edn:
      return drop(decode_edn(bytes));
    case Payload::Datoms:
      return drop(decode_datoms(bytes, interner));
    case Payload::Naming:
      return drop(decode_naming(bytes));
    case Payload::Schema:
      return drop(decode_schema(bytes));
    case Payload::Metadata:
      return drop(decode_metadata(bytes));
  }
  return {};
}

// Builds depth vectors of one element each around a nil, giving 2 * depth + 1 bytes. Depth 2 is A1
// 01 A1 01 00.
ByteVec nested_vectors(std::size_t depth) {
  ByteVec out;
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {0xA1, 0x01});
  out.push_back(0x00);
  return out;
}

// One row of the error table. The error object and its message are both listed, so a change to the
// wording shown to users fails the test as well.
struct ErrorCase {
  const char* name;
  Payload kind;
  ByteVec input;
  CodecError error;
  const char* message;
};

TEST(PayloadCodec, EveryErrorWithTheSmallestInputThatShowsIt) {
  const auto truncated = CodecError::truncated();
  const auto out_of_range = CodecError::length_out_of_range();
  auto field = [](const char* label) { return CodecError::invalid_field(label); };
  // Each record departs from the valid defaults in one field, so the reported error can be traced
  // to that field alone.
  ClassRecord keyword_key, bad_algorithm, bad_scope, big_padding, bad_missing, bad_legacy, big_epoch;
  keyword_key.key = ByteVec{0x61} + new_text("k");
  bad_algorithm.algorithm = 1;
  bad_scope.scope = 2;
  // 2^32 is the first value that does not fit in 32 bits. It is a well-formed five-byte varint, so
  // the range check is what must refuse it, not the varint reader.
  big_padding.padding = varint(std::uint64_t{1} << 32);
  bad_missing.missing = 3;
  bad_legacy.legacy = 2;
  big_epoch.epoch = varint(std::uint64_t{1} << 32);
  // Differs from kVersionMarker in the last byte, where 0x81 asks for an eleventh byte. The reader
  // must report the range error at the tenth byte, although the input also ends there.
  const ByteVec ten_byte_overflow = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81};

  // Inputs stop at or just after the offending byte. In "intern beyond table of one" the text "a"
  // takes id 1, so reference 2 has no entry. ED A0 80 is the three-byte form of surrogate U+D800,
  // which UTF-8 forbids. A sealed value has an eight-byte class id, a four-byte epoch and then its
  // value type, where 9 is refused. Metadata frames its two parts with four-byte big-endian
  // lengths, so 00 00 00 02 announces a two-byte schema.
  const ErrorCase cases[] = {
      {"empty edn", Payload::Edn, {}, truncated, "truncated wire payload"},
      {"bool without byte", Payload::Edn, {0x10}, truncated, "truncated wire payload"},
      {"double short", Payload::Edn, {0x30, 0x80, 0, 0, 0, 0, 0, 0}, truncated, "truncated wire payload"},
      {"text longer than input", Payload::Edn, {0x71, 0x00, 0x05, 'a'}, truncated,
       "truncated wire payload"},
      {"varint cut", Payload::Edn, {0x20, 0x80}, truncated, "truncated wire payload"},
      {"unknown edn tag", Payload::Edn, {0x07}, CodecError::unknown_tag(7), "unknown wire tag 0x7"},
      {"datom-only tag in edn", Payload::Edn, {0x90, 0x01}, CodecError::unknown_tag(0x90),
       "unknown wire tag 0x90"},
      {"edn-only tag in datom", Payload::Datoms, one_datom({0xA1, 0x00}), CodecError::unknown_tag(0xA1),
       "unknown wire tag 0xa1"},
      {"nil in datom", Payload::Datoms, one_datom({0x00}), CodecError::unknown_tag(0),
       "unknown wire tag 0x0"},
      {"intern beyond table", Payload::Edn, {0x61, 0x05}, CodecError::invalid_intern(5),
       "invalid intern reference 5"},
      {"intern beyond table of one", Payload::Edn, ByteVec{0xA1, 0x02, 0x71} + new_text("a") + ByteVec{0x71, 0x02},
       CodecError::invalid_intern(2), "invalid intern reference 2"},
      {"bad utf-8", Payload::Edn, {0x71, 0x00, 0x01, 0xFF}, CodecError::invalid_utf8(),
       "invalid UTF-8 string"},
      {"surrogate utf-8", Payload::Edn, {0xA5, 0x00, 0x03, 0xED, 0xA0, 0x80}, CodecError::invalid_utf8(),
       "invalid UTF-8 string"},
      {"ten-byte varint with high bit", Payload::Edn, ByteVec{0x20} + ten_byte_overflow, out_of_range,
       "wire length out of range"},
      {"edn trailing", Payload::Edn, {0x00, 0x00}, CodecError::trailing_bytes(),
       "trailing bytes after wire payload"},
      {"datoms trailing", Payload::Datoms, {0x00, 0x00}, CodecError::trailing_bytes(),
       "trailing bytes after wire payload"},
      {"tx too large for a datom", Payload::Datoms,
       ByteVec{1, 1, 2} + varint(std::uint64_t{1} << 63) + ByteVec{1, 0x20, 0x00}, out_of_range,
       "wire length out of range"},
      {"attribute id too large for a datom", Payload::Datoms,
       ByteVec{1, 1} + varint(std::uint64_t{1} << 56) + ByteVec{3, 1, 0x20, 0x00}, out_of_range,
       "wire length out of range"},
      {"datom without added", Payload::Datoms, {0x01, 0x01, 0x02, 0x03}, truncated,
       "truncated wire payload"},
      {"sealed vtype 9", Payload::Datoms,
       one_datom({0xA6, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 9}), field("value type"),
       "invalid wire field: value type"},
      {"sealed body past end", Payload::Datoms,
       one_datom({0xA6, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 6, 0x03, 'a', 'b'}), truncated,
       "truncated wire payload"},
      {"bytes past end", Payload::Datoms, one_datom({0x81, 0x02, 'a'}), truncated,
       "truncated wire payload"},
      {"uuid short", Payload::Datoms, one_datom({0x50, 1, 2, 3}), truncated, "truncated wire payload"},
      {"attribute value type", Payload::Schema, {0x01, 0x0A, 0x09}, field("value type"),
       "invalid wire field: value type"},
      {"attribute cardinality", Payload::Schema, {0x01, 0x0A, 0x00, 0x02}, field("cardinality"),
       "invalid wire field: cardinality"},
      {"attribute unique", Payload::Schema, {0x01, 0x0A, 0x00, 0x00, 0x03}, field("unique"),
       "invalid wire field: unique"},
      {"attribute without flags", Payload::Schema, {0x01, 0x0A, 0x00, 0x00, 0x00}, truncated,
       "truncated wire payload"},
      {"ident not a keyword", Payload::Schema, ByteVec{0x00, 0x01, 0x71} + new_text("x") + ByteVec{0x05},
       field("ident keyword"), "invalid wire field: ident keyword"},
      {"class key not text", Payload::Schema, v2_schema_with(keyword_key), field("protection class key"),
       "invalid wire field: protection class key"},
      {"class algorithm", Payload::Schema, v2_schema_with(bad_algorithm), field("protection algorithm"),
       "invalid wire field: protection algorithm"},
      {"class scope", Payload::Schema, v2_schema_with(bad_scope), field("protection scope"),
       "invalid wire field: protection scope"},
      {"class padding", Payload::Schema, v2_schema_with(big_padding), out_of_range,
       "wire length out of range"},
      {"class missing-key policy", Payload::Schema, v2_schema_with(bad_missing),
       field("on-missing-key policy"), "invalid wire field: on-missing-key policy"},
      {"class legacy policy", Payload::Schema, v2_schema_with(bad_legacy), field("legacy-plaintext policy"),
       "invalid wire field: legacy-plaintext policy"},
      {"class epoch", Payload::Schema, v2_schema_with(big_epoch), out_of_range, "wire length out of range"},
      {"schema version 3", Payload::Schema, kVersionMarker + ByteVec{0x03}, CodecError::schema_too_new(3),
       "schema format 3 is newer than this build understands; upgrade Zetrel to read this database"},
      {"naming entry not a keyword", Payload::Naming, ByteVec{0x01, 0x71} + new_text("x"),
       field("interner keyword"), "invalid wire field: interner keyword"},
      {"naming trailing", Payload::Naming, {0x00, 0x00}, CodecError::trailing_bytes(),
       "trailing bytes after wire payload"},
      {"metadata without first length", Payload::Metadata, {0, 0, 0}, truncated, "truncated wire payload"},
      {"metadata schema past end", Payload::Metadata, {0, 0, 0, 3, 0, 0}, truncated,
       "truncated wire payload"},
      {"metadata without second length", Payload::Metadata, {0, 0, 0, 2, 0, 0, 0, 0, 0}, truncated,
       "truncated wire payload"},
      {"metadata naming past end", Payload::Metadata, {0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0}, truncated,
       "truncated wire payload"},
      {"metadata trailing", Payload::Metadata, {0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0},
       CodecError::trailing_bytes(), "trailing bytes after wire payload"},
      {"metadata bad schema", Payload::Metadata, {0, 0, 0, 3, 0x01, 0x0A, 0x09, 0, 0, 0, 1, 0},
       field("value type"), "invalid wire field: value type"},
      {"metadata bad naming", Payload::Metadata, {0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0x01, 0x00},
       field("interner keyword"), "invalid wire field: interner keyword"},
      {"nesting too deep", Payload::Edn, nested_vectors(1025), out_of_range, "wire length out of range"},
  };
  for (const auto& c : cases) {
    // Adds the row name to failure output, since the assertions below have the same source
    // position for all rows.
    SCOPED_TRACE(c.name);
    auto result = decode(c.kind, c.input);
    // Must come before the calls to error(), which are undefined on an expected that holds a
    // value. A failure here leaves the test, so later rows are not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Datoms carry keywords as text, so the encoder has to resolve each id and has nothing to write
// for one the interner lacks. Here id 0 resolves to :a and id 9 does not. The valid first datom
// does not rescue the batch: the whole call returns an error.
TEST(PayloadCodec, EncodeDatomsRefusesAnUnknownKeywordId) {
  core::KeywordInterner interner;
  interner.intern(kw("a"));
  const Datom datoms[] = {Datom(EntityId(1), EntityId(2), Value::keyword(0), EntityId::tx(1), true),
                          Datom(EntityId(1), EntityId(2), Value::keyword(9), EntityId::tx(1), true)};
  auto result = encode_datoms(datoms, interner);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CodecError::keyword_not_interned(9));
  EXPECT_EQ(result.error().message(), "keyword id 9 is not interned");
}

// Pins exact bytes in both directions. A round trip alone would accept an encoder and a decoder
// that changed together, which would make stored data unreadable.
TEST(PayloadCodec, EdnBytes) {
  struct Case {
    const char* name;
    Edn value;
    ByteVec bytes;
  };
  // Longs are zigzag varints: -64 becomes 127 and fits in 7F, while 64 becomes 128 and needs 80
  // 01. Doubles are big-endian with the sign bit flipped when positive and all bits inverted when
  // negative, so bytes sort like numbers: 1.0 is 3F F0 and is written BF F0, and -0.0 becomes 7F
  // FF and so on, just below 0.0 at 80 00. Keywords, strings, symbols and tags share one text
  // table, so a text first written as a keyword is later referred to as 01 by a string.
  const Case cases[] = {
      {"repeated keyword is one varint", Edn::vector({ekw("a/b"), ekw("a/b"), Edn::str("x")}),
       {0xA1, 0x03, 0x61, 0x00, 0x03, 'a', '/', 'b', 0x61, 0x01, 0x71, 0x00, 0x01, 'x'}},
      {"keyword and string share a text", Edn::vector({ekw("x"), Edn::str("x"), Edn::symbol("x")}),
       {0xA1, 0x03, 0x61, 0x00, 0x01, 'x', 0x71, 0x01, 0xA5, 0x01}},
      {"nil", Edn::nil(), {0x00}},
      {"booleans", Edn::list({Edn::boolean(false), Edn::boolean(true)}), {0xA0, 0x02, 0x10, 0x00, 0x10, 0x01}},
      {"zigzag", Edn::vector({Edn::long_(0), Edn::long_(-1), Edn::long_(1), Edn::long_(-64), Edn::long_(64)}),
       {0xA1, 0x05, 0x20, 0x00, 0x20, 0x01, 0x20, 0x02, 0x20, 0x7F, 0x20, 0x80, 0x01}},
      {"long min", Edn::long_(std::numeric_limits<std::int64_t>::min()), ByteVec{0x20} + kVersionMarker},
      {"negative zero", Edn::double_(-0.0), {0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"zero", Edn::double_(0.0), {0x30, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"one", Edn::double_(1.0), {0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"tagged nests", Edn::tagged("inst", Edn::tagged("inst", Edn::long_(0))),
       ByteVec{0xA4} + new_text("inst") + ByteVec{0xA4, 0x01, 0x20, 0x00}},
      {"map pairs in stored order", Edn::map({{Edn::long_(1), Edn::nil()}, {ekw("k"), Edn::set({})}}),
       {0xA2, 0x02, 0x20, 0x02, 0x00, 0x61, 0x00, 0x01, 'k', 0xA3, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_edn(c.value), c.bytes);
    // Decodes the hand-written bytes, not the encoder output, so this half still tests the decoder
    // if the line above fails.
    auto back = decode_edn(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }
}

// The leading 0xEE shows that existing content is kept. The second "x" is written in full with id
// 0 again, not as reference 01, so each appended payload can be decoded without the one before it.
TEST(PayloadCodec, EncodeIntoAppendsAPayloadWithItsOwnTextTable) {
  ByteVec out = {0xEE};
  encode_edn_into(Edn::str("x"), out);
  encode_edn_into(Edn::str("x"), out);
  EXPECT_EQ(out, (ByteVec{0xEE, 0x71, 0x00, 0x01, 'x', 0x71, 0x00, 0x01, 'x'}));
}

TEST(PayloadCodec, ReadingEstablishesCanonicalMapsAndSets) {
  // {3 :c, 1 :a, 2 :b, 1 :z} as written; the duplicate key 1 keeps its order.
  const ByteVec map = {0xA2, 0x04, 0x20, 0x06, 0x61, 0x00, 0x01, 'c', 0x20, 0x02, 0x61, 0x00, 0x01, 'a',
                       0x20, 0x04, 0x61, 0x00, 0x01, 'b', 0x20, 0x02, 0x61, 0x00, 0x01, 'z'};
  // The entries are ordered by key with a stable sort. Both entries for key 1 survive, and :a
  // stays ahead of :z because it was written first.
  auto m = decode_edn(map);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Edn::map({{Edn::long_(1), ekw("a")},
                          {Edn::long_(1), ekw("z")},
                          {Edn::long_(2), ekw("b")},
                          {Edn::long_(3), ekw("c")}}));

  // #{"b" "a" "b" 2.5 1}: sorted by rank, then content; the duplicate is gone.
  const ByteVec set = {0xA3, 0x05, 0x71, 0x00, 0x01, 'b', 0x71, 0x00, 0x01, 'a', 0x71, 0x01,
                       0x30, 0xC0, 0x04, 0, 0, 0, 0, 0, 0, 0x20, 0x02};
  // Five written elements become four. The third element, 71 01, refers back to the first text "b"
  // and is dropped as a duplicate, unlike a repeated map key. The double C0 04 is 2.5 with its
  // sign bit flipped.
  auto s = decode_edn(set);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, Edn::set({Edn::long_(1), Edn::double_(2.5), Edn::str("a"), Edn::str("b")}));
}

TEST(PayloadCodec, VarintLimits) {
  // The largest varint (ten bytes) is the zigzag of the smallest long.
  auto min = decode_edn(ByteVec{0x20} + kVersionMarker);
  ASSERT_TRUE(min.has_value());
  // Undoing the zigzag of 2^64-1 gives the smallest long, so all 64 bits of the varint must
  // survive the reader.
  EXPECT_EQ(min->as_long(), std::numeric_limits<std::int64_t>::min());
  // A redundant continuation byte is still a valid varint.
  auto one = decode_edn(ByteVec{0x20, 0x82, 0x00});
  ASSERT_TRUE(one.has_value());
  // The bytes 82 00 hold 2 in the first group and 0 in the second, and zigzag 2 is the long 1.
  // Readers therefore cannot assume that equal values have equal bytes.
  EXPECT_EQ(one->as_long(), 1);
}

// Tests the accepted side of the depth limit for vectors. The refused side, 1025 vectors, is in
// the error table.
TEST(PayloadCodec, NestingUpToTheLimitDecodes) {
  auto deep = decode_edn(nested_vectors(1024));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  // Walks down by pointer into the decoded value, so deep has to stay alive and unchanged until
  // the checks below are done.
  const Edn* v = &*deep;
  std::size_t depth = 0;
  while (v->kind() == Edn::Kind::Vector) {
    // Indexing is valid because each vector built by nested_vectors has exactly one element.
    v = &v->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 1024u);
  EXPECT_TRUE(v->is_nil());

  // Tagged values count as nesting too.
  ByteVec tags = ByteVec{0xA4} + new_text("t");
  // The first tag writes its text in full and the 1024 added here refer to it as 01. That makes
  // 1025 levels, one more than the limit.
  for (int i = 0; i < 1024; ++i) tags.insert(tags.end(), {0xA4, 0x01});
  tags.push_back(0x00);
  auto too_deep = decode_edn(tags);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), CodecError::length_out_of_range());
}

// A count is read before its elements and may be any varint. Reserving 2^60 elements on its word
// would fail in the allocator, so the decoder has to run into the end of the input and report
// truncation instead.
TEST(PayloadCodec, LyingCountsDoNotAllocateAhead) {
  const ByteVec huge = varint(std::uint64_t{1} << 60);
  // Some rows supply one complete element after the count, so the decoder gets through an
  // iteration before the bytes run out. The last row reaches the innermost count: version 2, no
  // attributes, idents or classes, one timeline for attribute 7, then the huge entry count and a
  // single entry.
  const std::pair<Payload, ByteVec> cases[] = {
      {Payload::Edn, ByteVec{0xA1} + huge + ByteVec{0x00}},
      {Payload::Edn, ByteVec{0xA2} + huge},
      {Payload::Edn, ByteVec{0xA3} + huge},
      {Payload::Datoms, huge + ByteVec{0x01, 0x01, 0x01, 0x01, 0x20, 0x00}},
      {Payload::Naming, huge},
      {Payload::Schema, huge},
      {Payload::Schema, kVersionMarker + ByteVec{2, 0, 0, 0, 1, 7} + huge + ByteVec{1, 0}},
  };
  for (const auto& [kind, input] : cases) {
    auto result = decode(kind, input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodecError::truncated());
  }
}

// ---- datoms ------------------------------------------------------------------

TEST(PayloadCodec, DatomKeywordsAreInternedIntoTheReceivingInterner) {
  core::KeywordInterner interner;
  // Gives :a id 0 before decoding, so the new keyword :b gets id 1 although it comes first in the
  // batch. The batch's text table numbers them the other way round, with "b" as 1 and "a" as 2,
  // and the two numberings must not be mixed.
  interner.intern(kw("a"));
  // :b, :a, then :b again through the text table.
  const ByteVec batch = ByteVec{3} + ByteVec{1, 1, 3, 1, 0x61} + new_text("b") + ByteVec{1, 1, 3, 0, 0x61} +
                        new_text("a") + ByteVec{2, 1, 3, 1, 0x61, 0x01};
  auto datoms = decode_datoms(batch, interner);
  ASSERT_TRUE(datoms.has_value()) << datoms.error().message();
  ASSERT_EQ(datoms->size(), 3u);
  EXPECT_EQ((*datoms)[0].v(), Value::keyword(1));
  EXPECT_EQ((*datoms)[1].v(), Value::keyword(0));
  EXPECT_FALSE((*datoms)[1].added());
  EXPECT_EQ((*datoms)[2].v(), Value::keyword(1));
  EXPECT_EQ((*datoms)[2].e(), EntityId(2));
  EXPECT_EQ(interner.resolve(1), kw("b"));
  // Three keyword values added one new entry: :a was already known and the second :b came from the
  // text table.
  EXPECT_EQ(interner.next(), 2u);
}

// The first datom interns :x/y, then the second fails on tag 7. The keyword stays in the interner
// with id 0, so a caller whose decode failed must not assume that its interner is unchanged.
TEST(PayloadCodec, InternerGrowsEvenWhenTheBatchFails) {
  core::KeywordInterner interner;
  const ByteVec batch = ByteVec{2} + ByteVec{1, 1, 3, 1, 0x61} + new_text("x/y") + ByteVec{1, 1, 3, 1, 0x07};
  auto datoms = decode_datoms(batch, interner);
  ASSERT_FALSE(datoms.has_value());
  EXPECT_EQ(datoms.error(), CodecError::unknown_tag(7));
  EXPECT_EQ(interner.get(kw("x/y")), 0u);
}

TEST(PayloadCodec, EqualStringsOfABatchShareOneBuffer) {
  const ByteVec batch = ByteVec{2} + ByteVec{1, 1, 3, 1, 0x71} + new_text("Ivan") + ByteVec{2, 1, 3, 1, 0x71, 0x01};
  core::KeywordInterner interner;
  auto datoms = decode_datoms(batch, interner);
  ASSERT_TRUE(datoms.has_value());
  EXPECT_EQ((*datoms)[0].v().as_str(), "Ivan");
  // Comparing the text would pass for two separate copies as well. Checking the buffer shows that
  // the text table hands out the same storage for a repeated reference.
  EXPECT_TRUE((*datoms)[0].v().shared_bytes().same_buffer((*datoms)[1].v().shared_bytes()));
}

// Draws one of ten value kinds. Keywords are interned into the given interner, so the result can
// be encoded only with that interner or one that has the same ids.
Value random_value(std::mt19937_64& rng, core::KeywordInterner& interner) {
  static const char* const kTexts[] = {"", "a", "Ivan", "é\u00e9\u4e2d", "person/name", "x/", "/x", "a/b/c"};
  auto text = [&] { return std::string_view(kTexts[rng() % std::size(kTexts)]); };
  auto bytes = [&] {
    ByteVec b(rng() % 5);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  switch (rng() % 10) {
    case 0:
      return Value::boolean(rng() & 1);
    case 1:
      // The random right shift spreads magnitudes, so short and long varints both occur. It keeps
      // the sign: a shift of 63 leaves 0 or -1.
      return Value::long_(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 2:
      // Arbitrary bits include NaNs and infinities. A round-trip comparison of such a value
      // depends on Value equality that accepts a NaN with the same bits.
      return Value::double_(std::bit_cast<double>(rng()));
    case 3:
      return Value::instant(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 4:
      return Value::uuid(core::Uuid{rng(), rng()});
    case 5:
      return Value::keyword(interner.intern(kw(text())));
    case 6:
      return Value::str(text());
    case 7:
      return Value::bytes(core::SharedBytes(bytes()));
    case 8:
      return Value::ref(EntityId(rng() >> (rng() % 64)));
    default: {
      const ByteVec body = bytes();
      // The remainder by 9 keeps the value type within 0 to 8, since the decoder refuses 9. The
      // class id may use all 64 bits because it travels as eight fixed bytes.
      return Value::sealed(core::Sealed{EntityId(rng()), static_cast<std::uint32_t>(rng()),
                                        static_cast<core::ValueType>(rng() % 9),
                                        core::SharedBytes(ByteSpan(body))});
    }
  }
}

TEST(PayloadCodec, RandomDatomBatchesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    core::KeywordInterner sender;
    std::vector<Datom> datoms;
    // Yields 0 to 39 datoms, so an empty batch is a possible input too.
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      datoms.emplace_back(EntityId(rng() >> (rng() % 64)), EntityId(rng() % 100), random_value(rng, sender),
                          EntityId::tx(rng() % 1000), (rng() & 1) != 0);
    }
    auto bytes = encode_datoms(datoms, sender);
    ASSERT_TRUE(bytes.has_value());
    // Decoded keyword values hold the receiver's ids. Starting from an empty interner would number
    // them by first appearance and could make equal batches compare unequal.
    core::KeywordInterner receiver = sender;  // same ids on both sides
    auto back = decode_datoms(*bytes, receiver);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, datoms);
    // The receiver already knew all the keywords, so decoding must not have added any.
    EXPECT_EQ(receiver.next(), sender.next());
  }
}

// The sender knows :male as id 1, after :unused, while the empty receiver gives it id 0. Comparing
// raw keyword ids from two interners is therefore meaningless.
TEST(PayloadCodec, DatomKeywordsTravelAsText) {
  core::KeywordInterner sender;
  sender.intern(kw("unused"));
  const std::uint64_t male = sender.intern(kw("male"));
  const Datom datoms[] = {Datom(EntityId(1), EntityId(2), Value::keyword(male), EntityId::tx(1), true)};
  auto bytes = encode_datoms(datoms, sender);
  ASSERT_TRUE(bytes.has_value());
  core::KeywordInterner receiver;
  auto back = decode_datoms(*bytes, receiver);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].v(), Value::keyword(0));
  EXPECT_EQ(receiver.resolve(0), kw("male"));
}

// ---- EDN round trips ---------------------------------------------------------

// Random trees in canonical form (maps and sets built sorted), which reading
// reproduces exactly.
Edn random_edn(std::mt19937_64& rng, int depth) {
  static const char* const kTexts[] = {"", "a", "b", "a/b", "ns/name", "x/", "/x", "a/b/c", "\u00e9\u4e2d\n\""};
  auto text = [&] { return std::string(kTexts[rng() % std::size(kTexts)]); };
  // Cases 0 to 6 are leaves and the rest recurse. Below depth 3 only leaves can be drawn, which
  // bounds the tree and guarantees that the recursion ends.
  const int kinds = depth > 3 ? 7 : 12;
  switch (rng() % kinds) {
    case 0:
      return Edn::nil();
    case 1:
      return Edn::boolean(rng() & 1);
    case 2:
      return Edn::long_(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 3:
      return Edn::double_(std::bit_cast<double>(rng()));
    case 4:
      return Edn::str(text());
    case 5:
      // The view refers to a temporary string that lives until the end of this return expression,
      // so it is valid for the duration of the call.
      return Edn::keyword(std::string_view(text()));
    case 6:
      return Edn::symbol(text());
    case 7:
    case 8:
    case 9: {
      EdnVec items;
      // The count of 0 to 4 is drawn once, in the initializer. Counting up against rng() % 5 in
      // the condition would draw a new limit on each pass.
      for (std::size_t i = rng() % 5; i > 0; --i) items.push_back(random_edn(rng, depth + 1));
      const auto which = rng() % 3;
      // Lists and vectors keep the drawn order. A set has to be in canonical form here, because
      // the decoder returns it that way and the test compares for equality.
      return which == 0 ? Edn::list(std::move(items))
             : which == 1 ? Edn::vector(std::move(items))
                          : Edn::set_sorted(std::move(items));
    }
    case 10: {
      EdnMap pairs;
      for (std::size_t i = rng() % 5; i > 0; --i) {
        pairs.emplace_back(random_edn(rng, depth + 1), random_edn(rng, depth + 1));
      }
      return Edn::map_sorted(std::move(pairs));
    }
    default:
      return Edn::tagged(text(), random_edn(rng, depth + 1));
  }
}

TEST(PayloadCodec, RandomEdnTreesRoundTrip) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 500; ++round) {
    const Edn value = random_edn(rng, 0);
    // The encoded bytes are a temporary that is gone after this statement, so the decoded tree is
    // used below without its input.
    auto back = decode_edn(encode_edn(value));
    ASSERT_TRUE(back.has_value()) << value.to_string() << ": " << back.error().message();
    EXPECT_EQ(*back, value) << value.to_string();
  }
}

// One NaN is positive and one is negative, so both sign rules of the double encoding are used. FF
// F0 00 00 00 00 00 01 is inverted to 00 0F FF FF FF FF FF FE on the wire and must come back with
// its low bit intact.
TEST(PayloadCodec, NanBitsSurviveTheTrip) {
  const double nans[] = {std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}),
                         std::bit_cast<double>(std::uint64_t{0xFFF0000000000001})};
  for (double d : nans) {
    auto back = decode_edn(encode_edn(Edn::double_(d)));
    ASSERT_TRUE(back.has_value());
    // Compares bit patterns because a NaN is not equal to itself as a double.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(d));
  }
}

// ---- schema, naming, metadata ------------------------------------------------

struct SampleSchema {
  core::Schema schema;
  core::Idents idents;
};

// Builds a schema that uses the optional parts: both cardinalities, unique as Identity, Value and
// absent, a renamed ident, two classes and a timeline with a gap. Several tests share it, so
// removing a feature here weakens all of them.
SampleSchema sample_schema() {
  SampleSchema s;
  core::Attribute name{EntityId(10), core::ValueType::Str, core::Cardinality::One, core::Unique::Identity,
                       false, true, false};
  core::Attribute friends{EntityId(11), core::ValueType::Ref, core::Cardinality::Many, std::nullopt,
                          true, false, true};
  core::Attribute code{EntityId(12), core::ValueType::Uuid, core::Cardinality::One, core::Unique::Value,
                       false, true, false};
  s.schema.insert(name);
  s.schema.insert(friends);
  s.schema.insert(code);
  s.idents.insert(kw("person/name"), EntityId(10));
  s.idents.insert(kw("person/friends"), EntityId(11));
  s.idents.insert(kw("person/old-code"), EntityId(12));
  s.idents.insert(kw("person/code"), EntityId(12));  // renamed; the old name keeps resolving

  core::ProtectionClass pii;
  pii.id = EntityId(20);
  pii.key_id = "pii";
  pii.scope = core::ProtectionScope::Entity;
  pii.padding = 64;
  pii.on_missing_key = core::MissingKeyPolicy::Error;
  pii.legacy_plaintext = core::LegacyPlaintextPolicy::PassThrough;
  // The largest 32-bit value must be accepted. It is the neighbour of the 2^32 epoch that the
  // error table expects to be refused.
  pii.current_epoch = 0xFFFFFFFFu;
  core::ProtectionClass plain;
  plain.id = EntityId(21);
  plain.key_id = "pii";  // the key text travels once
  s.schema.insert_class(pii);
  s.schema.insert_class(plain);
  // The attribute is under class 20 from 5, unprotected from 9 and under class 21 from 12. An
  // empty entry in the middle checks that a gap survives and does not end the timeline.
  s.schema.set_protection(EntityId(10), core::ProtectionTimeline{{{5, EntityId(20)}, {9, std::nullopt},
                                                                  {12, EntityId(21)}}});
  return s;
}

TEST(PayloadCodec, SchemaRoundTripsInEveryLayout) {
  const SampleSchema s = sample_schema();
  // The expected result for layouts older than V2, which have no place for classes and timelines.
  // Encoding a protected schema in such a layout reports no error and simply loses that part, so
  // choosing the layout is the caller's responsibility.
  core::Schema without_protection = s.schema;
  without_protection.classes.clear();
  without_protection.protection_timelines.clear();
  for (auto layout : {SchemaLayout::Plain, SchemaLayout::V0, SchemaLayout::V1, SchemaLayout::V2}) {
    SCOPED_TRACE(static_cast<int>(layout));
    auto back = decode_schema(encode_schema(s.schema, s.idents, layout));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->schema, layout == SchemaLayout::V2 ? s.schema : without_protection);
    EXPECT_EQ(back->idents, s.idents);
  }
}

TEST(PayloadCodec, IdentTablesWithRenamesAndReassignedKeywordsRoundTrip) {
  // Random insert histories over few keywords and entities produce renamed
  // entities, reassigned keywords and stale entries; the written order must
  // rebuild both maps exactly.
  std::mt19937_64 rng(5);
  const char* const names[] = {"a", "b", "c", "d/e"};
  for (int round = 0; round < 300; ++round) {
    core::Idents idents;
    // Up to seven inserts over four names and four entities make collisions frequent, which is
    // what produces renames and reassignments.
    for (std::size_t i = rng() % 8; i > 0; --i) {
      idents.insert(kw(names[rng() % std::size(names)]), EntityId(rng() % 4));
    }
    auto back = decode_schema(encode_schema(core::Schema{}, idents, SchemaLayout::Plain));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->idents, idents);
  }
}

TEST(PayloadCodec, OnlyVersionTwoCarriesAProtectionSection) {
  const ByteVec empty_protection = {0, 0};
  // The first two zeros after any version are the attribute and ident counts. Bytes for a
  // protection section are trailing garbage in the plain and version 1 layouts, while version 2
  // requires them: leaving them out is truncation, not an empty section.
  const struct {
    ByteVec input;
    std::optional<CodecError> error;
  } cases[] = {
      {ByteVec{0, 0}, std::nullopt},
      {ByteVec{0, 0} + empty_protection, CodecError::trailing_bytes()},
      {kVersionMarker + ByteVec{0, 0, 0}, std::nullopt},
      {kVersionMarker + ByteVec{1, 0, 0} + empty_protection, CodecError::trailing_bytes()},
      {kVersionMarker + ByteVec{2, 0, 0}, CodecError::truncated()},
      {kVersionMarker + ByteVec{2, 0, 0} + empty_protection, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decode_schema(c.input);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  }
}

TEST(PayloadCodec, SchemaFieldsReadByHand) {
  // v2: attribute 7 (keyword, many, unique value, flags with unknown bits), a
  // second record for 7 that replaces it, ident :a/b -> 7, class 9 without
  // padding, and a timeline for 7 ending unprotected.
  const ByteVec input = kVersionMarker + ByteVec{2, 2, 7, 5, 1, 2, 0xF9, 7, 6, 0, 1, 0x07, 1, 0x61} +
                        new_text("a/b") + ByteVec{7, 1, 9, 0x71} + new_text("key") +
                        ByteVec{0, 1, 0, 1, 0, 3, 1, 7, 2, 4, 9, 8, 0};
  // The first record for attribute 7 has flags F9, whose unknown high bits must not cause an error
  // even though the record is then replaced. The timeline bytes 4 9 8 0 are two pairs: class 9
  // from 4, then class id 0 from 8, which stands for no protection.
  auto result = decode_schema(input);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const core::Attribute* a = result->schema.get(EntityId(7));
  // Stops the test before the pointer is dereferenced if the attribute was not found.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, (core::Attribute{EntityId(7), core::ValueType::Str, core::Cardinality::One,
                                 core::Unique::Identity, true, true, true}));
  EXPECT_EQ(result->idents.entid(kw("a/b")), EntityId(7));
  const core::ProtectionClass* c = result->schema.class_(EntityId(9));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->key_id, "key");
  EXPECT_EQ(c->padding, std::nullopt);
  EXPECT_EQ(c->scope, core::ProtectionScope::Entity);
  EXPECT_EQ(c->on_missing_key, core::MissingKeyPolicy::Hide);
  EXPECT_EQ(c->legacy_plaintext, core::LegacyPlaintextPolicy::Redact);
  EXPECT_EQ(c->current_epoch, 3u);
  EXPECT_EQ(result->schema.protection(EntityId(7)),
            (core::ProtectionTimeline{{{4, EntityId(9)}, {8, std::nullopt}}}));
  // The timeline still lists class 9, but its last entry is empty, and that entry decides the
  // current state.
  EXPECT_FALSE(result->schema.is_protected(EntityId(7)));
}

// The wire form is a count followed by the keywords, with no ids. Position alone gives the id, so
// the encoder has to write them in id order and a reordering would silently rename stored
// keywords.
TEST(PayloadCodec, NamingAssignsIdsInOrder) {
  core::KeywordInterner interner;
  for (auto text : {"db/ident", "person/name", "male"}) interner.intern(kw(text));
  const ByteVec bytes = encode_naming(interner);
  auto back = decode_naming(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->next(), 3u);
  EXPECT_EQ(back->resolve(0), kw("db/ident"));
  EXPECT_EQ(back->resolve(1), kw("person/name"));
  EXPECT_EQ(back->resolve(2), kw("male"));
  EXPECT_EQ(bytes, ByteVec{3} + ByteVec{0x61} + new_text("db/ident") + ByteVec{0x61} + new_text("person/name") +
                       ByteVec{0x61} + new_text("male"));
}

TEST(PayloadCodec, MetadataCarriesSchemaAndNaming) {
  const SampleSchema s = sample_schema();
  core::KeywordInterner interner;
  interner.intern(kw("a"));
  interner.intern(kw("b/c"));
  // V2 is needed here because the decoded schema is compared with the full sample, including its
  // protection data.
  const ByteVec schema = encode_schema(s.schema, s.idents, SchemaLayout::V2);
  const ByteVec naming = encode_naming(interner);
  const ByteVec bytes = encode_metadata(schema, naming);
  // The eight extra bytes are the two four-byte length prefixes, one before the schema and one
  // before the naming table.
  ASSERT_EQ(bytes.size(), 8 + schema.size() + naming.size());
  const std::size_t s_len = schema.size();
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + 4),
            (ByteVec{static_cast<std::uint8_t>(s_len >> 24), static_cast<std::uint8_t>(s_len >> 16),
                     static_cast<std::uint8_t>(s_len >> 8), static_cast<std::uint8_t>(s_len)}));
  auto back = decode_metadata(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->schema, s.schema);
  EXPECT_EQ(back->idents, s.idents);
  EXPECT_EQ(back->interner.resolve(1), kw("b/c"));
  EXPECT_EQ(back->interner.next(), 2u);
}

// ---- truncation --------------------------------------------------------------

TEST(PayloadCodec, EveryProperPrefixIsTruncatedAndAnExtraByteIsTrailing) {
  std::mt19937_64 rng(3);
  core::KeywordInterner interner;
  std::vector<Datom> datoms;
  for (int i = 0; i < 30; ++i) {
    // Filling the batch also fills the interner, so this loop has to finish before the datoms and
    // the naming table are encoded.
    datoms.emplace_back(EntityId(i), EntityId(i % 4), random_value(rng, interner), EntityId::tx(i), true);
  }
  const SampleSchema s = sample_schema();
  EdnVec tree;
  // Starting at depth 1 accounts for the vector that will wrap these trees.
  for (int i = 0; i < 20; ++i) tree.push_back(random_edn(rng, 1));
  const ByteVec schema_v2 = encode_schema(s.schema, s.idents, SchemaLayout::V2);
  const ByteVec naming = encode_naming(interner);

  const std::pair<Payload, ByteVec> payloads[] = {
      {Payload::Edn, encode_edn(Edn::vector(std::move(tree)))},
      {Payload::Datoms, *encode_datoms(datoms, interner)},
      {Payload::Naming, naming},
      {Payload::Schema, schema_v2},
      {Payload::Schema, encode_schema(s.schema, s.idents, SchemaLayout::Plain)},
      {Payload::Metadata, encode_metadata(schema_v2, naming)},
  };
  for (const auto& [kind, full] : payloads) {
    // Establishes that the full payload is valid, without which the prefix errors below would
    // prove nothing.
    ASSERT_TRUE(decode(kind, full).has_value());
    // Starts with the empty prefix and cuts at each byte, including inside varints, multi-byte
    // characters and framed parts. Length checks must therefore come before content checks: a text
    // cut in the middle of a character has to report truncation, not invalid UTF-8.
    for (std::size_t len = 0; len < full.size(); ++len) {
      auto result = decode(kind, ByteSpan(full.data(), len));
      ASSERT_FALSE(result.has_value()) << "prefix " << len;
      EXPECT_EQ(result.error(), CodecError::truncated()) << "prefix " << len;
    }
    // The added zero would itself be a valid nil or an empty count, so the decoder must check that
    // it has used up the input instead of ignoring what is left.
    auto longer = decode(kind, full + ByteVec{0});
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error(), CodecError::trailing_bytes());
  }
}

}  // namespace
}  // namespace zetrel::protocol
