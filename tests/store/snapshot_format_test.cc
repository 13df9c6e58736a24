/*
 * Checks three byte formats in which a snapshot is stored: the line-based root record, the
 * manifest that lists child ids, and the segment that holds length-prefixed keys. Hand-written
 * inputs pin what the decoders accept and refuse, and round trips tie the encoders to them. The
 * last test joins the parts: it sorts datom keys, builds index blobs from them, follows the root
 * blob to its segments and expects the same keys back in the same order. A root blob may itself be
 * a segment or a manifest, so a reader has to look at its first bytes before decoding it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <string>
#include <vector>

#include "core/datom.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/segment.h"
#include "store_fixture.h"

namespace zetrel::store {
namespace {

using testing::as_bytes;

// Sixty-four hex digits make a valid id; a table below shows that 63 are refused.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');
// The four index lines of a root, each ended by a newline, so a case that appends them can go
// wrong only in the lines before.
const std::string kIds = kA + "\n" + kB + "\n" + kC + "\n" + kD + "\n";

// as_bytes only views the text, which stays alive until decode returns.
std::optional<DbRoot> decode_root(const std::string& text) { return DbRoot::decode(as_bytes(text)); }

// The index lines are all ids or all dashes: one id mixed with three dashes is refused whichever
// comes first. The counters are unsigned 64-bit, so 18446744073709551616, which is 2^64, is one
// too large.
TEST(DbRootTest, MalformedRoots) {
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"header prefix alone", "zetrel-root-v\n1\n2\n" + kIds},
      {"header with lone plus", "zetrel-root-v+\n1\n2\n" + kIds},
      {"header with minus", "zetrel-root-v-1\n1\n2\n" + kIds},
      {"header beyond u32", "zetrel-root-v4294967296\n1\n2\n" + kIds},
      {"two numeric lines only", "1\n2\n"},
      {"three dashes and one id", "1\n2\n-\n-\n-\n" + kA + "\n"},
      {"one id and three dashes", "1\n2\n" + kA + "\n-\n-\n-\n"},
      {"three index lines", "1\n2\n-\n-\n-\n"},
      {"bad child id", "1\n2\n" + kA + "\n" + kB + "\n" + kC + "\n" + std::string(63, 'd') + "\n"},
      {"negative counter", "-1\n2\n" + kIds},
      {"space in basis", "1\n 2\n" + kIds},
      {"basis overflows", "1\n18446744073709551616\n" + kIds},
      {"not UTF-8", "1\n2\n-\n-\n-\n-\n\xff\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_root(c.text)) << c.why;
}

// A root without a header line starts directly with its first counter and decodes as version 1.
TEST(DbRootTest, LayoutsAndDefaults) {
  // Earliest layout, no indexes: every optional field takes its default.
  const auto bare = decode_root("7\n+42\n-\n-\n-\n-\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, 1u);
  EXPECT_EQ(bare->first_counter, 7u);
  EXPECT_EQ(bare->basis_t, 42u);
  EXPECT_FALSE(bare->index_roots);
  EXPECT_EQ(bare->first_text, "");
  EXPECT_EQ(bare->first_signed, 0);
  EXPECT_EQ(bare->second_counter, 0u);
  // This default is the smallest int64, not 0 as for first_signed, so a missing line and a stored
  // -9223372036854775808 read the same.
  EXPECT_EQ(bare->second_signed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(bare->third_counter, 0u);

  // Header with "+3", CRLF terminators, every field present, trailing lines
  // ignored.
  const auto full = decode_root("zetrel-root-v+3\r\n1\r\n2\r\n" + kA + "\r\n" + kB + "\r\n" + kC + "\r\n" + kD +
                                "\r\nhello world\r\n-5\r\n-\r\n9\r\n-9223372036854775808\r\n11\r\nextra\r\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, 3u);
  ASSERT_TRUE(full->index_roots);
  EXPECT_EQ((*full->index_roots)[0].text(), kA);
  EXPECT_EQ((*full->index_roots)[3].text(), kD);
  EXPECT_EQ(full->first_text, "hello world");
  EXPECT_EQ(full->first_signed, -5);
  // A lone dash stands for empty text.
  EXPECT_EQ(full->second_text, "");
  EXPECT_EQ(full->second_counter, 9u);
  EXPECT_EQ(full->second_signed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(full->third_counter, 11u);

  // Unparsable optional fields fall back to their defaults; any version is
  // accepted by the decoder.
  const auto odd = decode_root("zetrel-root-v99\n1\n2\n-\n-\n-\n-\nt\nx\nu\ny\nz\nw");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->version, 99u);
  // The lines after the dashes are t, x, u, y, z, w in field order. Neither x, y, z nor w is a
  // number, yet each keeps its place, so u still lands in second_text.
  EXPECT_EQ(odd->first_signed, 0);
  EXPECT_EQ(odd->second_text, "u");
  EXPECT_EQ(odd->second_counter, 0u);
  EXPECT_EQ(odd->second_signed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(odd->third_counter, 0u);
}

TEST(DbRootTest, EncodeRoundTrips) {
  DbRoot root;
  root.version = 4;
  root.first_counter = 3;
  root.basis_t = 1000;
  root.index_roots = std::array<BlobId, 4>{*BlobId::from_hex(kA), *BlobId::from_hex(kB), *BlobId::from_hex(kC),
                                           *BlobId::from_hex(kD)};
  root.first_text = "text with spaces";
  root.first_signed = -17;
  root.second_counter = 5;
  root.second_signed = 12;
  root.third_counter = 6;
  const auto bytes = root.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(DbRoot::decode(*bytes), root);

  // A default root has no index and empty texts, so this covers the dash placeholders in both
  // directions.
  DbRoot empty;
  EXPECT_EQ(DbRoot::decode(*empty.encode()), empty);

  // A dash would read back as empty text, an inner newline would push the later fields down one
  // line, and a final carriage return would be taken as part of a CRLF ending.
  for (const std::string bad : {"-", "two\nlines", "cr\r"}) {
    DbRoot r;
    r.second_text = bad;
    EXPECT_FALSE(r.encode()) << "a text that would read back differently is refused";
  }
}

// After the magic line comes one child id per line. The last newline is optional, but a blank line
// counts as an id and fails, so "\n\n" after the magic is an error while "\n" gives no children.
TEST(IndexManifestTest, DecodeCasesAndMessages) {
  const std::string magic(snapshot::kIndexManifestMagic);
  const struct {
    std::string text;
    std::vector<std::string> children;  // when it decodes
    std::string error;                  // otherwise
  } cases[] = {
      {magic, {}, ""},
      {magic + "\n", {}, ""},
      {magic + "\r\n" + kA + "\r\n" + kB, {kA, kB}, ""},
      {magic + "\n" + kA + "\n" + kB + "\n", {kA, kB}, ""},
      {magic + "\n\n", {}, "malformed index manifest: invalid child id"},
      {magic + "\n" + kA + "\n\n" + kB, {}, "malformed index manifest: invalid child id"},
      {magic + "\n" + kA + " \n", {}, "malformed index manifest: invalid child id"},
      {"", {}, "malformed index manifest: missing magic"},
      {magic + "x\n", {}, "malformed index manifest: missing magic"},
      {"zetrel-index-manifest-v2\n", {}, "malformed index manifest: missing magic"},
      {magic + "\n\xc3\x28", {}, "malformed index manifest: not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = snapshot::decode_index_manifest(as_bytes(c.text));
    // An empty error text marks a case that must decode, even when it has no children.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      std::vector<std::string> got;
      for (const auto& id : *r) got.push_back(id.to_string());
      EXPECT_EQ(got, c.children);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), IoError::other(c.error));
    }
  }
}

// The check looks only at the leading bytes: garbage after the magic still counts as a manifest
// here, and it is left to the decoder to refuse it.
TEST(IndexManifestTest, MagicDecidesManifestVersusSegment) {
  const std::string magic(snapshot::kIndexManifestMagic);
  EXPECT_TRUE(snapshot::is_index_manifest(as_bytes(magic)));
  EXPECT_TRUE(snapshot::is_index_manifest(as_bytes(magic + "garbage")));
  EXPECT_FALSE(snapshot::is_index_manifest(as_bytes(magic.substr(0, 23))));
  // Empty bytes are the encoding of a segment without keys, so they must not be taken for a
  // manifest.
  EXPECT_FALSE(snapshot::is_index_manifest({}));
  // A well-formed segment is never taken for a manifest.
  EXPECT_FALSE(snapshot::is_index_manifest(snapshot::encode_segment(std::vector<core::ByteVec>{{'z', 'e'}})));

  const std::vector<BlobId> ids{*BlobId::from_hex(kA), *BlobId::from_hex(kB)};
  const auto encoded = snapshot::encode_index_manifest(ids);
  EXPECT_TRUE(snapshot::is_index_manifest(encoded));
  EXPECT_EQ(snapshot::decode_index_manifest(encoded), ids);
}

// Each key follows its length, written as eight bytes with the highest first: seven zeros, 1, 9 is
// the key {9}. A length must be checked against the bytes that remain, because adding the huge one
// to an offset of 8 would wrap round to 7.
TEST(SegmentTest, DecodeCases) {
  const struct {
    const char* why;
    core::ByteVec bytes;
    std::vector<core::ByteVec> keys;
    bool ok;
  } cases[] = {
      {"empty segment", {}, {}, true},
      {"one empty key", {0, 0, 0, 0, 0, 0, 0, 0}, {{}}, true},
      {"two keys", {0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 2, 7, 8}, {{9}, {7, 8}}, true},
      {"short length", {0, 0, 0, 0, 0, 0, 0}, {}, false},
      {"last length too long", {0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 3, 7, 8}, {}, false},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1}, {}, false},
      {"trailing partial length", {0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0}, {}, false},
  };
  for (const auto& c : cases) {
    const auto r = snapshot::decode_segment_keys(c.bytes);
    if (c.ok) {
      ASSERT_TRUE(r) << c.why;
      EXPECT_EQ(*r, c.keys) << c.why;
      // Encoding must give back the very same bytes, so a list of keys has one encoding.
      EXPECT_EQ(snapshot::encode_segment(c.keys), c.bytes) << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), IoError::other("truncated segment")) << c.why;
    }
  }
}

TEST(SegmentTest, DatomKeysRoundTripThroughSplitIndex) {
  std::vector<core::Datom> datoms;
  for (std::uint64_t e = 1; e <= 300; ++e) {
    datoms.push_back(core::Datom(core::EntityId(e), core::EntityId(10 + e % 3), core::Value::long_(std::int64_t(e) * 7),
                                 core::EntityId::tx(e), true));
  }
  std::vector<core::ByteVec> keys;
  for (const auto& d : datoms) keys.push_back(d.key(core::IndexOrder::Eavt));
  // Segments are read back one after another and compared with this order.
  std::sort(keys.begin(), keys.end());

  // The 1 MiB limit keeps all keys in one segment, which is then the root itself. The limits of
  // 512 bytes and 1 byte force a split, so the root becomes a manifest.
  for (const std::size_t segment_bytes : {std::size_t{1} << 20, std::size_t{512}, std::size_t{1}}) {
    SCOPED_TRACE(segment_bytes);
    const auto index = snapshot::build_index_blobs(keys, segment_bytes);
    std::map<BlobId, core::ByteVec> blobs(index.blobs.begin(), index.blobs.end());
    for (const auto& [id, bytes] : blobs) EXPECT_EQ(digest(bytes), id);
    const auto& root = blobs.at(index.root);
    // Starts from the case where the root is the only segment; a manifest root replaces the list
    // with its children.
    std::vector<BlobId> segments{index.root};
    if (snapshot::is_index_manifest(root)) segments = *snapshot::decode_index_manifest(root);
    // 4096 merely separates the large limit from the two small ones.
    EXPECT_EQ(segments.size() > 1, segment_bytes < 4096);
    std::vector<core::ByteVec> read_back;
    for (const auto& id : segments) {
      // at() throws if the manifest names a blob that was not built.
      auto part = snapshot::decode_segment_keys(blobs.at(id));
      ASSERT_TRUE(part);
      read_back.insert(read_back.end(), part->begin(), part->end());
    }
    ASSERT_EQ(read_back, keys);
    for (const auto& key : read_back) EXPECT_TRUE(core::Datom::from_key(core::IndexOrder::Eavt, key));
  }
}

}  // namespace
}  // namespace zetrel::store
