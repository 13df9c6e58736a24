// Storage selection for local peers: the backend names, the backends this
// process refuses to open, storage that is not where the transactor says,
// asking transactors in order, and local peers reading the published
// snapshot straight from the file-system and SQLite stores (with and
// without a segment cache).

#include <gtest/gtest.h>

#include "peer/storage_connection.h"
#include "tests/ffi/ffi_fixture.h"
#include "tests/store/pg_server_fixture.h"

namespace zetrel::ffi::testing {
namespace {

namespace fs = std::filesystem;
using Kind = FfiErrorKind;
using transactor::StorageKind;

// Expected both when an absent backend is named and when it is opened, so the two calls have to
// keep the same wording.
constexpr char kNoBackend[] = "transactor returned no direct-storage backend";

TEST(StorageBackendName, EveryBackendHasItsNameAndNoBackendIsAStorageError) {
  // Each result is a std::expected compared directly with a string; that is true only if it holds
  // an equal value, so an error fails the check without being unwrapped first.
  EXPECT_EQ(storage_backend_name(store::MemoryBackend{}), "memory");
  EXPECT_EQ(storage_backend_name(store::FilesystemBackend{"/var/data"}), "filesystem");
  EXPECT_EQ(storage_backend_name(store::PostgreSqlBackend{}), "postgres");
  EXPECT_EQ(storage_backend_name(store::TabulBackend{"/var/data/storage.db"}), "tabul");
  // Named although this build cannot open it.
  EXPECT_EQ(storage_backend_name(store::S3Backend{}), "s3");
  EXPECT_EQ(describe(error_of(storage_backend_name(std::nullopt))), describe(Kind::Storage, kNoBackend));
}

TEST(OpenDiscoveredStorage, BackendsThisProcessCannotReadAreRefused) {
  struct Case {
    StorageConnection connection;
    const char* message;
  };
  const Case cases[] = {
      {store::MemoryBackend{}, "memory storage is confined to the transactor process"},
      {store::S3Backend{}, "this build lacks S3 direct-storage support"},
      {std::nullopt, kNoBackend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // describe() puts kind, message and status code in one line, and no code is given here, so an
    // error that carried a gRPC status would fail even with the right text.
    EXPECT_EQ(describe(error_of(open_discovered_storage(c.connection))), describe(Kind::Storage, c.message));
  }
}

// Refused with the build's text unless the build reads PostgreSQL; then a
// server that refuses the credentials is a storage error without the password.
TEST(OpenDiscoveredStorage, PostgreSqlOpensOnlyInABuildWithTheOption) {
  // A distinctive password, so that finding it in the error text can only mean the connection URL
  // leaked into the message.
  const std::string secret = "s3cret-of-this-test";
  const store::PostgreSqlBackend backend{"postgresql://zetrel:" + secret + "@127.0.0.1:1/none"};
  const FfiError e = error_of(open_discovered_storage(backend));
  EXPECT_EQ(e.kind(), Kind::Storage) << describe(e);
  // The build decides which text is expected; the kind above and the password check below hold for
  // both.
  if (!peer::kOpensPostgres) {
    EXPECT_EQ(e.message(), "this build lacks PostgreSQL direct-storage support");
  } else {
    EXPECT_TRUE(e.message().starts_with("PostgreSQL blob store failed: cannot connect: ")) << e.message();
  }
  EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
}

TEST(OpenDiscoveredStorage, StorageMissingHereIsUnreachableAndNothingIsCreated) {
  store::testing::TempDir dir;
  // Only the parent directory exists. Since this path is never created by the test itself, the
  // later check that it is still absent shows that neither attempt to open made it.
  const fs::path data_dir = dir.path() / "elsewhere";
  const auto unreachable = [](const fs::path& path) {
    return describe(Kind::Storage,
                    "the transactor's local storage at " + path.string() + " is not reachable from this process");
  };
  // The file-system backend is given the data directory but reports its "store" subdirectory,
  // while the SQLite backend below reports the very file path it was given.
  EXPECT_EQ(describe(error_of(open_discovered_storage(store::FilesystemBackend{data_dir.string()}))),
            unreachable(data_dir / "store"));
  EXPECT_EQ(describe(error_of(open_discovered_storage(store::TabulBackend{(data_dir / "storage.db").string()}))),
            unreachable(data_dir / "storage.db"));
  EXPECT_FALSE(fs::exists(data_dir));

  // A store directory without its roots is not a store either.
  fs::create_directories(data_dir / "store" / "blobs");
  EXPECT_EQ(describe(error_of(open_discovered_storage(store::FilesystemBackend{data_dir.string()}))),
            unreachable(data_dir / "store"));
  // The refusal must not complete the half-made store either: creating the missing directory would
  // let a second attempt take an empty store for the transactor's.
  EXPECT_FALSE(fs::exists(data_dir / "store" / "roots"));
}

// ---- asking transactors ----

StorageDiscovery discovery(std::vector<std::string> endpoints, std::optional<std::string> token = std::nullopt) {
  return StorageDiscovery{std::move(endpoints), "test", std::move(token), std::nullopt};
}

// The fixture's transactor stores in SQLite; a second one, on the file
// system, refuses callers without its token, so that each answer names the
// transactor that gave it.
class DiscoveryOrder : public FacadeTest {
 protected:
  void SetUp() override {
    // The base sets up the open transactor and commits the schema first; the guarded one is an
    // addition with its own directory, so the two share no storage.
    FacadeTest::SetUp();
    auto o = test_options(guarded_dir_.path());
    o.storage = StorageKind::Fs;
    o.token = "s3cret";
    guarded_ = start_server(std::move(o));
    ASSERT_TRUE(guarded_);
  }
  std::string guarded() const { return "http://" + guarded_->endpoints().at(0); }
  std::string open() const { return "http://" + endpoint(); }

  // Declared before the server that stores in it: members are destroyed in reverse order, so the
  // server is gone before its directory is.
  store::testing::TempDir guarded_dir_;
  std::unique_ptr<TransactorServer> guarded_;
};

TEST_F(DiscoveryOrder, TheFirstEndpointThatAnswersWins) {
  const std::string dead = closed_endpoint();
  // Both transactors accept this token, so swapping the order of the two endpoints must swap the
  // answer, which shows that order alone decides.
  EXPECT_EQ(value_of(discover_storage_backend(discovery({open(), guarded()}, "s3cret"))), "tabul");
  EXPECT_EQ(value_of(discover_storage_backend(discovery({guarded(), open()}, "s3cret"))), "filesystem");
  EXPECT_EQ(value_of(discover_storage_backend(discovery({dead, guarded()}, "s3cret"))), "filesystem");
  // Without a token the guarded transactor refuses, and a refusal moves on to the next endpoint
  // just as a dead address does, hence the SQLite answer from the second.
  EXPECT_EQ(value_of(discover_storage_backend(discovery({guarded(), open()}))), "tabul");
  EXPECT_EQ(value_of(discover_storage_backend(discovery({dead, dead, open()}))), "tabul");
}

TEST_F(DiscoveryOrder, WhenNoneAnswersTheLastEndpointsErrorIsReported) {
  const std::string dead = closed_endpoint();
  // The same two failures in both orders: with the guarded transactor last the error is its
  // refusal, status 16 (unauthenticated); with the dead address last it is a failed connection.
  EXPECT_EQ(describe(error_of(fetch_storage_connection(discovery({dead, guarded()})))),
            describe(Kind::Authentication, "missing or invalid bearer token", 16));
  const FfiError last_dead = error_of(fetch_storage_connection(discovery({guarded(), dead})));
  EXPECT_EQ(last_dead.kind(), Kind::ConnectionFailed) << describe(last_dead);
  EXPECT_FALSE(last_dead.message().empty());
  // With no endpoints there is no last error to pass on, so a fixed text stands in, the same for
  // opening the store as for naming it.
  EXPECT_EQ(describe(error_of(discover_storage(discovery({})))),
            describe(Kind::ConnectionFailed, "no transactor endpoint accepted storage discovery"));
  EXPECT_EQ(describe(error_of(discover_storage_backend(discovery({})))),
            describe(Kind::ConnectionFailed, "no transactor endpoint accepted storage discovery"));

  // A database the transactor does not hold is its refusal.
  EXPECT_EQ(describe(error_of(fetch_storage_connection(StorageDiscovery{{open()}, "nope", std::nullopt, std::nullopt}))),
            describe(Kind::Protocol, "unknown database \"nope\"", 5));
  // So is a transactor that has stopped.
  const std::string stopped = open();
  server_->stop();
  const FfiError gone = error_of(fetch_storage_connection(discovery({stopped})));
  EXPECT_EQ(gone.kind(), Kind::ConnectionFailed) << describe(gone);
}

// ---- direct storage, on each store the transactor writes ----

class DirectStorage : public ::testing::TestWithParam<StorageKind> {
 protected:
  void SetUp() override {
    auto o = test_options(dir_.path());
    o.storage = GetParam();
    if (o.storage == StorageKind::Postgres) {
      auto& pg = store::testing::PgServer::instance();
      o.pg_url = pg.url(pg.create_database());
    }
    server_ = start_server(std::move(o));
    ASSERT_TRUE(server_);
    commit(people_schema_forms());
    for (const Edn& tx : people_forms(bench::generate_people(500))) commit(tx);
    // The order matters: everything up to here goes into the published snapshot and its basis is
    // noted, then Newcomer is committed on top. A peer that starts from the snapshot must
    // therefore pick up that last transaction as well to answer correctly.
    ASSERT_TRUE(server_->publish_now().has_value());
    published_ = *server_->basis_t("test");
    commit(V({named("n", "Newcomer")}));
  }
  std::uint64_t commit(const Edn& forms) {
    auto r = transactor::testing::transact(client_for(server_->endpoints().at(0)), forms);
    // A failed commit marks the test as failed but does not stop it; the 0 returned then is only a
    // placeholder.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message());
    return r ? r->basis_t() : 0;
  }
  LocalConnectOptions direct() const {
    LocalConnectOptions o = local_options(server_->endpoints().at(0));
    o.direct_storage = true;
    return o;
  }
  const char* backend_name() const {
    // Must agree with storage_backend_name(). Any kind other than Fs and Sqlite falls through to
    // "postgres", so a further store in the suite needs its own branch.
    return GetParam() == StorageKind::Fs ? "filesystem" : GetParam() == StorageKind::Sqlite ? "tabul" : "postgres";
  }

  // What `peer` answers, and whether its value started from the snapshot
  // (a value started from storage lacks the history before it).
  struct Seen {
    std::string names;
    std::uint64_t basis_t = 0;
    bool from_snapshot = false;
  };
  Seen seen(const PeerHandle& peer) {
    // A synced value, so that the transaction committed after the snapshot is included whichever
    // way the peer started.
    DbHandle db = value_of(peer.db(true));
    const client::Db value = *db.db();
    // The flag is the negation of complete_history(): a peer that streamed everything has the full
    // history and yields false, one started from storage yields true.
    return Seen{text(value_of(db.query(cv(names_query()), {}, std::nullopt))), value_of(db.stats()).basis_t,
                !backend_of(value).snapshot().complete_history()};
  }

  store::testing::TempDir dir_;
  std::unique_ptr<TransactorServer> server_;
  std::uint64_t published_ = 0;
};

// Becomes the suffix of each test's name, so the results must be unique and made of letters and
// digits only, as GoogleTest requires.
std::string kind_name(const ::testing::TestParamInfo<StorageKind>& info) {
  return info.param == StorageKind::Fs ? "Fs" : info.param == StorageKind::Sqlite ? "Sqlite" : "Pg";
}

TEST_P(DirectStorage, DiscoveryFindsAndOpensTheTransactorsStore) {
  const auto endpoints = std::vector<std::string>{"http://" + server_->endpoints().at(0)};
  EXPECT_EQ(value_of(discover_storage_backend(discovery(endpoints))), backend_name());
  auto opened = value_of(discover_storage(discovery(endpoints)));
  ASSERT_TRUE(opened);
  const auto root = runtime::block_on(opened->get_root(store::db_root_name("test")));
  // Three layers are checked in turn: the task ran, the store read succeeded, and the database has
  // a root, which the fixture's publishing provides.
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(root->has_value()) << root->error().message();
  EXPECT_TRUE((*root)->has_value());
}

TEST_P(DirectStorage, ALocalPeerStartsFromThePublishedSnapshotAndAnswersLikeOneWithout) {
  PeerHandle streamed = value_of(PeerHandle::connect_local(local_options(server_->endpoints().at(0))));
  // The new variable hides the fixture's method of the same name even inside its own initializer,
  // hence the explicit this->.
  PeerHandle direct = value_of(PeerHandle::connect_local(this->direct()));
  const Seen expected = seen(streamed);
  // Shows that the flag can be false, without which the true expected of the direct peer would
  // prove little.
  EXPECT_FALSE(expected.from_snapshot);
  const Seen got = seen(direct);
  EXPECT_TRUE(got.from_snapshot);
  EXPECT_EQ(got.names, expected.names);
  EXPECT_EQ(got.basis_t, expected.basis_t);
  // The basis lies beyond the published one, so the direct peer did not stop at the snapshot.
  EXPECT_GT(got.basis_t, published_);
  EXPECT_NE(got.names.find("Newcomer"), std::string::npos);
}

TEST_P(DirectStorage, ASegmentCacheServesOnePeerAndRefusesASecondOnItsDirectory) {
  store::testing::TempDir cache;
  LocalConnectOptions o = direct();
  o.segment_cache = SegmentCacheOptions{cache.path(), 64 << 20, 1 << 20};
  PeerHandle first = value_of(PeerHandle::connect_local(o));
  PeerHandle reference = value_of(PeerHandle::connect_local(local_options(server_->endpoints().at(0))));
  const Seen got = seen(first);
  EXPECT_TRUE(got.from_snapshot);
  EXPECT_EQ(got.names, seen(reference).names);

  // The first peer is still open here and the options are unchanged, so the directory is the only
  // thing in contention. Just the start of the message is compared, since the rest varies.
  const FfiError second = error_of(PeerHandle::connect_local(o));
  EXPECT_EQ(second.kind(), Kind::Storage) << describe(second);
  EXPECT_TRUE(second.message().starts_with("segment cache directory is already owned: ")) << describe(second);

  // A capacity of zero is the cache's own refusal, reported as storage.
  store::testing::TempDir other;
  o.segment_cache = SegmentCacheOptions{other.path(), 0, 0};
  EXPECT_EQ(describe(error_of(PeerHandle::connect_local(o))), describe(Kind::Storage, "cache capacity must be non-zero"));
}

#if defined(ZETREL_WITH_POSTGRES)
INSTANTIATE_TEST_SUITE_P(Stores, DirectStorage,
                         ::testing::Values(StorageKind::Fs, StorageKind::Sqlite, StorageKind::Postgres), kind_name);
#else
// Without the option the PostgreSQL branches of the fixture are still compiled, but no test
// instance reaches them.
INSTANTIATE_TEST_SUITE_P(Stores, DirectStorage, ::testing::Values(StorageKind::Fs, StorageKind::Sqlite), kind_name);
#endif

}  // namespace
}  // namespace zetrel::ffi::testing
