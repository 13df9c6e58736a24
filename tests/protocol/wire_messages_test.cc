/*
 * Pins the protocol messages to exact bytes in both directions and checks the text carried by the
 * error type. Encoding cases set fields and compare the serialized string with a literal byte
 * list, so a changed field number, wire type or presence rule shows up as a mismatch. Decoding
 * cases feed handwritten bytes and separate what must be tolerated, such as unknown fields and
 * empty input, from what must be refused. The refusals go through parse_wire_message, which is
 * stricter than the generated parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire_error.h"
#include "protocol/wire_clients.h"

namespace zetrel::protocol {
namespace {

// Unsigned char lets bytes above 0x7f be listed without a narrowing error, and the iterator range
// keeps embedded zeros that a C string would cut off.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(WireMessages, ViewSpecWritesAZeroOneofMemberAndNothingForTheCurrentView) {
  struct Case {
    const char* name;
    void (*set)(v1::DbViewSpec&);
    std::string tail;  // after the name "db"
  };
  // A tag byte is the field number times 8 plus the wire type, so 0x10 is field 2 as a varint.
  // Varints carry seven bits a byte, low group first: 300 is 2 * 128 + 44, giving 0xac (44 plus
  // the continuation bit) and 0x02. The instant -1 is sign-extended to 64 bits and so takes ten
  // bytes.
  const Case cases[] = {
      {"current", [](v1::DbViewSpec&) {}, ""},
      {"as-of t 0", [](v1::DbViewSpec& v) { v.set_as_of_t(0); }, bytes({0x10, 0x00})},
      {"since t 0", [](v1::DbViewSpec& v) { v.set_since_t(0); }, bytes({0x18, 0x00})},
      {"history", [](v1::DbViewSpec& v) { v.set_history(true); }, bytes({0x20, 0x01})},
      {"as-of instant 0", [](v1::DbViewSpec& v) { v.set_as_of_instant(0); }, bytes({0x28, 0x00})},
      {"since instant -1", [](v1::DbViewSpec& v) { v.set_since_instant(-1); },
       bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"as-of t 300", [](v1::DbViewSpec& v) { v.set_as_of_t(300); }, bytes({0x10, 0xac, 0x02})},
  };
  for (const auto& c : cases) {
    v1::DbViewSpec view;
    view.set_db_name("db");
    c.set(view);
    EXPECT_EQ(view.SerializeAsString(), bytes({0x0a, 0x02, 'd', 'b'}) + c.tail) << c.name;
  }
}

TEST(WireMessages, RequestsWriteOnlyTheFieldsTheyCarry) {
  v1::SubscribeRequest subscribe;
  subscribe.set_db_name("db");
  subscribe.set_protocol_version(3);
  // from_t has no presence: a zero counts as unset and leaves no bytes in the expected string.
  subscribe.set_from_t(0);
  EXPECT_EQ(subscribe.SerializeAsString(), bytes({0x0a, 0x02, 'd', 'b', 0x10, 0x03}));

  v1::SyncRequest sync;
  sync.set_db_name("db");
  sync.set_sync_reserved(0);
  EXPECT_EQ(sync.SerializeAsString(), bytes({0x0a, 0x02, 'd', 'b'}));

  v1::TransactRequest transact;
  transact.set_db_name("db");
  transact.set_protocol_version(3);
  transact.set_tx_data(bytes({0x01}));
  const auto plain = transact.SerializeAsString();
  EXPECT_EQ(plain, bytes({0x0a, 0x02, 'd', 'b', 0x10, 0x03, 0x1a, 0x01, 0x01}));
  // Field 4 has presence: set, even to 0, it would be written.
  transact.set_transact_reserved(0);
  EXPECT_EQ(transact.SerializeAsString(), plain + bytes({0x20, 0x00}));
}

TEST(WireMessages, DecodingToleratesEmptyItemsUnknownFieldsAndUnknownShapes) {
  v1::SubscribeItem item;
  ASSERT_TRUE(item.ParseFromString(""));
  EXPECT_EQ(item.item_case(), v1::SubscribeItem::ITEM_NOT_SET);

  v1::SyncResponse sync;  // field 9 (varint) is unknown and skipped
  ASSERT_TRUE(sync.ParseFromString(bytes({0x48, 0x05, 0x08, 0x2a})));
  EXPECT_EQ(sync.basis_t(), 42u);

  struct Case {
    unsigned char wire_shape;
    v1::ResultShape read_as;
  };
  // Shape 7 still parses; result_shape then maps it, like 0, to a relation.
  for (auto c : {Case{7, v1::RESULT_SHAPE_RELATION}, Case{0, v1::RESULT_SHAPE_RELATION},
                 Case{2, v1::RESULT_SHAPE_COLLECTION}, Case{3, v1::RESULT_SHAPE_TUPLE},
                 Case{4, v1::RESULT_SHAPE_SCALAR}}) {
    v1::QueryResultChunk chunk;
    ASSERT_TRUE(chunk.ParseFromString(bytes({0x08, c.wire_shape, 0x18, 0x01})));
    EXPECT_EQ(result_shape(chunk), c.read_as) << int(c.wire_shape);
    EXPECT_TRUE(chunk.last());
  }
}

TEST(WireMessages, MalformedMessagesFailToDecode) {
  // The generated parser skips a known field number with the wrong wire type as if it were
  // unknown. The fixed32 and tx_report.t cases therefore depend on parse_wire_message to refuse
  // them, at the top level and one level down.
  const std::string cases[] = {
      bytes({0x08, 0x80}),                          // varint without its last byte
      bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),  // 11-byte varint
      bytes({0x0a, 0x05, 0x01}),                    // length running past the end
      bytes({0x0d, 0x01, 0x02, 0x03, 0x04}),       // field 1 with the fixed32 wire type
      bytes({0x12, 0x02, 0x08, 0x80}),             // a bad varint inside a nested message
      bytes({0x12, 0x02, 0x0a, 0x00}),             // nested: tx_report.t as a length-delimited field
  };
  for (const auto& c : cases) {
    v1::SubscribeItem item;
    EXPECT_FALSE(parse_wire_message(c, item)) << testing::PrintToString(c);
  }
  v1::SubscribeItem item;  // the same nesting, well formed, with an unknown field 9 skipped
  // 0x12 0x04 opens a four-byte tx_report, in which 0x08 0x05 is t = 5.
  ASSERT_TRUE(parse_wire_message(bytes({0x12, 0x04, 0x08, 0x05, 0x48, 0x01}), item));
  EXPECT_EQ(item.tx_report().t(), 5u);
}

// Transport and status errors pass their text through unchanged, while protocol errors gain a
// prefix. The status code does not appear in the message.
TEST(WireErrors, MessagesAreFixed) {
  EXPECT_EQ(WireError::transport("failed to connect to http://x:1").message(), "failed to connect to http://x:1");
  EXPECT_EQ(WireError::status(grpc::StatusCode::ABORTED, "conflict").message(), "conflict");
  EXPECT_EQ(WireError::codec(CodecError::truncated()).message(), "truncated wire payload");
  EXPECT_EQ(WireError::protocol("no endpoints configured").message(), "protocol error: no endpoints configured");
  EXPECT_EQ(WireError::closed().message(), "connection closed");
  EXPECT_EQ(WireError::codec(CodecError::truncated()).kind(), WireError::Kind::Codec);
}

}  // namespace
}  // namespace zetrel::protocol
