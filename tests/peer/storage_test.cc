// The peer's storage layers and the snapshot loader, over small stores
// written by hand in the file-system layout, so that each fault is exactly
// the one named: every snapshot and storage-key error, what each layer does
// with a missing blob, the order of checks on an encrypted blob, the order of
// failures while segments are fetched concurrently, and the start-up's use
// of the snapshot against a scripted transactor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "core/datom.h"
#include "crypt/blob.h"
#include "peer/snapshot_load.h"
#include "protocol/payload_codec.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/segment.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::peer::testing {
namespace {

namespace fs = std::filesystem;
using core::ByteVec;
using core::Datom;
using store::BlobId;

// A fresh vector on each call, so a case can keep or alter its copy without touching another's.
ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// The basis written into hand-made roots and also the number of transactions `publish` makes, so
// the two can't drift apart. Several tests spell the value out as 5 in expected messages, and
// those have to change with it.
constexpr std::uint64_t kBasis = 5;
constexpr std::uint32_t kEpoch = 1;

// Made once per process: the blobs `put_blob` encrypts and the copy `encrypt` wraps into the key
// manifest must come from the same key, or nothing opens.
std::shared_ptr<const crypt::SecretKey> storage_key() {
  static const auto key = *crypt::SecretKey::random();
  return key;
}

// A store directory written by hand.
class HandStore {
 public:
  HandStore() {
    fs::create_directories(dir_.path() / "blobs");
    fs::create_directories(dir_.path() / "roots");
  }
  // The path belongs to `dir_`, so it must not be used after the store is gone.
  const fs::path& dir() const { return dir_.path(); }

  // Stores `plain` (encrypted first when the store is) under its digest.
  BlobId put_blob(const ByteVec& plain) {
    // The id is the digest of what lands on disk, which is the ciphertext once the store is
    // encrypted. The same plain bytes therefore get another id after `encrypt()`, and ids must be
    // taken from this return value rather than computed from `plain`.
    ByteVec stored = plain;
    if (encrypted_) stored = *crypt::encrypt_blob(*storage_key(), kEpoch, plain);
    return put_stored(stored);
  }
  // Skips encryption but still names the file by its own digest, so the blob passes a content
  // check whatever its bytes mean.
  BlobId put_stored(const ByteVec& stored) {
    const BlobId id = store::digest(stored);
    write(dir() / "blobs" / id.to_string(), stored);
    return id;
  }
  // Leaves the file under its old name, so its content no longer matches its id. This is how a
  // digest mismatch is produced; a replacement through `put_blob` would get a new, matching id.
  void overwrite_blob(const BlobId& id, const ByteVec& bytes) { write(dir() / "blobs" / id.to_string(), bytes); }
  void remove_blob(const BlobId& id) { fs::remove(dir() / "blobs" / id.to_string()); }
  void put_root(const std::string& name, const ByteVec& bytes) { write(dir() / "roots" / name, bytes); }
  void remove_root(const std::string& name) { fs::remove(dir() / "roots" / name); }

  // The database root at kBasis naming `top` as every index.
  void put_db_root(const BlobId& top) {
    // All four indexes name the same blob although `publish` sorts keys in eavt order only. That
    // is enough for tests that look at the eavt side, but not for one that reads another index
    // from this root.
    store::DbRoot root;
    root.version = 4;
    root.basis_t = kBasis;
    root.index_roots = std::array<BlobId, 4>{top, top, top, top};
    put_root("db:test", *root.encode());
  }
  // Points the root at a manifest of `children`.
  BlobId put_manifest(const std::vector<BlobId>& children) {
    // Each call replaces the database root too, so a fault can put a changed child list in place
    // of the published one just by calling this again. The earlier manifest blob stays on disk, no
    // longer named by the root.
    const BlobId top = put_blob(store::snapshot::encode_index_manifest(children));
    put_db_root(top);
    return top;
  }

  // From now on blobs are stored encrypted, and the key manifest says so.
  void encrypt() {
    // Only later `put_blob` calls are affected. Blobs already written stay plain, so a test that
    // wants a readable encrypted snapshot must call this before `publish`.
    encrypted_ = true;
    auto wrapped = db::InMemoryKeyring::wrap(*test_kek().key, 1, *storage_key());
    std::string hex;
    for (std::uint8_t b : *wrapped) {
      static constexpr char kDigits[] = "0123456789abcdef";
      // Two digits per byte, high half first: 0xAB gives b >> 4 = 10 and b & 15 = 11, hence "ab".
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    put_root("keys:test", bytes_of("zetrel-keys-v1\nkek-test\n1\n1 1 aes-256 active 0 0 0 " + hex + "\n0\n"));
  }

  std::shared_ptr<const PeerStorage> storage() const {
    // Opens the directory anew on each call, so two results are different objects over the same
    // files. A test that compares pointers has to hold on to one of them.
    return std::make_shared<const DiscoveredPeerStorage>(*store::FsStore::open(dir()));
  }

 private:
  static void write(const fs::path& path, const ByteVec& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  store::testing::TempDir dir_;
  bool encrypted_ = false;
};

// A snapshot at kBasis: per transaction t its instant and a name, cut into
// `segments` segments listed by a manifest (or one bare segment).
struct Published {
  // Sorted by encoded key, the order in which the segments hold them, so tests can compare the
  // whole list with `all_datoms` directly.
  std::vector<Datom> datoms;  // eavt order
  std::vector<BlobId> segments;
  std::vector<BlobId> tops;  // the index root, alone
};

// Writes blobs first, then the database root, then the metadata root, and returns the ids so a
// test can break one chosen piece. Its input is fixed, so on an unencrypted store a second call
// writes the same content again. `segments` must not be zero, as it is a divisor below.
Published publish(HandStore& s, std::size_t segments = 3) {
  Published p;
  // Two datoms per transaction, so five transactions give ten. The instant ends in t, which is why
  // transaction 3 is expected at 1'700'000'000'003.
  for (std::uint64_t t = 1; t <= kBasis; ++t) {
    const core::EntityId tx = core::EntityId::tx(t);
    p.datoms.emplace_back(tx, core::EntityId(50), core::Value::instant(1'700'000'000'000 + static_cast<std::int64_t>(t)), tx,
                          true);
    p.datoms.push_back(user_datom(t, 1001, core::Value::str("name-" + std::to_string(t)), t));
  }
  std::vector<ByteVec> keys;
  for (const Datom& d : p.datoms) keys.push_back(d.key(core::IndexOrder::Eavt));
  // Sorts positions instead of the datoms, so each key is encoded once and the datoms and keys can
  // then be put into the same order from one permutation.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
  std::vector<Datom> sorted;
  std::vector<ByteVec> sorted_keys;
  for (std::size_t i : order) {
    sorted.push_back(p.datoms[i]);
    sorted_keys.push_back(keys[i]);
  }
  p.datoms = std::move(sorted);

  // Rounds up so no datom is left over: ten keys in 3 segments give (10 + 2) / 3 = 4 per segment,
  // cut as 4, 4 and 2. The count can come out lower than asked: 6 gives 2 per segment and only
  // five segments.
  const std::size_t per = (sorted_keys.size() + segments - 1) / segments;
  for (std::size_t start = 0; start < sorted_keys.size(); start += per) {
    const std::size_t end = std::min(sorted_keys.size(), start + per);
    p.segments.push_back(s.put_blob(
        store::snapshot::encode_segment(std::span<const ByteVec>(sorted_keys).subspan(start, end - start))));
  }
  // With a single segment the root names it directly, without a manifest, so the loader has to
  // accept both shapes of index root.
  if (segments == 1) {
    p.tops = {p.segments[0]};
    s.put_db_root(p.segments[0]);
  } else {
    p.tops = {s.put_manifest(p.segments)};
  }
  core::Schema schema;
  core::Idents idents;
  // The name has to be in the metadata, since the datoms carry only the number 1001; the load test
  // looks it up again by keyword.
  idents.insert(core::Keyword::parse("person/name"), core::EntityId(1001));
  core::KeywordInterner interner;
  const ByteVec schema_bytes = protocol::encode_schema(schema, idents, protocol::SchemaLayout::V2);
  s.put_root("meta:test", protocol::encode_metadata(schema_bytes, protocol::encode_naming(interner)));
  return p;
}

using Loaded = std::expected<std::optional<LoadedSnapshot>, SnapshotError>;

// Keeps two kinds of failure apart. A run that fails outright throws and so fails the test, while
// a snapshot error is returned for the test to inspect. An empty optional inside a successful
// result means there is no snapshot to start from.
Loaded load(std::shared_ptr<const PeerStorage> storage, SnapshotLoadOptions options = {}) {
  auto r = block_on(load_current_snapshot(std::move(storage), "test", options));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// For tests that need the storage to open: both the run's failure and a key-manifest error throw.
// Storage without storage keys comes back unchanged, so a result from here is not by itself proof
// of an encrypting layer.
std::shared_ptr<const PeerStorage> opened(std::shared_ptr<const PeerStorage> storage,
                                          std::shared_ptr<const db::Keyring> keyring) {
  auto r = block_on(open_encrypted_storage(std::move(storage), "test", std::move(keyring)));
  if (!r || !*r) throw std::runtime_error(r ? r->error().message() : r.error().message());
  return std::move(**r);
}

// Answers from a map of stored bytes without checking them, counting reads,
// optionally late for some ids: the smallest storage that shows an upper
// layer's own checks and ordering.
class ScriptedStorage final : public PeerStorage {
 public:
  std::map<std::string, ByteVec> blobs;
  std::map<std::string, ByteVec> roots;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::function<void(const std::string&)> on_root;
  // Held through a pointer because the reads are const methods: the pointer is const there, but
  // the counter behind it can still be raised.
  std::shared_ptr<std::atomic<int>> blob_reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> root_reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const PeerStorage> fallback;  // answers what the maps lack

  runtime::Awaitable<PeerBlobResult> get_blob(BlobId id) const override {
    // Counted before the delay and the lookup, so late and missing answers count as reads too. The
    // delay applies to ids answered by `fallback` as well, which lets a test slow down one blob of
    // a real store.
    blob_reads->fetch_add(1);
    if (auto d = delays.find(id.to_string()); d != delays.end()) co_await runtime::sleep_for(d->second);
    if (auto b = blobs.find(id.to_string()); b != blobs.end()) {
      co_return std::optional<core::SharedBytes>(core::SharedBytes(core::ByteSpan(b->second)));
    }
    if (fallback) co_return co_await fallback->get_blob(id);
    co_return std::optional<core::SharedBytes>();
  }
  runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const override {
    root_reads->fetch_add(1);
    // Runs before the answer is looked up, so whatever the hook changes in the store has taken
    // effect by the time the caller gets this root.
    if (on_root) on_root(name);
    if (auto r = roots.find(name); r != roots.end()) {
      co_return std::optional<core::SharedBytes>(core::SharedBytes(core::ByteSpan(r->second)));
    }
    if (fallback) co_return co_await fallback->get_peer_root(name);
    co_return std::optional<core::SharedBytes>();
  }
};

// ---- the snapshot loader ----

TEST(SnapshotLoad, ASnapshotLoadsAtItsBasisWithItsDatomsNamesAndInstants) {
  // Covers both shapes of index root: one bare segment, and a manifest over three. With
  // `max_in_flight` at 2, three segments can't all be fetched at once, so the order of the datoms
  // must survive a limited window.
  for (std::size_t segments : {1u, 3u}) {
    HandStore s;
    const Published p = publish(s, segments);
    Loaded r = load(s.storage(), {.max_in_flight = 2});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const LoadedSnapshot& snap = **r;
    EXPECT_EQ(snap.basis_t, kBasis);
    EXPECT_EQ(snap.segments, segments);
    EXPECT_TRUE(all_datoms(snap.db) == p.datoms);
    EXPECT_FALSE(snap.db.complete_history());
    EXPECT_EQ(snap.db.idents().entid(core::Keyword::parse("person/name")), core::EntityId(1001));
    EXPECT_EQ(snap.db.instants().instant_of(3), 1'700'000'000'003);
  }
}

TEST(SnapshotLoad, NoRootOrARootWithoutIndexesIsNoSnapshot) {
  HandStore s;
  Loaded none = load(s.storage());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A readable root that has a basis but a dash in place of each index. It must count as no
  // snapshot, not as a malformed root.
  s.put_root("db:test", bytes_of("zetrel-root-v4\n0\n9\n-\n-\n-\n-\n"));
  Loaded empty = load(s.storage());
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_FALSE(empty->has_value());
}

// The expected message comes from `apply` rather than a constant because several messages contain
// a blob id that exists only once the store has been published.
struct LoadFault {
  const char* name;
  // Breaks the published store; returns the message expected.
  std::function<std::string(HandStore&, const Published&)> apply;
  SnapshotError::Kind kind;
};

TEST(SnapshotLoad, EveryFaultIsReportedWithItsMessage) {
  // A well-formed segment around a key that is too short to be a datom, so decoding gets past the
  // segment layer and fails on the key itself.
  const ByteVec bad_key_segment = store::snapshot::encode_segment(std::vector<ByteVec>{bytes_of("abc")});
  const std::vector<LoadFault> faults = {
      {"malformed root",
       [](HandStore& s, const Published&) {
         s.put_root("db:test", bytes_of("zetrel-root-v\n1\n5\n"));
         return std::string("malformed published root for database \"test\"");
       },
       SnapshotError::Kind::MalformedRoot},
      {"root version too new",
       [](HandStore& s, const Published&) {
         s.put_root("db:test", bytes_of("zetrel-root-v5\n0\n5\n-\n-\n-\n-\n"));
         return std::string("storage format 5 is newer than supported format 4");
       },
       SnapshotError::Kind::UnsupportedFormat},
      {"no metadata root",
       [](HandStore& s, const Published&) {
         s.remove_root("meta:test");
         return std::string("published snapshot for database \"test\" has no metadata root");
       },
       SnapshotError::Kind::NoMetadataRoot},
      {"undecodable metadata",
       [](HandStore& s, const Published&) {
         s.put_root("meta:test", ByteVec{0x05, 0x01});
         // Taken from the decoder instead of being spelled out: the test pins that the loader
         // passes the text on unchanged, whatever the wording is. The bytes must stay undecodable,
         // since `error()` on a success is undefined.
         return std::string(protocol::decode_metadata(ByteVec{0x05, 0x01}).error().message());
       },
       SnapshotError::Kind::Codec},
      {"missing index root",
       [](HandStore& s, const Published& p) {
         s.remove_blob(p.tops[0]);
         return "reachable blob is missing: " + p.tops[0].to_string();
       },
       SnapshotError::Kind::Store},
      {"missing segment",
       [](HandStore& s, const Published& p) {
         s.remove_blob(p.segments[1]);
         return "reachable blob is missing: " + p.segments[1].to_string();
       },
       SnapshotError::Kind::Store},
      {"malformed manifest",
       [](HandStore& s, const Published&) {
         s.put_db_root(s.put_blob(bytes_of("zetrel-index-manifest-v1\nnot-a-blob-id\n")));
         return std::string("store I/O failed: malformed index manifest: invalid child id");
       },
       SnapshotError::Kind::Store},
      {"truncated segment",
       [](HandStore& s, const Published& p) {
         std::vector<BlobId> children = p.segments;
         // Stored through `put_blob`, so its id matches its content and the failure comes from
         // decoding the segment, not from the digest check.
         children[1] = s.put_blob(ByteVec{0, 0, 0, 0, 0, 0, 0, 9, 'x'});
         s.put_manifest(children);
         return std::string("store I/O failed: truncated segment");
       },
       SnapshotError::Kind::Store},
      {"key that is not a datom",
       [bad_key_segment](HandStore& s, const Published& p) {
         std::vector<BlobId> children = p.segments;
         children[2] = s.put_blob(bad_key_segment);
         s.put_manifest(children);
         return Datom::from_key(core::IndexOrder::Eavt, bytes_of("abc")).error().message();
       },
       SnapshotError::Kind::Encoding},
      {"tampered segment",
       [](HandStore& s, const Published& p) {
         // The id in the manifest stays the same while the bytes under it change, so the digest
         // comparison has to catch this before any decoding.
         s.overwrite_blob(p.segments[0], bytes_of("not what was stored"));
         return "blob content did not match digest " + p.segments[0].to_string();
       },
       SnapshotError::Kind::Store},
  };
  for (const LoadFault& f : faults) {
    // Each fault damages the store for good, so each gets a freshly published one.
    HandStore s;
    const Published p = publish(s);
    const std::string expected = f.apply(s, p);
    Loaded r = load(s.storage());
    ASSERT_FALSE(r.has_value()) << f.name;
    EXPECT_EQ(r.error().kind(), f.kind) << f.name;
    EXPECT_EQ(r.error().message(), expected) << f.name;
  }
}

TEST(SnapshotLoad, TheFirstFailureInIndexOrderWinsWhateverFinishesFirst) {
  HandStore s;
  const Published p = publish(s, 3);
  std::vector<BlobId> children = p.segments;
  const BlobId truncated = s.put_blob(ByteVec{0, 0, 0, 0, 0, 0, 0, 9, 'x'});
  const BlobId missing = store::digest(bytes_of("never stored"));
  // Child 0 stays intact, child 1 fails late and child 2 fails at once; the error of child 1 must
  // be reported. Both arrangements are run so that the result can't come from one kind of error
  // simply taking precedence over the other.
  for (bool missing_first : {true, false}) {
    children[1] = missing_first ? missing : truncated;
    children[2] = missing_first ? truncated : missing;
    s.put_manifest(children);
    auto scripted = std::make_shared<ScriptedStorage>();
    scripted->fallback = s.storage();
    scripted->delays[children[1].to_string()] = 150ms;  // the earlier failure arrives last
    // Four exceeds the three children, so the limit doesn't hold back child 2, and its failure can
    // arrive while child 1 is still waiting out its 150 ms.
    Loaded r = load(scripted, {.max_in_flight = 4});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), missing_first ? "reachable blob is missing: " + missing.to_string()
                                                 : std::string("store I/O failed: truncated segment"));
  }
}

TEST(SnapshotLoad, ABlobRemovedAfterTheRootWasReadFailsTheStartCleanly) {
  HandStore s;
  const Published p = publish(s, 3);
  auto scripted = std::make_shared<ScriptedStorage>();
  scripted->fallback = s.storage();
  scripted->on_root = [&](const std::string& name) {
    if (name == "meta:test") s.remove_blob(p.segments[2]);  // a collector ran after the root was read
  };
  // Nothing listens at this endpoint, so the Snapshot kind expected below also shows that the
  // storage failure is what gets reported, not the unreachable transactor.
  ConnectConfig c = fast_config({closed_endpoint()});
  c.with_storage(scripted);
  const PeerError e = await_error(Connection::connect(c));
  EXPECT_EQ(e.kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(e.message(), "reachable blob is missing: " + p.segments[2].to_string());
}

// ---- the layers ----

TEST(PeerStorageLayers, AMissingBlobIsNothingThroughEveryLayer) {
  HandStore s;
  publish(s);
  s.encrypt();
  store::testing::TempDir cache_dir;
  ConnectConfig c;
  ASSERT_TRUE(c.with_storage_cache(s.storage(), {cache_dir.path(), 1 << 20, 1 << 16}).has_value());
  const auto encrypted = opened(c.storage, kek_keyring());
  // `opened` may hand back the storage it was given. Without this check the loop below could test
  // the cached layer twice and never the encrypting one.
  ASSERT_TRUE(dynamic_cast<const EncryptedPeerStorage*>(encrypted.get()));
  const BlobId absent = store::digest(bytes_of("absent"));
  // The result has three levels: the run, the storage error, and the optional blob. A missing blob
  // must be a success with an empty optional at every layer; it is the snapshot loader that turns
  // it into "reachable blob is missing".
  for (const auto& layer : {s.storage(), c.storage, encrypted}) {
    auto r = block_on(layer->get_blob(absent));
    ASSERT_TRUE(r && r->has_value()) << (r && !*r ? r->error().message() : "");
    EXPECT_FALSE(r->value().has_value());
  }
}

TEST(PeerStorageLayers, RootsPassTheCacheEveryTime) {
  HandStore s;
  publish(s);
  auto scripted = std::make_shared<ScriptedStorage>();
  scripted->fallback = s.storage();
  store::testing::TempDir cache_dir;
  ConnectConfig c;
  ASSERT_TRUE(c.with_storage_cache(scripted, {cache_dir.path(), 1 << 20, 1 << 16}).has_value());
  // The scripted storage sits below the cache, so its counters show what got through. Roots change
  // under a fixed name, so a cached one could be stale; a blob's id is the digest of its content,
  // so a cached copy stays valid.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(block_on(c.storage->get_peer_root("db:test")).value().has_value());
  EXPECT_EQ(scripted->root_reads->load(), 2);
  // Blobs, by contrast, are read once.
  const BlobId seg = publish(s).segments[0];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(block_on(c.storage->get_blob(seg)).value().value().has_value());
  EXPECT_EQ(scripted->blob_reads->load(), 1);
}

TEST(PeerStorageLayers, AnEncryptedBlobIsCheckedAgainstItsIdBeforeAnyDecryption) {
  const ByteVec plain = bytes_of("segment bytes");
  const ByteVec sealed = *crypt::encrypt_blob(*storage_key(), kEpoch, plain);
  const BlobId id = store::digest(sealed);
  ByteVec tampered = sealed;
  // Flips one bit and keeps the original id, so only the digest check can fail first. The other
  // variants below are filed under their own digests, which gets them past that check to the one
  // they are meant for.
  tampered.back() ^= 1;
  ByteVec other_epoch = *crypt::encrypt_blob(*storage_key(), 7, plain);
  ByteVec truncated = sealed;
  truncated.pop_back();
  const ByteVec unsealed = bytes_of("plain bytes, no header at all");
  ByteVec other_key = *crypt::encrypt_blob(**crypt::SecretKey::random(), kEpoch, plain);

  // `decrypts` tells whether the layer gets as far as trying the cipher. Only the blob sealed with
  // another key does: its id, header, epoch and length are all in order, and just the
  // authentication fails.
  struct Case {
    const char* name;
    BlobId id;
    ByteVec stored;
    std::string message;
    bool decrypts;
  };
  const std::vector<Case> cases = {
      {"tampered under its id", id, tampered, "blob content did not match digest " + id.to_string(), false},
      {"unknown epoch", store::digest(other_epoch), other_epoch,
       "encrypted blob requires unavailable storage-key epoch 7", false},
      {"truncated", store::digest(truncated), truncated,
       "encrypted blob failed: encrypted blob length does not match its header", false},
      {"no header", store::digest(unsealed), unsealed, "encrypted blob failed: invalid encrypted blob header", false},
      {"another key", store::digest(other_key), other_key, "encrypted blob failed: authentication failed", true},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedStorage>();
    inner->blobs[c.id.to_string()] = c.stored;
    store::StorageKeys keys;
    keys[kEpoch] = storage_key();
    EncryptedPeerStorage storage(inner, keys);
    auto r = block_on(storage.get_blob(c.id));
    ASSERT_TRUE(r && !*r) << c.name;
    EXPECT_EQ(r->error().message(), c.message) << c.name;
    // The counter includes failed attempts, so the wrong key gives 1 and the rejections before it
    // give 0. A new storage object per case keeps the counts separate.
    EXPECT_EQ(storage.decryptions(), c.decrypts ? 1u : 0u) << c.name;
  }
  // And the sound blob opens.
  auto inner = std::make_shared<ScriptedStorage>();
  inner->blobs[id.to_string()] = sealed;
  EncryptedPeerStorage storage(inner, store::StorageKeys{{kEpoch, storage_key()}});
  auto r = block_on(storage.get_blob(id));
  ASSERT_TRUE(r && *r && r->value());
  EXPECT_EQ(r->value()->view(), "segment bytes");
}

TEST(PeerStorageLayers, AnEncryptedSnapshotLoadsThroughItsKeyManifest) {
  HandStore s;
  // Must come before `publish`, so that segments, manifest and the ids in the root all belong to
  // the encrypted form.
  s.encrypt();
  const Published p = publish(s);
  Loaded r = load(opened(s.storage(), kek_keyring()));
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message());
  EXPECT_TRUE(all_datoms((*r)->db) == p.datoms);
  // Read as plain storage, the first blob is no manifest and no segment.
  Loaded raw = load(s.storage());
  ASSERT_FALSE(raw.has_value());
}

struct ManifestFault {
  const char* name;
  std::string manifest;  // empty: no key manifest root
  bool keyring;
  std::string message;  // empty: the storage is used unencrypted
};

TEST(PeerStorageLayers, KeyManifestFaultsAndUnencryptedStorage) {
  // The last field is a bare 00 where `encrypt` writes a wrapped key. That is enough here because
  // each case using this line expects an error other than a failed unwrap.
  const std::string key_line = "1 1 aes-256 active 0 0 0 00";
  const std::vector<ManifestFault> faults = {
      {"no manifest, with a keyring", "", true, ""},
      {"a manifest without storage keys", "zetrel-keys-v1\nkek-test\n0\n0\n", true, ""},
      {"missing kek line", "zetrel-keys-v1\n", true, "invalid key manifest: missing key-encryption key"},
      {"format too new", "zetrel-keys-v2\nkek-test\n0\n0\n", true,
       "key manifest format 2 is newer than supported format 1"},
      {"unknown algorithm", "zetrel-keys-v1\nkek-test\n1\n1 1 aes-128 active 0 0 0 00\n0\n", true,
       "unsupported storage encryption algorithm \"aes-128\""},
      {"two active epochs", "zetrel-keys-v1\nkek-test\n2\n" + key_line + "\n2 1 aes-256 active 0 0 0 00\n0\n", true,
       "invalid key manifest: more than one active storage-key epoch"},
      {"no keyring", "zetrel-keys-v1\nkek-test\n1\n" + key_line + "\n0\n", false,
       "database \"test\" is encrypted under key kek-test; no storage key is configured"},
      {"keyring without the kek", "zetrel-keys-v1\nother-kek\n1\n" + key_line + "\n0\n", true,
       "storage key unavailable: key other-kek has no material for epoch 1"},
  };
  for (const ManifestFault& f : faults) {
    HandStore s;
    if (!f.manifest.empty()) s.put_root("keys:test", bytes_of(f.manifest));
    const auto storage = s.storage();
    auto r = block_on(
        open_encrypted_storage(storage, "test", f.keyring ? kek_keyring() : std::shared_ptr<db::InMemoryKeyring>()));
    ASSERT_TRUE(r.has_value());
    if (f.message.empty()) {
      ASSERT_TRUE(r->has_value()) << f.name << ": " << r->error().message();
      // Compares pointers: storage without storage keys must come back as the very same object,
      // not inside a wrapper.
      EXPECT_EQ(r->value(), storage) << f.name;
    } else {
      ASSERT_FALSE(r->has_value()) << f.name;
      EXPECT_EQ(r->error().message(), f.message) << f.name;
      EXPECT_EQ(r->error().kind(), SnapshotError::Kind::Store) << f.name;
    }
  }
}

TEST(PeerStorageLayers, WithStorageCacheReturnsTheCachesOwnError) {
  HandStore s;
  store::testing::TempDir dir;
  ConnectConfig c;
  auto zero = c.with_storage_cache(s.storage(), {dir.path(), 0, 0});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text, "cache capacity must be non-zero");
  // A refused cache leaves the configuration as it was, with neither storage nor metrics set.
  EXPECT_FALSE(c.storage || c.cache_metrics);
  ASSERT_TRUE(c.with_storage_cache(s.storage(), {dir.path(), 1 << 20, 1 << 16}).has_value());
  EXPECT_TRUE(c.storage && c.cache_metrics);
  // Replacing the storage drops the metrics as well, since they belonged to the cache that is no
  // longer in use.
  c.with_storage(s.storage());
  EXPECT_FALSE(c.cache_metrics);
}

TEST(PeerStorageLayers, ACacheDirectoryOwnedByAnotherProcessIsRefused) {
  HandStore s;
  store::testing::TempDir dir;
  ConnectConfig first;
  ASSERT_TRUE(first.with_storage_cache(s.storage(), {dir.path(), 1 << 20, 1 << 16}).has_value());
  first = ConnectConfig();  // released (possibly shortly after, on the blocking pool)

  // Another process takes the directory's lock the way a cache does.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Built before the fork so the child needn't allocate: in the child of a threaded process, the
  // allocator's lock may have been held by a thread that no longer exists there.
  const std::string lock_path = (dir.path() / "LOCK").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    while (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::usleep(1000);
    (void)!::write(ready[1], "x", 1);
    // The child must keep its descriptor open to hold the lock and must not return into the test
    // runner, so it waits here to be killed. Its exit closes the descriptor and releases the lock.
    for (;;) ::pause();
  }
  char byte = 0;
  // Blocks until the child reports that it holds the lock; without this the cache below could take
  // the directory first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ConnectConfig c;
  auto refused = c.with_storage_cache(s.storage(), {dir.path(), 1 << 20, 1 << 16});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child has been killed and reaped, because a failing ASSERT leaves the
  // test at once and would otherwise leave the child running.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, store::IoError::Kind::WouldBlock);
  EXPECT_TRUE(refused.error().text.starts_with("segment cache directory is already owned: ")) << refused.error().text;
  EXPECT_FALSE(c.storage || c.cache_metrics);
  // Once that process is gone the directory opens again.
  EXPECT_TRUE(eventually([&] { return c.with_storage_cache(s.storage(), {dir.path(), 1 << 20, 1 << 16}).has_value(); }));
}

// ---- start-up from a snapshot, against a scripted transactor ----

TEST(SnapshotConnect, SubscribesFromTheSnapshotsBasisAndBackfillsFromThere) {
  HandStore s;
  const Published p = publish(s);
  ScriptedTransactor tx;
  const core::Datom later = user_datom(9, 1001, core::Value::str("later"), 7);
  // The handshake announces basis 7 and the snapshot ends at 5, so reports 6 and 7 are the gap
  // that has to be filled before the connection is usable.
  tx.push({{handshake_item(7), report_item(6, 1, {}), report_item(7, 2, {later})}, grpc::Status::OK, true});
  ConnectConfig c = fast_config({tx.endpoint()});
  c.with_storage(s.storage());
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  ASSERT_EQ(tx.calls().size(), 1u);
  // The subscription starts from the snapshot's basis, not from 0. The same value is the start of
  // the connection's history, as older transactions were never replayed one by one.
  EXPECT_EQ(tx.calls()[0].from_t, kBasis);
  EXPECT_EQ(conn->basis_t(), 7u);
  EXPECT_EQ(conn->history_from_t(), kBasis);
  std::vector<Datom> expected = p.datoms;
  const auto all = all_datoms(conn->db());
  EXPECT_TRUE(std::find(all.begin(), all.end(), later) != all.end());
  // Viewed as of the snapshot's basis, the backfilled datom from transaction 7 must disappear and
  // leave exactly what was published.
  EXPECT_TRUE(all_datoms(conn->db().as_of(kBasis)) == expected);
}

TEST(SnapshotConnect, AHandshakeAtTheSnapshotsBasisReturnsWithoutReadingFurther) {
  HandStore s;
  publish(s);
  ScriptedTransactor tx;
  v1::SubscribeItem broken = report_item(6, 1, {});
  // The handshake is already at basis 5, so there is no gap to fill. These bytes act as a
  // tripwire: a start that went on to decode the next report would return an error.
  broken.mutable_tx_report()->set_datoms("\xff\xff");  // would fail the start if it were read
  tx.push({{handshake_item(kBasis), broken}, grpc::Status::OK, true});
  ConnectConfig c = fast_config({tx.endpoint()});
  c.with_storage(s.storage());
  auto conn = try_connect(c);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(conn->db().basis_t(), kBasis);
}

TEST(SnapshotConnect, ASnapshotNewerThanTheTransactorIsRefused) {
  HandStore s;
  publish(s);
  ScriptedTransactor tx;
  // At basis 3 the transactor knows less than the snapshot's 5. Going on would put the peer ahead
  // of its own source, so the start must fail.
  tx.push({{handshake_item(3)}, grpc::Status::OK, true});
  ConnectConfig c = fast_config({tx.endpoint()});
  c.with_storage(s.storage());
  const PeerError e = await_error(Connection::connect(c));
  EXPECT_EQ(e.kind(), PeerError::Kind::Protocol);
  EXPECT_EQ(e.message(), "protocol error: published snapshot basis 5 is newer than transactor basis 3");
}

TEST(SnapshotConnect, StorageWithoutARootStartsFromBasisZero) {
  HandStore s;
  ScriptedTransactor tx;
  // With no snapshot and a handshake at 0 there is nothing to wait for, and a history starting at
  // 0 is complete.
  tx.push({{handshake_item(0)}, grpc::Status::OK, true});
  ConnectConfig c = fast_config({tx.endpoint()});
  c.with_storage(s.storage());
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  EXPECT_EQ(tx.calls().at(0).from_t, 0u);
  EXPECT_EQ(conn->history_from_t(), 0u);
}

}  // namespace
}  // namespace zetrel::peer::testing
