// A peer starting from the snapshot the real transactor published, to the
// file-system store and to the SQLite file, plain and encrypted: it must end
// with the value a peer following the stream from basis 0 has, on every view
// the snapshot can answer; a warm segment cache must spare the store every
// read; and the hydrator must follow protection classes as they change.

#include <gtest/gtest.h>

#include "db/keyring.h"
#include "peer/snapshot_load.h"
#include "tests/db/protect_fixture.h"
#include "tests/peer/peer_fixture.h"
#include "tests/store/pg_server_fixture.h"

namespace zetrel::peer::testing {
namespace {

using transactor::StorageKind;

constexpr std::size_t kPeople = 3000;  // 30 load transactions, a few segments

struct StoreCase {
  StorageKind kind;
  bool encrypted;
};

// The result becomes part of the test name, such as SqliteEncrypted, so it has to be alphanumeric
// and differ between the cases.
std::string case_name(const ::testing::TestParamInfo<StoreCase>& info) {
  const auto kind = info.param.kind;
  return std::string(kind == StorageKind::Fs ? "Fs" : kind == StorageKind::Sqlite ? "Sqlite" : "Pg") +
         (info.param.encrypted ? "Encrypted" : "Plain");
}

Edn entity(std::uint64_t person) { return L(static_cast<std::int64_t>(bench::person_entity(person).value())); }

// Reads the whole store through `inner` and counts its blob reads.
class CountingStorage final : public PeerStorage {
 public:
  // Wraps a store without changing its answers. The count tells whether a start really read from
  // the store or was served from elsewhere.
  explicit CountingStorage(std::shared_ptr<const PeerStorage> inner) : inner_(std::move(inner)) {}
  runtime::Awaitable<PeerBlobResult> get_blob(store::BlobId id) const override {
    // Counted before the read is awaited, so a read that fails is included.
    blob_reads->fetch_add(1);
    co_return co_await inner_->get_blob(std::move(id));
  }
  // Root lookups are passed on uncounted; a count of zero therefore speaks of blobs only.
  runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const override {
    co_return co_await inner_->get_peer_root(std::move(name));
  }
  // Held through a pointer because get_blob is const: the pointer stays fixed while the number
  // behind it can still grow.
  std::shared_ptr<std::atomic<int>> blob_reads = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<const PeerStorage> inner_;
};

// Runs a real transactor on the store named by the parameter, with helpers to fill it, publish a
// snapshot and configure peers that start from that snapshot.
class SnapshotStart : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    auto o = test_options(dir_.path());
    o.storage = GetParam().kind;
    if (o.storage == StorageKind::Postgres) {
      auto& pg = store::testing::PgServer::instance();
      // A newly created database keeps a Postgres run apart from earlier ones. The URL is also
      // kept in pg_url_, since storage() must open the same database the server publishes to.
      o.pg_url = pg_url_ = pg.url(pg.create_database());
    }
    if (GetParam().encrypted) o.kek = test_kek();
    server_ = start_server(std::move(o));
    ASSERT_TRUE(server_);
  }

  // Returns the basis of the commit, or 0 after recording a failure, so that a caller can go on
  // without a fatal check.
  std::uint64_t commit(const Edn& forms) {
    auto r = transact(client_for(server_->endpoints().at(0)), forms);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message());
    return r ? r->basis_t() : 0;
  }

  // The people, then salary changes and retractions, published at the
  // returned basis; then more of both after it.
  std::pair<std::uint64_t, std::uint64_t> load_and_publish() {
    commit(people_schema_forms());
    const auto people = bench::generate_people(kPeople);
    for (const Edn& tx : people_forms(people)) commit(tx);
    // Before publishing, persons 1 to 5 get salaries 1001 to 1005 and persons 11 to 15 lose their
    // ages. These retractions are what a snapshot start cannot see in its history.
    for (std::uint64_t i = 1; i <= 5; ++i) {
      // Person numbers start at 1 and the vector at 0, so the age of entity(i + 10) is people[i +
      // 9].age. The retraction has to name the value that was loaded.
      commit(V({add(entity(i), "person/salary", L(1'000 + static_cast<std::int64_t>(i))),
                V({K("db/retract"), entity(i + 10), K("person/age"), L(people[i + 9].age)})}));
    }
    EXPECT_TRUE(server_->publish_now().has_value());
    // Read before any further commit, so it is the basis the snapshot was published at.
    const std::uint64_t published = *server_->basis_t("test");
    // After publishing, the same five salaries change again and persons 21 to 25 lose their ages.
    // These changes are not in the snapshot, so a peer started from it must pick them up from the
    // stream.
    for (std::uint64_t i = 1; i <= 5; ++i) {
      commit(V({add(entity(i), "person/salary", L(2'000 + static_cast<std::int64_t>(i))),
                V({K("db/retract"), entity(i + 20), K("person/age"), L(people[i + 19].age)}), named("n", "Newcomer")}));
    }
    return {published, *server_->basis_t("test")};
  }

  // A null storage is allowed for callers that go on to set one through with_storage_cache.
  ConnectConfig storage_config(std::shared_ptr<const PeerStorage> storage) const {
    ConnectConfig c = fast_config({server_->endpoints().at(0)});
    c.with_storage(std::move(storage));
    // Keys are configured only for the encrypted cases, so the plain ones also show that a start
    // needs no keyring.
    if (GetParam().encrypted) c.key_source = kek_keyring();
    return c;
  }
  std::shared_ptr<const PeerStorage> storage() const {
    return published_storage(GetParam().kind, dir_.path(), pg_url_);
  }

  std::string pg_url_;
  store::testing::TempDir dir_;
  store::testing::TempDir cache_dir_;
  // Declared last and so destroyed first: the server is gone before the temporary directories it
  // was using.
  std::unique_ptr<TransactorServer> server_;
};

TEST_P(SnapshotStart, EndsWithTheValueAStreamStartHasOnEveryViewFromTheSnapshotOn) {
  const auto [published, latest] = load_and_publish();
  // Equal values would leave nothing to follow after the snapshot, and the comparisons below would
  // not test the join between snapshot and stream.
  ASSERT_GT(latest, published);

  // This peer has no storage configured, so it replays the stream from basis 0 and serves as the
  // reference for the one that starts from the snapshot.
  auto from_stream = connect_ok(fast_config({server_->endpoints().at(0)}));
  auto counting = std::make_shared<CountingStorage>(storage());
  auto from_snapshot = connect_ok(storage_config(counting));
  ASSERT_TRUE(from_stream && from_snapshot);
  EXPECT_GT(counting->blob_reads->load(), 2) << "the eavt index is a manifest and its segments";

  // Both peers are brought to the same basis first; comparing them at different points of the
  // stream would give false differences.
  const db::Db stream = await_ok(from_stream->sync_to(latest));
  const db::Db snap = await_ok(from_snapshot->sync_to(latest));
  EXPECT_EQ(snap.basis_t(), latest);
  EXPECT_EQ(from_stream->history_from_t(), 0u);
  EXPECT_TRUE(stream.complete_history());
  // The snapshot peer's history starts at the published basis, which makes published the earliest
  // time its views can be compared with the other peer's.
  EXPECT_EQ(from_snapshot->history_from_t(), published);
  EXPECT_FALSE(snap.complete_history());

  const auto current = all_datoms(stream);
  // Guards against two empty results comparing equal: 3000 people with more than six datoms each
  // means over 18000.
  EXPECT_GT(current.size(), kPeople * 6);
  // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two collections of
  // this size.
  EXPECT_TRUE(all_datoms(snap) == current) << "current view";
  // Takes both ends of the range and their inner neighbours, where an off-by-one in joining
  // snapshot and stream would show.
  for (std::uint64_t t : {published, published + 1, latest - 1, latest}) {
    EXPECT_TRUE(all_datoms(snap.as_of(t)) == all_datoms(stream.as_of(t))) << "as of " << t;
    EXPECT_TRUE(all_datoms(snap.since(t)) == all_datoms(stream.since(t))) << "since " << t;
  }
  EXPECT_EQ(snap.idents().entid(core::Keyword::parse("person/follows")),
            stream.idents().entid(core::Keyword::parse("person/follows")));
  // Looking a view up by instant works only if the snapshot peer knows when the published
  // transaction happened, although it did not receive that transaction from the stream.
  EXPECT_EQ(snap.as_of_instant(stream.instants().instant_of(published).value_or(0)).view(),
            stream.as_of_instant(stream.instants().instant_of(published).value_or(0)).view());

  // Before the snapshot's basis the history is incomplete, as documented:
  // the retractions made before it are not there.
  EXPECT_LT(all_datoms(snap.history()).size(), all_datoms(stream.history()).size());

  // Both keep following.
  const std::uint64_t t = commit(V({named("z", "Zed")}));
  EXPECT_EQ(count_attr(await_ok(from_snapshot->sync_to(t)), "person/name"),
            count_attr(await_ok(from_stream->sync_to(t)), "person/name"));
}

TEST_P(SnapshotStart, AWarmSegmentCacheReadsNothingFromTheStore) {
  const auto [published, latest] = load_and_publish();
  // Both starts use this one configuration, and with it the same directory; that is how the second
  // finds what the first stored.
  const store::SegmentCacheConfig cache{cache_dir_.path(), 64 << 20, 16 << 20};

  auto cold_store = std::make_shared<CountingStorage>(storage());
  std::size_t segments = 0;
  {
    ConnectConfig c = storage_config(nullptr);
    // Sets the storage and the metrics on the config, which was made with neither.
    ASSERT_TRUE(c.with_storage_cache(cold_store, cache).has_value());
    ASSERT_TRUE(c.cache_metrics);
    auto conn = connect_ok(c);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->history_from_t(), published);
    // Read right after connecting, so it counts just what the start itself fetched. The warm start
    // is later held to the same number.
    segments = c.cache_metrics->store_fetches.load();
    EXPECT_GT(segments, 2u);
    EXPECT_EQ(static_cast<std::size_t>(cold_store->blob_reads->load()), segments);
    EXPECT_EQ(c.cache_metrics->disk_hits.load(), 0u);
    // Every fetched segment must have been admitted to disk; one left out would force the warm
    // start back to the store.
    EXPECT_EQ(c.cache_metrics->disk_admissions.load(), segments);
    EXPECT_TRUE(all_datoms(await_ok(conn->sync_to(latest))) ==
                all_datoms(await_ok(connect_ok(fast_config({server_->endpoints().at(0)}))->sync_to(latest))));
  }

  // The directory is released once the first cache has flushed.
  auto warm_store = std::make_shared<CountingStorage>(storage());
  ConnectConfig c = storage_config(nullptr);
  // Opening the cache may be refused while the first one still holds the directory, so it is
  // retried until it succeeds. The inner block above ends the first connection and config for this
  // reason.
  ASSERT_TRUE(eventually([&] { return c.with_storage_cache(warm_store, cache).has_value(); }));
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  EXPECT_EQ(c.cache_metrics->store_fetches.load(), 0u);
  EXPECT_EQ(warm_store->blob_reads->load(), 0);
  // The zeros above could also mean that no snapshot was loaded. Equal hits on disk show that the
  // same segments were read, just from the cache.
  EXPECT_EQ(c.cache_metrics->disk_hits.load(), segments);
  // There is no sync_to before this check: connecting must by itself bring the peer up to the
  // latest basis, including the commits made after the snapshot.
  EXPECT_EQ(conn->basis_t(), latest);

  // Another process's cache on the same directory: refused with the cache's
  // own error.
  ConnectConfig other = storage_config(nullptr);
  // The directory is still owned by the cache in c, which lives until the end of the test.
  auto refused = other.with_storage_cache(storage(), cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, store::IoError::Kind::WouldBlock);
  EXPECT_TRUE(refused.error().text.starts_with("segment cache directory is already owned: ")) << refused.error().text;
  // A refused cache must leave the config as it was, without a half-configured storage.
  EXPECT_FALSE(other.storage);
}

// Runs both tests on each of the three stores, plain and encrypted, six cases in all.
INSTANTIATE_TEST_SUITE_P(Stores, SnapshotStart,
                         ::testing::Values(StoreCase{StorageKind::Fs, false}, StoreCase{StorageKind::Fs, true},
                                           StoreCase{StorageKind::Sqlite, false},
                                           StoreCase{StorageKind::Sqlite, true},
                                           StoreCase{StorageKind::Postgres, false},
                                           StoreCase{StorageKind::Postgres, true}),
                         case_name);

// The peer must report the missing key and not quietly fall back to following the stream, which it
// could reach through the same endpoint.
TEST(SnapshotStartEncrypted, WithoutAKeyringTheStartFailsNamingTheKey) {
  store::testing::TempDir dir;
  auto o = test_options(dir.path());
  o.storage = StorageKind::Fs;
  o.kek = test_kek();
  auto server = start_server(std::move(o));
  ASSERT_TRUE(server);
  ASSERT_TRUE(transact(client_for(server->endpoints().at(0)), people_schema_forms()).has_value());
  ASSERT_TRUE(server->publish_now().has_value());
  ConnectConfig c = fast_config({server->endpoints().at(0)});
  // Storage is given but key_source is left unset, which is the one thing wrong with this config.
  c.with_storage(published_storage(StorageKind::Fs, dir.path()));
  const PeerError e = await_error(Connection::connect(c));
  EXPECT_EQ(e.kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(e.message(), "database \"test\" is encrypted under key kek-test; no storage key is configured");
}

// ---- the hydrator follows the protection classes ----

TEST(HydratorFollowsClasses, ANewClassOrARotatedEpochGetsItsKeysAndSealingWorks) {
  constexpr core::EntityId kPii{200};
  constexpr core::EntityId kVault{201};
  store::testing::TempDir dir;
  auto o = test_options(dir.path());
  transactor::ProtectionConfig protection;
  protection.classes.push_back({core::Keyword::parse("class/pii"), db::testing::make_class(kPii, "pii-key", 1)});
  o.protection = protection;
  auto server = start_server(std::move(o));
  ASSERT_TRUE(server);

  // All three keys are present from the start, including those for the epoch and the class added
  // later. Any change in the hydrator below therefore comes from the classes and not from the
  // keyring.
  auto keyring = std::make_shared<db::InMemoryKeyring>();
  keyring->add(*crypt::KeyId::make("pii-key"), 1, db::testing::key_from(0x10));
  keyring->add(*crypt::KeyId::make("pii-key"), 2, db::testing::key_from(0x20));
  keyring->add(*crypt::KeyId::make("vault-key"), 1, db::testing::key_from(0x30));
  ConnectConfig c = fast_config({server->endpoints().at(0)});
  c.key_source = keyring;
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);

  using Slots = std::vector<db::ClassKeys::Slot>;
  auto first = await_ok(conn->hydrator());
  // The keyring holds more, but the hydrator takes keys just for the classes and epochs the schema
  // currently names: kPii at epoch 1.
  EXPECT_EQ(first->keys().slots(), (Slots{{kPii, 1}}));
  EXPECT_EQ(await_ok(conn->hydrator()), first) << "unchanged classes: the same hydrator";

  // Describes a string attribute protected by the named class. The class must already be known to
  // the server when the attribute is transacted, so person/vault is added only after
  // set_protection.
  auto attr = [](const char* ident, const char* cls) {
    return M({{K("db/ident"), K(ident)},
              {K("db/valueType"), K("db.type/string")},
              {K("db/cardinality"), K("db.cardinality/one")},
              {K("db/protection"), K(cls)}});
  };
  await_ok(conn->transact({attr("person/ssn", "class/pii")}));
  await_ok(conn->transact({add(S("a"), "person/ssn", S("epoch-1-secret"))}));

  // Rotate pii to epoch 2 and add a vault class: the stream ends and the peer
  // takes a handshake with the new classes.
  protection.classes[0].cls.current_epoch = 2;
  protection.classes.push_back({core::Keyword::parse("class/vault"), db::testing::make_class(kVault, "vault-key", 1)});
  // The edits above changed a local copy; the server takes up the new classes with this call.
  server->set_protection(protection);
  // The change reaches the peer asynchronously, so the test waits until its schema shows both the
  // new class and the new epoch. Asking for the hydrator sooner could return the one for the old
  // classes.
  ASSERT_TRUE(eventually([&] {
    const auto* cls = conn->db().schema().class_(kVault);
    return cls != nullptr && conn->db().schema().class_(kPii)->current_epoch == 2;
  }));
  auto second = await_ok(conn->hydrator());
  EXPECT_NE(second, first);
  // The slot for kPii moves from epoch 1 to epoch 2 and is not kept beside it, so there are two
  // slots and not three.
  EXPECT_EQ(second->keys().slots(), (Slots{{kPii, 2}, {kVault, 1}}));

  // With the new keys, a value of the new class seals and a value of the
  // rotated class seals under the new epoch, and both open on read.
  await_ok(conn->transact({attr("person/vault", "class/vault")}));
  const TransactResult r =
      await_ok(conn->transact({add(S("b"), "person/ssn", S("epoch-2-secret")), add(S("b"), "person/vault", S("v"))}));
  // Both values were added under the tempid "b", so they belong to one entity, whose real id is
  // known only from the result.
  const core::EntityId b = r.tempids.at("b");
  const db::Db db = r.db;
  // The transactor assigns the attribute ids, so they are looked up by name in the database the
  // transaction returned.
  const auto ssn = *db.idents().entid(core::Keyword::parse("person/ssn"));
  const auto vault = *db.idents().entid(core::Keyword::parse("person/vault"));
  const auto sealed_ssn = db.values(b, ssn).at(0);
  // The database hands back the value still sealed; reading the plaintext takes the separate
  // hydrate step below.
  ASSERT_EQ(sealed_ssn.kind(), core::Value::Kind::Sealed);
  EXPECT_EQ(sealed_ssn.as_sealed().epoch, 2u);
  auto opened = second->hydrate(db.schema(), db.interner(), b, ssn, sealed_ssn);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->value(), core::Value::str("epoch-2-secret"));
  auto opened_vault = second->hydrate(db.schema(), db.interner(), b, vault, db.values(b, vault).at(0));
  ASSERT_TRUE(opened_vault.has_value());
  EXPECT_EQ(opened_vault->value(), core::Value::str("v"));
  // Adding person/vault changed the schema but not the classes, so the hydrator must not have been
  // replaced.
  EXPECT_EQ(await_ok(conn->hydrator()), second);
}

}  // namespace
}  // namespace zetrel::peer::testing
