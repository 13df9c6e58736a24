/*
 * Checks that a CompositeValue keeps its tree on the way through bytes, that bad bytes give a
 * Decode error with the codec's text, and which storage backends the build reports.
 */
#include "ffi/composite_value.h"

#include <gtest/gtest.h>

#include "ffi/storage_backends.h"

namespace zetrel::ffi {
namespace {

using edn::Edn;

TEST(CompositeValue, BytesRoundTripKeepsTheTree) {
  edn::EdnVec items;
  items.push_back(Edn::keyword("a/b"));
  items.push_back(Edn::str("x"));
  items.push_back(Edn::tagged("inst", Edn::long_(-1)));
  const Edn tree = Edn::vector(std::move(items));

  const auto bytes = CompositeValue::from_edn(tree).to_bytes();
  const auto back = CompositeValue::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->decode(), tree);
  // Encoding the decoded value again must give the same bytes, not just an equal tree.
  EXPECT_EQ(back->to_bytes(), bytes);
}

TEST(CompositeValue, UndecodableBytesAreADecodeErrorWithTheCodecText) {
  struct Case {
    core::ByteVec bytes;
    const char* message;
  };
  // In the second row the first byte is already a whole value, which makes the second one the
  // trailing byte.
  const Case cases[] = {
      {{}, "truncated wire payload"},
      {{0x00, 0x00}, "trailing bytes after wire payload"},
      {{0x07}, "unknown wire tag 0x7"},
  };
  for (const auto& c : cases) {
    const auto result = CompositeValue::from_bytes(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), FfiErrorKind::Decode);
    EXPECT_EQ(result.error().message(), c.message);
    // Decoding involves no gRPC call, so there is no status code to carry.
    EXPECT_FALSE(result.error().grpc_code().has_value());
  }
}

TEST(StorageBackends, ThisBuildOpensFilesystemAndTabulAndPostgreSqlOnlyWithTheOption) {
#if defined(ZETREL_WITH_POSTGRES)
  // Vectors compare element by element, so the order of the names counts too.
  EXPECT_EQ(compiled_storage_backends(), (std::vector<std::string>{"filesystem", "tabul", "postgres"}));
#else
  EXPECT_EQ(compiled_storage_backends(), (std::vector<std::string>{"filesystem", "tabul"}));
#endif
}

}  // namespace
}  // namespace zetrel::ffi
