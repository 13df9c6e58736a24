// Publication: the people workload published to each store, plain and
// encrypted, and read back with the peer's own readers and decoders, step by
// step as the peer loads a snapshot (store/, crypt/, protocol/).

#include "transactor/publisher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "bench/workload.h"
#include "crypt/blob.h"
#include "db/bootstrap.h"
#include "db/keyring.h"
#include "protocol/payload_codec.h"
#include "runtime/runtime.h"
#include "store/db_root.h"
#include "store/fs_store.h"
#include "store/index_manifest.h"
#include "store/segment.h"
#include "store/pg_blob_store.h"
#include "store/tabul_blob_store.h"
#include "tests/bench/sha256.h"
#include "tests/store/pg_server_fixture.h"
#include "tests/store/store_fixture.h"

namespace zetrel::transactor {
namespace {

namespace fs = std::filesystem;
using core::Datom;
using store::BlobId;
using store::testing::TempDir;

constexpr std::size_t kPeople = 20'000;
// The digest that the dump of a published and reloaded snapshot must have. A change to the
// generated people or to the form of the dump changes it.
constexpr char kPublishedSha256[] = "24af58437e1cd33941bcc5d05e6ec68c0cf8db19008cc5231ac0a109fa34a1b1";
// Used as the t of the last load transaction. The division drops a remainder, so kPeople has to
// stay a multiple of kPeoplePerTransaction.
constexpr std::uint64_t kLoadTxs = kPeople / bench::kPeoplePerTransaction;
constexpr std::uint64_t kMoreTxs = 10;
const std::string kDb = "people";

// Transactions are one minute apart, so an instant between two of them belongs to one t: t = 150
// is at 1,700,009,000,000.
std::int64_t instant_of(std::uint64_t t) { return 1'700'000'000'000 + static_cast<std::int64_t>(t) * 60'000; }

// The common input of the snapshot tests. Both database values share the attributes and people,
// and more continues from loaded, so the two differ by exactly kMoreTxs transactions.
struct Workload {
  bench::PeopleAttrs attrs;
  std::vector<bench::Person> people;
  db::Db loaded;  // the load transactions, t = 1 .. kLoadTxs
  db::Db more;    // then kMoreTxs transactions changing salaries and adding people
};

// kMoreTxs transactions: each changes the salary of 10 early people (a
// retraction and an assertion) and adds one new person.
db::Db apply_more(db::Db db, const Workload& w) {
  for (std::uint64_t i = 0; i < kMoreTxs; ++i) {
    const std::uint64_t t = kLoadTxs + 1 + i;
    const core::EntityId tx = core::EntityId::tx(t);
    std::vector<Datom> datoms;
    for (std::uint64_t k = 0; k < 10; ++k) {
      // Transaction i takes people i * 10 to i * 10 + 9, so i = 3 and k = 4 change people[34].
      // Over ten transactions 100 different people are touched, each once.
      const bench::Person& p = w.people[i * 10 + k];
      const core::EntityId e = bench::person_entity(p.number);
      // The retraction has to name the value held now, which is the generated salary because
      // nobody is changed twice. The last argument tells a retraction (false) from an assertion
      // (true).
      datoms.emplace_back(e, w.attrs.salary, core::Value::long_(p.salary), tx, false);
      datoms.emplace_back(e, w.attrs.salary, core::Value::long_(p.salary + 1), tx, true);
    }
    // The new numbers run from 20,001 to 20,010, beyond the generated people, so dump_of passes
    // over them.
    const core::EntityId added = bench::person_entity(kPeople + 1 + i);
    datoms.emplace_back(added, w.attrs.name, core::Value::str("Newcomer"), tx, true);
    datoms.emplace_back(added, w.attrs.age, core::Value::long_(30), tx, true);
    // Each step yields a new value and rebinds the local db; the database the caller passed in
    // stays as it was.
    db = db.with_transaction_at(t, instant_of(t), datoms);
  }
  return db;
}

const Workload& workload() {
  // Built on first use and then shared, since loading 20,000 people for each test would be slow.
  // The pointer is never deleted, so no destructor runs at program exit.
  static const Workload* w = [] {
    auto* w = new Workload;
    core::Schema schema;
    core::Idents idents;
    bench::add_people_schema(w->attrs, schema, idents);
    auto interner = std::make_shared<core::KeywordInterner>();
    w->people = bench::generate_people(kPeople);
    // The transactions and the database use one interner, so the keyword values written into the
    // datoms can be resolved by the database.
    const auto txs = bench::load_transactions(w->people, w->attrs, *interner);
    db::Db db = db::Db::with_schema(schema).with_naming(idents, interner);
    // txs[0] becomes t = 1; t = 0 stands for a database without transactions.
    for (std::size_t i = 0; i < txs.size(); ++i) db = db.with_transaction_at(i + 1, instant_of(i + 1), txs[i]);
    w->loaded = db;
    // Needs w->people and w->attrs to be filled already, because it reads both through *w.
    w->more = apply_more(db, *w);
    return w;
  }();
  return *w;
}

// Walks the whole EAVT index without bounds. The order is that of the published segments, so
// callers can compare the result element by element.
std::vector<Datom> current_datoms(const db::Db& db) {
  std::vector<Datom> out;
  for (const auto& e : db.datoms(core::IndexOrder::Eavt, std::nullopt, std::nullopt, nullptr)) out.push_back(e.datom());
  return out;
}

std::shared_ptr<const crypt::SecretKey> test_kek() {
  // The key is random in each run but static, so that the writer that wraps a storage key and the
  // reader that unwraps it get the same one.
  static const auto kek = *crypt::SecretKey::random();
  return kek;
}
const crypt::KeyId& test_kek_id() {
  static const auto id = *crypt::KeyId::make("kek-test");
  return id;
}

// ---- The stores, as the transactor writes them and the peer reads them ----

enum class Kind { Fs, Sqlite, Pg };

// One parameter of StoreTest: which store to use and whether its blobs are encrypted.
struct StoreCase {
  Kind kind;
  bool encrypted;
};

// The result becomes part of the test name, such as SqliteEncrypted, so it must be unique for each
// case and hold only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<StoreCase>& info) {
  const char* kind = info.param.kind == Kind::Fs ? "Fs" : info.param.kind == Kind::Sqlite ? "Sqlite" : "Pg";
  return std::string(kind) + (info.param.encrypted ? "Encrypted" : "Plain");
}

// The peer's read side of one store: the store's own get and get_root (which
// verify digests), then, for an encrypted database, the steps of
// EncryptedPeerStorage.
class PeerReader {
 public:
  // `location` is a directory, a file, or for PostgreSQL the connection string.
  PeerReader(Kind kind, const fs::path& location) {
    // Fills exactly one of fs_, pg_ and tabul_. The read methods go by which one is filled and do
    // not look at the kind again.
    if (kind == Kind::Fs) {
      fs_.emplace(*store::FsStore::open(location));
    } else if (kind == Kind::Pg) {
      // The connection string travels in an fs::path, which keeps the text as given as long as
      // nobody normalises it; its double slash would not survive that.
      auto opened = store::PgBlobStore::open_existing(location.string());
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      pg_.emplace(std::move(*opened));
    } else {
      auto opened = store::TabulBlobStore::open_existing(location);
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      tabul_.emplace(std::move(*opened));
    }
  }

  // The answer has two levels: an error, or an optional that is empty when the store has no such
  // blob. Callers have to test both before reading bytes.
  store::BlobResult raw(const BlobId& id) const {
    return fs_ ? fs_->get_now(id) : pg_ ? pg_->get_now(id) : tabul_->get_now(id);
  }
  store::BlobResult root(const std::string& name) const {
    return fs_ ? fs_->get_root_now(name) : pg_ ? pg_->get_root_now(name) : tabul_->get_root_now(name);
  }

  // open_encrypted_storage: the key manifest, unwrapped with a keyring that
  // holds the key-encryption key.
  void open_encryption(const std::string& db_name) {
    auto bytes = root(store::keys_root_name(db_name));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    // A database without a keys root is plain. Returning here leaves keys_ empty, and encrypted()
    // then reports false.
    if (!*bytes) return;
    auto manifest = store::KeyManifest::decode((**bytes).span());
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    // A manifest can exist for class keys alone; the blobs are then stored plain.
    if (!manifest->encrypts_storage()) return;
    db::InMemoryKeyring keyring;
    // Added under epoch 1, the kek_epoch that a newly created manifest records for its storage
    // key.
    keyring.add(test_kek_id(), 1, test_kek());
    auto keys = runtime::block_on(store::KeyManifest::unwrap_storage_keys(*manifest, keyring));
    // Two layers are checked: the outer result of running the task, then the result of the
    // unwrapping itself.
    ASSERT_TRUE(keys.has_value());
    ASSERT_TRUE(keys->has_value()) << (*keys).error().message();
    keys_ = std::move(**keys);
  }
  bool encrypted() const { return keys_.has_value(); }

  // EncryptedPeerStorage::get_blob, or the plain blob.
  std::expected<core::ByteVec, std::string> blob(const BlobId& id) const {
    auto got = raw(id);
    if (!got) return std::unexpected(got.error().message());
    if (!*got) return std::unexpected("reachable blob is missing: " + id.to_string());
    const core::ByteSpan bytes = (**got).span();
    // A plain blob is returned as a copy, since the bytes are only a view into got, which ends
    // with this call.
    if (!keys_) return core::ByteVec(bytes.begin(), bytes.end());
    // The id is the digest of the bytes as stored, so for an encrypted blob it has to be checked
    // before decryption; the plain content would not match it.
    if (!store::matches_digest(id, bytes)) return std::unexpected("blob content did not match digest");
    auto header = crypt::parse_blob_header(bytes);
    if (!header) return std::unexpected(header.error().message());
    // The blob's header names the epoch of its key. An epoch the manifest did not provide is an
    // error of its own, distinct from a failed decryption.
    auto key = keys_->find(header->epoch);
    if (key == keys_->end()) return std::unexpected("unavailable epoch");
    auto plain = crypt::decrypt_blob(*key->second, bytes);
    if (!plain) return std::unexpected(plain.error().message());
    return std::move(*plain);
  }

 private:
  // One of the three stores is set by the constructor. keys_ is set by open_encryption alone and
  // decides whether blob() decrypts.
  std::optional<store::FsStore> fs_;
  std::optional<store::TabulBlobStore> tabul_;
  std::optional<store::PgBlobStore> pg_;
  std::optional<store::StorageKeys> keys_;
};

// What one load yields. The datoms are joined in segment order, and segments lists the blobs that
// hold keys, without the manifest that leads to them.
struct Snapshot {
  store::DbRoot root;
  protocol::MetadataPayload meta;
  std::vector<Datom> datoms;
  std::vector<BlobId> segments;
};

// load_current_snapshot, step by step; `root_bytes` replaces the database
// root read from the store when given.
std::expected<Snapshot, std::string> load_snapshot(const PeerReader& reader, const std::string& db_name,
                                                   std::optional<core::ByteVec> root_bytes = std::nullopt) {
  // A given root allows an older snapshot to be loaded after the store's root has moved on.
  if (!root_bytes) {
    auto got = reader.root(store::db_root_name(db_name));
    if (!got) return std::unexpected(got.error().message());
    if (!*got) return std::unexpected("no root");
    root_bytes = core::ByteVec((**got).span().begin(), (**got).span().end());
  }
  auto root = store::DbRoot::decode(*root_bytes);
  if (!root) return std::unexpected("malformed root");
  if (!root->index_roots) return std::unexpected("root without indexes");
  // Read from the store even when root_bytes was given, so an older root is combined with the
  // latest metadata.
  auto meta_bytes = reader.root(store::meta_root_name(db_name));
  if (!meta_bytes || !*meta_bytes) return std::unexpected("no metadata root");
  auto meta = protocol::decode_metadata((**meta_bytes).span());
  if (!meta) return std::unexpected(meta.error().message());
  Snapshot snap{*root, std::move(*meta), {}, {}};
  // Only the first of the index roots is followed, with its keys read in EAVT order. The
  // publication test checks separately that all four name the same blob.
  const BlobId top = (*root->index_roots)[0];
  auto top_bytes = reader.blob(top);
  if (!top_bytes) return std::unexpected(top_bytes.error());
  snap.segments = {top};
  // The root names either a manifest that lists the segments or a single segment itself. In the
  // second case the list keeps just top.
  if (store::snapshot::is_index_manifest(*top_bytes)) {
    auto children = store::snapshot::decode_index_manifest(*top_bytes);
    if (!children) return std::unexpected(children.error().message());
    snap.segments = std::move(*children);
  }
  for (const BlobId& id : snap.segments) {
    // When top is the segment its bytes are already at hand and are not read again.
    auto segment = id == top ? top_bytes : reader.blob(id);
    if (!segment) return std::unexpected(segment.error());
    // The callback has no result to return, so a key that does not decode is noted here and
    // reported once the walk is over.
    std::string failure;
    auto walked = store::snapshot::for_each_segment_key(*segment, [&](core::ByteSpan key) {
      auto d = Datom::from_key(core::IndexOrder::Eavt, key);
      if (d) snap.datoms.push_back(std::move(*d));
      else failure = "undecodable key";
    });
    if (!walked) return std::unexpected(walked.error().message());
    if (!failure.empty()) return std::unexpected(failure);
  }
  return snap;
}

using bench::testing::sha256_hex;

// The canonical dump of the people found in `snap`. A database keeps a
// person's follows as a set, so their draw order is not stored: each
// person's decoded follows are put in the generator's draw order (a follow
// the generator did not draw goes last and spoils the dump).
std::string dump_of(const Snapshot& snap, const Workload& w) {
  // Rebuilds the people from datoms alone, so a lost or altered value changes the dump. A person
  // without datoms keeps the defaults and spoils it as well.
  std::vector<bench::Person> people(kPeople);
  const auto name_index = [](std::string_view text, const auto& names) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), text) - names.begin());
  };
  std::vector<std::vector<std::uint64_t>> follows(kPeople);
  for (const Datom& d : snap.datoms) {
    // Keeps the generated people, numbered 1 to kPeople in partition 2, and passes over
    // transaction entities and the people added later. Past this line n - 1 is a valid index.
    if (d.e().partition() != 2 || d.e().t() == 0 || d.e().t() > kPeople) continue;
    const std::uint64_t n = d.e().t();
    bench::Person& p = people[n - 1];
    p.number = n;
    if (d.a() == w.attrs.name) p.first = name_index(d.v().as_str(), bench::kFirstNames);
    if (d.a() == w.attrs.last_name) p.last = name_index(d.v().as_str(), bench::kLastNames);
    // Resolved with the interner from the published metadata and not with the workload's, so this
    // also checks that the keywords were published with their numbers.
    if (d.a() == w.attrs.sex) p.male = snap.meta.interner.resolve(d.v().as_keyword())->text() == "male";
    if (d.a() == w.attrs.age) p.age = d.v().as_long();
    if (d.a() == w.attrs.salary) p.salary = d.v().as_long();
    if (d.a() == w.attrs.follows) follows[n - 1].push_back(d.v().as_ref().t());
  }
  for (std::size_t i = 0; i < kPeople; ++i) {
    const auto& drawn = w.people[i].follows;
    // The rank is the position in the generator's list: with 7, 3, 9 drawn and 3, 7, 9 decoded,
    // the ranks 1, 0, 2 bring back 7, 3, 9. A number not drawn ranks past the end.
    auto rank = [&](std::uint64_t f) { return std::find(drawn.begin(), drawn.end(), f) - drawn.begin(); };
    std::sort(follows[i].begin(), follows[i].end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    people[i].follows = follows[i];
  }
  return bench::canonical_dump(people);
}

// Runs each test against every store, plain and encrypted. A test opens a writer, asks for the
// encryption, publishes, and only then makes a reader, because a reader loads the storage keys
// once, when it is made.
class StoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  // Each PostgreSQL test gets a database of its own on the shared server, so no rows of another
  // test are counted or read.
  void SetUp() override {
    if (GetParam().kind == Kind::Pg) pg_db_ = pg().create_database();
  }
  static store::testing::PgServer& pg() { return store::testing::PgServer::instance(); }

  // Gives the same place on every call within a test, which is how the writer, the reader and
  // stored_blobs meet on one store.
  fs::path location() const {
    switch (GetParam().kind) {
      case Kind::Fs: return dir_.path() / "store";
      case Kind::Sqlite: return dir_.path() / "storage.db";
      case Kind::Pg: return pg().url(pg_db_);
    }
    return {};
  }

  std::unique_ptr<StorageWriter> open_writer() const {
    auto w = GetParam().kind == Kind::Fs       ? open_fs_writer(location())
             : GetParam().kind == Kind::Sqlite ? open_sqlite_writer(location())
                                               : open_pg_writer(location().string());
    EXPECT_TRUE(w.has_value()) << w.error().message;
    return std::move(*w);
  }

  // The storage key when the case is encrypted.
  std::optional<StorageEncryption> encryption(StorageWriter& writer) const {
    // Tests turn an empty result into a null pointer for publish_snapshot, which then writes plain
    // blobs. For an encrypted case the first call on a new store also writes the key manifest,
    // which the reader needs later.
    if (!GetParam().encrypted) return std::nullopt;
    auto e = load_or_create_encryption(writer, kDb, test_kek_id(), *test_kek());
    EXPECT_TRUE(e.has_value()) << e.error().message;
    return std::move(*e);
  }

  PeerReader reader() const {
    PeerReader r(GetParam().kind, location());
    r.open_encryption(kDb);
    // Catches a store that has keys when it should not, or the reverse, before any blob is read.
    EXPECT_EQ(r.encrypted(), GetParam().encrypted);
    return r;
  }

  // Blob files or rows in the store.
  std::size_t stored_blobs() const {
    // Looks into the store directly and not through the writer, so the count shows what was really
    // kept.
    if (GetParam().kind == Kind::Fs) {
      std::size_t n = 0;
      for (const auto& e : fs::directory_iterator(location() / "blobs")) n += e.is_regular_file() ? 1 : 0;
      return n;
    }
    if (GetParam().kind == Kind::Pg) {
      return std::stoul(pg().query_value(pg_db_, "SELECT count(*) FROM zetrel_blobs"));
    }
    // A separate read-only connection, opened while the test's writer still has the file open.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(location().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM zetrel_blobs", -1, &stmt, nullptr);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    // The statement has to be finalised before the close; sqlite3_close refuses a connection that
    // still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  TempDir dir_;
  std::string pg_db_;
};

TEST_P(StoreTest, APublishedSnapshotReadsBackAsThePeerReadsIt) {
  const Workload& w = workload();
  auto writer = open_writer();
  const auto enc = encryption(*writer);
  auto stats = publish_snapshot(*writer, kDb, w.loaded, enc ? &*enc : nullptr);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  const std::vector<Datom> expected = current_datoms(w.loaded);
  // Each person has ten current datoms, and each load transaction adds one for its instant:
  // 200,000 plus kLoadTxs.
  EXPECT_EQ(expected.size(), kPeople * 10 + kLoadTxs);
  EXPECT_EQ(stats->basis_t, kLoadTxs);
  EXPECT_EQ(stats->datoms, expected.size());

  const PeerReader r = reader();
  auto snap = load_snapshot(r, kDb);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->root.version, 4u);
  EXPECT_EQ(snap->root.basis_t, kLoadTxs);
  // The root carries the number of datoms here, which a reader can use to tell whether it has got
  // all of them.
  EXPECT_EQ(snap->root.first_counter, expected.size());
  const auto& roots = *snap->root.index_roots;
  EXPECT_TRUE(roots[0] == roots[1] && roots[1] == roots[2] && roots[2] == roots[3]);
  EXPECT_GT(snap->segments.size(), 1u);
  // One blob more than the segments: the manifest that lists them.
  EXPECT_EQ(stats->blobs, snap->segments.size() + 1);
  ASSERT_EQ(snap->datoms.size(), expected.size());
  EXPECT_TRUE(snap->datoms == expected) << "the published datoms differ from the database's current datoms";

  // Segments hold about kSegmentBytes each.
  for (const BlobId& id : snap->segments) {
    const auto plain = r.blob(id);
    ASSERT_TRUE(plain.has_value());
    // Segment ends depend on the content, so sizes vary and only an upper bound can be checked. It
    // applies to the decrypted size.
    EXPECT_LE(plain->size(), 4 * kSegmentBytes + 4096);
  }

  // The stored bytes are encrypted blobs exactly when the case says so.
  auto raw_top = r.raw(roots[0]);
  ASSERT_TRUE(raw_top && *raw_top);
  // A view into raw_top, which has to stay alive until the comparison is done.
  const auto top = (**raw_top).span();
  // The size is tested first, because std::equal reads as many bytes from top as the magic has and
  // would run past a shorter blob.
  const bool sealed = top.size() >= 8 && std::equal(crypt::kBlobMagic.begin(), crypt::kBlobMagic.end(), top.begin());
  EXPECT_EQ(sealed, GetParam().encrypted);

  // The metadata: the schema (V2), the idents and the keywords.
  EXPECT_NE(snap->meta.schema.get(w.attrs.follows), nullptr);
  EXPECT_EQ(snap->meta.idents.entid(core::Keyword::parse("person/name")), w.attrs.name);
  // Comparing lengths first gives a hint when the digest below differs: missing data changes the
  // length, altered data may not.
  EXPECT_EQ(dump_of(*snap, w).size(), bench::canonical_dump(w.people).size());
  EXPECT_EQ(sha256_hex(dump_of(*snap, w)), kPublishedSha256);

  // A peer starting from the snapshot has the transaction instants.
  auto interner = std::make_shared<core::KeywordInterner>(snap->meta.interner);
  // Starts a database from published parts only; nothing of the workload's own database is passed
  // in.
  const db::Db started = db::Db::from_current_snapshot(snap->root.basis_t, snap->meta.schema, snap->meta.idents,
                                                       interner, snap->datoms);
  // One millisecond after transaction 150 and long before 151, which follows a minute later, so
  // the instant has to resolve to 150.
  EXPECT_EQ(started.as_of_instant(instant_of(150) + 1).view(), db::DbView::as_of(150));
  EXPECT_EQ(current_datoms(started), expected);
  std::size_t instants = 0;
  for (const Datom& d : snap->datoms) instants += d.a() == db::attr_id::kTxInstant ? 1 : 0;
  // Every transaction's instant must be among the datoms, not just the latest, or the lookup by
  // instant above could not work for older ones.
  EXPECT_EQ(instants, kLoadTxs);

  auto basis = published_basis(*writer, kDb);
  ASSERT_TRUE(basis.has_value());
  EXPECT_EQ(*basis, kLoadTxs);
}

TEST_P(StoreTest, ASecondPublicationWinsAndTheFirstStaysReadable) {
  const Workload& w = workload();
  auto writer = open_writer();
  const auto enc = encryption(*writer);
  ASSERT_TRUE(publish_snapshot(*writer, kDb, w.loaded, enc ? &*enc : nullptr).has_value());
  // The root bytes are kept now, because the second publication replaces the root under the same
  // name.
  auto first_root = writer->get_root(store::db_root_name(kDb));
  ASSERT_TRUE(first_root && *first_root);
  const std::size_t blobs_before = stored_blobs();

  auto stats = publish_snapshot(*writer, kDb, w.more, enc ? &*enc : nullptr);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  const PeerReader r = reader();
  auto latest = load_snapshot(r, kDb);
  ASSERT_TRUE(latest.has_value()) << latest.error();
  EXPECT_EQ(latest->root.basis_t, kLoadTxs + kMoreTxs);
  EXPECT_TRUE(latest->datoms == current_datoms(w.more));
  // Works only if the second publication left the blobs of the first in place.
  auto earlier = load_snapshot(r, kDb, **first_root);
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  EXPECT_EQ(earlier->root.basis_t, kLoadTxs);
  EXPECT_TRUE(earlier->datoms == current_datoms(w.loaded));

  // Content-defined segments: only those around the changes are new.
  const std::size_t added = stored_blobs() - blobs_before;
  // The changes touch the first 100 people, ten new ones and ten transactions, and EAVT order
  // keeps each group together, so few segments differ. Had blobs been removed, the unsigned
  // difference would wrap to a huge number and fail here too.
  EXPECT_LT(added, latest->segments.size() / 2) << "of " << latest->segments.size() << " segments";
  if (GetParam().encrypted) EXPECT_GT(stats->reused, latest->segments.size() / 2);
  std::printf("second publication: %zu of %zu segments new\n", added, latest->segments.size());
}

// Records the calls a publication makes, in order.
class RecordingWriter final : public StorageWriter {
 public:
  // Keeps a reference, so the wrapped writer has to outlive this one.
  explicit RecordingWriter(StorageWriter& inner) : inner_(inner) {}
  // One entry for each write call; roots tells a put_roots call from a put_blobs call. Reads
  // through get_root are passed on without an entry.
  struct Call {
    bool roots;
    std::vector<std::string> names;  // blob ids or root names
  };
  std::expected<void, PublishError> put_blobs(
      const std::vector<std::pair<BlobId, core::ByteVec>>& blobs) override {
    // Recorded before the call is passed on, so a call that fails is listed too.
    Call c{false, {}};
    for (const auto& b : blobs) c.names.push_back(b.first.to_string());
    calls.push_back(std::move(c));
    return inner_.put_blobs(blobs);
  }
  std::expected<void, PublishError> put_roots(
      const std::vector<std::pair<std::string, core::ByteVec>>& roots) override {
    Call c{true, {}};
    for (const auto& root : roots) c.names.push_back(root.first);
    calls.push_back(std::move(c));
    return inner_.put_roots(roots);
  }
  std::expected<std::optional<core::ByteVec>, PublishError> get_root(const std::string& name) override {
    return inner_.get_root(name);
  }
  std::vector<Call> calls;

 private:
  StorageWriter& inner_;
};

TEST_P(StoreTest, TheDatabaseRootIsWrittenLast) {
  const Workload& w = workload();
  auto inner = open_writer();
  RecordingWriter writer(*inner);
  // Goes through the recording writer as well, so that the write of the key manifest shows up as
  // the first call.
  const auto enc = encryption(writer);
  ASSERT_TRUE(publish_snapshot(writer, kDb, w.loaded, enc ? &*enc : nullptr).has_value());

  std::size_t i = 0;
  if (GetParam().encrypted) {
    ASSERT_TRUE(writer.calls.at(0).roots);
    EXPECT_EQ(writer.calls[0].names, std::vector<std::string>{store::keys_root_name(kDb)});
    i = 1;
  }
  std::set<std::string> written;
  // Leaves out the last call, which is checked on its own. Writing i + 1 on the left avoids size()
  // - 1, which would wrap for an empty list.
  for (; i + 1 < writer.calls.size(); ++i) {
    ASSERT_FALSE(writer.calls[i].roots) << "a root before the last call";
    written.insert(writer.calls[i].names.begin(), writer.calls[i].names.end());
  }
  const auto& last = writer.calls.back();
  ASSERT_TRUE(last.roots);
  // Both roots go in a single call, the metadata before the database root, so a reader that finds
  // the new database root can find its metadata.
  EXPECT_EQ(last.names, (std::vector<std::string>{store::meta_root_name(kDb), store::db_root_name(kDb)}));
  // Every blob the root reaches was written before it.
  auto snap = load_snapshot(reader(), kDb);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  // The blob named by the root is checked by itself, because segments does not contain it when it
  // is a manifest.
  EXPECT_TRUE(written.contains((*snap->root.index_roots)[0].to_string()));
  for (const BlobId& id : snap->segments) EXPECT_TRUE(written.contains(id.to_string()));
}

// A reader open on the store keeps loading snapshots while publications
// switch the root back and forth: every load succeeds and is one of the two
// snapshots, whole.
TEST_P(StoreTest, AReaderIsNeverBlockedAndAlwaysSeesAWholeSnapshot) {
  const Workload& w = workload();
  auto writer = open_writer();
  const auto enc = encryption(*writer);
  ASSERT_TRUE(publish_snapshot(*writer, kDb, w.loaded, enc ? &*enc : nullptr).has_value());
  // Computed before the thread starts, which then only reads them.
  const std::vector<Datom> loaded = current_datoms(w.loaded), more = current_datoms(w.more);

  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  // failures and slowest_ms are plain variables: only the reader thread touches them while it
  // runs, and this thread reads them after the join.
  std::vector<std::string> failures;
  double slowest_ms = 0;
  std::thread peer([&] {
    const PeerReader r = reader();
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      auto snap = load_snapshot(r, kDb);
      slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start).count());
      if (!snap) {
        failures.push_back(snap.error());
        // A failed load is noted but not counted, so loads holds only those that returned a
        // snapshot.
        continue;
      }
      // The basis in the loaded root decides which of the two snapshots is expected, since either
      // may be current at that moment.
      const auto& want = snap->root.basis_t == kLoadTxs ? loaded : more;
      // The count comes from the same root as the datoms, so a mixture of two publications shows
      // up here or in the full comparison.
      if (snap->datoms.size() != snap->root.first_counter || snap->datoms != want) {
        failures.push_back("an incomplete snapshot at basis " + std::to_string(snap->root.basis_t));
      }
      ++loads;
    }
  });
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(publish_snapshot(*writer, kDb, w.more, enc ? &*enc : nullptr).has_value());
    ASSERT_TRUE(publish_snapshot(*writer, kDb, w.loaded, enc ? &*enc : nullptr).has_value());
  }
  // Eight publications may be over before the reader has loaded three times, so it gets up to 30
  // seconds more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loads.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // After this the thread's variables may be read without a lock.
  peer.join();
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed loads, the first: " << failures.front();
  std::printf("reader: %d whole loads during publication, slowest %.1f ms\n", loads.load(), slowest_ms);
}

TEST_P(StoreTest, AnEmptyDatabasePublishesOneEmptySegment) {
  core::Schema schema;
  core::Idents idents;
  bench::add_people_schema(bench::PeopleAttrs{}, schema, idents);
  const db::Db empty = db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
  auto writer = open_writer();
  const auto enc = encryption(*writer);
  auto stats = publish_snapshot(*writer, kDb, empty, enc ? &*enc : nullptr);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  auto snap = load_snapshot(reader(), kDb);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->root.basis_t, 0u);
  EXPECT_EQ(snap->segments.size(), 1u);
  // Compared with the database's own datoms, so the test does not depend on how a database without
  // transactions represents itself.
  EXPECT_EQ(snap->datoms, current_datoms(empty));
}

TEST_P(StoreTest, OnlyACurrentValueIsPublished) {
  auto writer = open_writer();
  // A view as of t = 3 is a past state and not the current value, so it has to be refused.
  auto refused = publish_snapshot(*writer, kDb, workload().loaded.as_of(3), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "database \"people\": publication failed: only a current database value can be published");
  auto basis = published_basis(*writer, kDb);
  ASSERT_TRUE(basis.has_value());
  // A store without a published database reports basis 0, which shows that the refusal came before
  // any root was written.
  EXPECT_EQ(*basis, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest,
                         ::testing::Values(StoreCase{Kind::Fs, false}, StoreCase{Kind::Fs, true},
                                           StoreCase{Kind::Sqlite, false}, StoreCase{Kind::Sqlite, true},
                                           StoreCase{Kind::Pg, false}, StoreCase{Kind::Pg, true}),
                         case_name);

// ---- Store specifics ----

TEST(SqliteWriter, ReadersOpenTheFileAfterTheWriterHasClosed) {
  TempDir dir;
  // The directory data does not exist yet; opening the writer has to create it.
  const fs::path file = dir.path() / "data" / "storage.db";
  {
    // The inner scope closes the writer, so the reader below depends on nothing that an open
    // writer would hold.
    auto writer = open_sqlite_writer(file);
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    ASSERT_TRUE(publish_snapshot(**writer, kDb, workload().loaded, nullptr).has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Tests only the bits for others; what the group may do is left open.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others may not read the store";
  auto snap = load_snapshot(PeerReader(Kind::Sqlite, file), kDb);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->root.basis_t, kLoadTxs);
  // A writer opened again on the file sees its roots.
  auto again = open_sqlite_writer(file);
  ASSERT_TRUE(again.has_value());
  auto basis = published_basis(**again, kDb);
  ASSERT_TRUE(basis.has_value());
  EXPECT_EQ(*basis, kLoadTxs);
}

// The writer creates the tables once, outlives a server restart between
// calls, and keeps the password of refused credentials out of its errors.
TEST(PgWriter, CreatesTheTablesOnceAndWritesAcrossAServerRestart) {
  auto& pg = store::testing::PgServer::instance();
  const std::string db = pg.create_database();
  // Includes 0 and 255, which would be lost if the bytes were handled as text on the way.
  const core::ByteVec bytes{0, 1, 2, 255};
  const BlobId id = store::digest(bytes);
  {
    auto writer = open_pg_writer(pg.url(db));
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    // The same blob twice in one call must not be an error. It counts as one row, as the count
    // further down shows.
    ASSERT_TRUE((*writer)->put_blobs({{id, bytes}, {id, bytes}}).has_value());
    ASSERT_TRUE((*writer)->put_roots({{"db:x", {1}}}).has_value());
  }
  // The tables exist by now, so this second open must not fail on creating them.
  auto writer = open_pg_writer(pg.url(db));
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // Each restart breaks the connection the writer holds. One comes before each of the three kinds
  // of call, so each has to connect again by itself.
  pg.restart();
  ASSERT_TRUE((*writer)->put_blobs({{id, bytes}}).has_value());
  pg.restart();
  // Replaces the value 1 stored under the same name before; get_root must return the new bytes.
  ASSERT_TRUE((*writer)->put_roots({{"db:x", bytes}}).has_value());
  pg.restart();
  auto root = (*writer)->get_root("db:x");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ(**root, bytes);
  // Three writes of one blob, two of them in a single call and one after a restart, left one row.
  EXPECT_EQ(pg.query_value(db, "SELECT count(*) FROM zetrel_blobs"), "1");

  // A role that writes rows but may not create tables starts on the tables
  // that exist. (The password is hexadecimal, so it can stand in the text of
  // the statement, which takes no parameters.)
  const std::string rows_password = store::testing::PgServer::random_hex(16);
  pg.exec(db, "CREATE ROLE rows_only LOGIN PASSWORD '" + rows_password + "'");
  // The role gets rights on the rows of the two tables and none to create anything.
  pg.exec(db, "GRANT SELECT, INSERT, UPDATE ON zetrel_blobs, zetrel_roots TO rows_only");
  auto rows_only = open_pg_writer("postgresql://rows_only:" + rows_password + "@127.0.0.1:" +
                                  std::to_string(pg.port()) + "/" + db);
  ASSERT_TRUE(rows_only.has_value()) << rows_only.error().message;
  ASSERT_TRUE((*rows_only)->put_roots({{"db:y", bytes}}).has_value());

  // Differs from the real password, so the server refuses it, and is distinctive enough to be
  // searched for in the message.
  const std::string wrong = "not-" + pg.password();
  auto refused = open_pg_writer(pg.url(db, wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("password authentication failed"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find(wrong), std::string::npos) << refused.error().message;
}

TEST(FsWriter, WritesTheStoreLayoutAndSkipsBlobsAlreadyPresent) {
  TempDir dir;
  auto writer = open_fs_writer(dir.path() / "store");
  ASSERT_TRUE(writer.has_value());
  const core::ByteVec bytes{1, 2, 3};
  const BlobId id = store::digest(bytes);
  // The duplicate in one call has to be accepted, as in the other stores.
  ASSERT_TRUE((*writer)->put_blobs({{id, bytes}, {id, bytes}}).has_value());
  const fs::path file = dir.path() / "store" / "blobs" / id.to_string();
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  const auto mtime = fs::last_write_time(file);
  // Leaves time for the clock to move on, so that a rewritten file would get a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*writer)->put_blobs({{id, bytes}}).has_value());
  EXPECT_EQ(fs::last_write_time(file), mtime) << "a present blob was written again";
  // Nothing may stay behind in tmp, not even for a blob that was skipped.
  EXPECT_TRUE(fs::is_empty(dir.path() / "store" / "tmp"));

  ASSERT_TRUE((*writer)->put_roots({{"db:x", bytes}}).has_value());
  auto root = (*writer)->get_root("db:x");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(**root, bytes);
  // Root names become file names, and this one would lead out of its directory, so it is refused.
  auto bad = (*writer)->put_roots({{"../x", bytes}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid root name \"../x\"");

  // Leftovers of an interrupted writer are removed when a writer opens.
  store::testing::write_file(dir.path() / "store" / "tmp" / "blob-1-7", bytes);
  // The first writer is still open here, so a second one can be opened on the same directory, and
  // opening it empties tmp.
  ASSERT_TRUE(open_fs_writer(dir.path() / "store").has_value());
  EXPECT_TRUE(fs::is_empty(dir.path() / "store" / "tmp"));
}

// ---- Storage encryption ----

std::string hex(core::ByteSpan bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The high half of the byte comes first, so 0xaf becomes af.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(StorageEncryption, TheKeyIsCreatedOnceAndOpenedAfterwards) {
  TempDir dir;
  auto writer = *open_fs_writer(dir.path());
  auto created = load_or_create_encryption(*writer, kDb, test_kek_id(), *test_kek());
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // The first storage key has epoch 1. The blob header refers to keys by this number.
  EXPECT_EQ(created->epoch, 1u);
  ASSERT_EQ(created->manifest.storage_keys.size(), 1u);
  const auto& entry = created->manifest.storage_keys[0];
  EXPECT_EQ(entry.epoch, 1u);
  EXPECT_EQ(entry.kek_epoch, 1u);
  EXPECT_EQ(entry.state, store::StorageKeyState::Active);
  EXPECT_EQ(created->manifest.kek_id, test_kek_id());

  auto stored = writer->get_root(store::keys_root_name(kDb));
  ASSERT_TRUE(stored && *stored);
  auto decoded = store::KeyManifest::decode(**stored);
  ASSERT_TRUE(decoded.has_value());
  // What the call returned must equal what a reader will find in the store.
  EXPECT_EQ(*decoded, created->manifest);

  auto opened = load_or_create_encryption(*writer, kDb, test_kek_id(), *test_kek());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->manifest, created->manifest);
  // Equal key bytes show that the second call unwrapped the stored key and did not make a new one,
  // which could not open the blobs written before.
  EXPECT_TRUE(std::ranges::equal(opened->key->bytes(), created->key->bytes()));

  // Another key-encryption key: by id, or by material under the same id.
  const auto other_id = *crypt::KeyId::make("kek-other");
  // The key material is right and only the id differs, so the id recorded in the manifest is what
  // stops this call.
  auto wrong_id = load_or_create_encryption(*writer, kDb, other_id, *test_kek());
  ASSERT_FALSE(wrong_id.has_value());
  EXPECT_EQ(wrong_id.error().message,
            "database \"people\": its storage keys are wrapped under key-encryption key kek-test, not under the "
            "configured key kek-other");
  const auto other_kek = *crypt::SecretKey::random();
  // Here the id matches, so the difference shows only when unwrapping the key fails its
  // authentication.
  auto wrong_key = load_or_create_encryption(*writer, kDb, test_kek_id(), *other_kek);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message,
            "database \"people\": cannot unwrap its storage key: authentication failed");
  // Neither error may contain a key in hexadecimal, be it one of the two key-encryption keys or
  // the storage key.
  for (const auto* message : {&wrong_id.error().message, &wrong_key.error().message}) {
    EXPECT_EQ(message->find(hex(test_kek()->bytes())), std::string::npos);
    EXPECT_EQ(message->find(hex(other_kek->bytes())), std::string::npos);
    EXPECT_EQ(message->find(hex(created->key->bytes())), std::string::npos);
  }
}

TEST(StorageEncryption, AManifestWithoutStorageKeysGetsOneAndKeepsItsClasses) {
  TempDir dir;
  auto writer = *open_fs_writer(dir.path());
  // Names the key-encryption key old but has no storage key wrapped under it.
  store::KeyManifest classes_only{*crypt::KeyId::make("old"), {}, {}, 1};
  classes_only.class_keys.push_back({core::EntityId(7), 3, *crypt::KeyId::make("class key")});
  ASSERT_TRUE(writer->put_roots({{store::keys_root_name(kDb), classes_only.encode()}}).has_value());
  auto e = load_or_create_encryption(*writer, kDb, test_kek_id(), *test_kek());
  ASSERT_TRUE(e.has_value()) << e.error().message;
  // The class keys have to be carried over, because the new manifest replaces the old one under
  // the same root name.
  EXPECT_EQ(e->manifest.class_keys, classes_only.class_keys);
  EXPECT_EQ(e->manifest.storage_keys.size(), 1u);
  // The id changes from old to the configured one. That is allowed here, as no storage key
  // depended on the old id; with one present the call fails, as in the test above.
  EXPECT_EQ(e->manifest.kek_id, test_kek_id());
}

TEST(StorageEncryption, ABrokenManifestIsAnErrorNamingTheDatabase) {
  TempDir dir;
  auto writer = *open_fs_writer(dir.path());
  const std::string text = "zetrel-keys-v2\nk\n0\n0\n";
  ASSERT_TRUE(
      writer->put_roots({{store::keys_root_name(kDb), core::ByteVec(text.begin(), text.end())}}).has_value());
  auto e = load_or_create_encryption(*writer, kDb, test_kek_id(), *test_kek());
  // A manifest that cannot be read must not be taken for a missing one: a new manifest in its
  // place would lose the keys it holds.
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "database \"people\": key manifest format 2 is newer than supported format 1");
}

}  // namespace
}  // namespace zetrel::transactor
