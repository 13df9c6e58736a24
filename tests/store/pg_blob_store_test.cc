// The PostgreSQL store against a real server: round trips through bound
// parameters, digest checks, the errors of a database without the tables,
// of refused credentials and of a bad connection string (none of which may
// show the password), read-only sessions, and reads across a server restart.

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"
#include "store/discovery.h"
#include "store/pg_blob_store.h"
#include "store/pg_connection.h"
#include "pg_server_fixture.h"

namespace zetrel::store {
namespace {

using testing::as_bytes;
using testing::PgServer;

// The result of an awaited read; a runtime failure fails the test.
BlobResult run(runtime::Awaitable<BlobResult> task) {
  auto result = runtime::block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "the runtime failed the read";
    return std::unexpected(StoreError::blocking_task_failed("runtime"));
  }
  return std::move(*result);
}

std::string text_of(const BlobResult& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "<nothing>";
  return std::string((*r)->view());
}

// A database holding the tables and a few rows; `store` reads it.
class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg().create_database();
    pg().create_tables(db_);
    auto opened = PgBlobStore::open_existing(pg().url(db_));
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }
  static PgServer& pg() { return PgServer::instance(); }

  std::string db_;
  std::optional<PgBlobStore> store_;
};

TEST_F(PgStore, BlobsAndRootsRoundTripThroughBoundParameters) {
  const std::string binary("\0\x01\xff' ;\\x00", 9);
  const auto empty_id = digest({});
  const auto binary_id = digest(as_bytes(binary));
  pg().put_blob(db_, empty_id.text(), {});
  pg().put_blob(db_, binary_id.text(), as_bytes(binary));
  // Names that would change a statement built from text.
  const std::string hostile = "db:x'; DROP TABLE zetrel_blobs; --";
  pg().put_root(db_, hostile, as_bytes("r1"));
  pg().put_root(db_, "meta:ünïcode", as_bytes(binary));

  EXPECT_EQ(text_of(run(store_->get(binary_id))), binary);
  EXPECT_EQ(text_of(run(store_->get(empty_id))), "");
  EXPECT_EQ(text_of(run(store_->get(digest(as_bytes("absent"))))), "<nothing>");
  EXPECT_EQ(text_of(run(store_->get_root(hostile))), "r1");
  EXPECT_EQ(text_of(run(store_->get_root("meta:ünïcode"))), binary);
  EXPECT_EQ(text_of(run(store_->get_root("db:x"))), "<nothing>");
  // A NUL cannot be in a PostgreSQL text: refused, never cut short to "db:x'".
  const auto nul = store_->get_root_now(std::string("db:x'\0zz", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), StoreError::Kind::PostgreSql);
  // The tables survived the hostile name.
  EXPECT_EQ(text_of(store_->get_now(binary_id)), binary);
}

TEST_F(PgStore, ContentThatDoesNotHashToItsIdAndNullDataAreErrors) {
  const auto id = digest(as_bytes("original"));
  pg().put_blob(db_, id.text(), as_bytes("changed"));
  EXPECT_EQ(store_->get_now(id).error(), StoreError::digest_mismatch(id));

  const auto null_id = digest(as_bytes("null"));
  pg().exec(db_, "INSERT INTO zetrel_blobs (id, data) VALUES ($1, NULL)", {std::string(null_id.text())});
  pg().exec(db_, "INSERT INTO zetrel_roots (name, data) VALUES ('db:n', NULL)");
  EXPECT_EQ(store_->get_now(null_id).error(),
            StoreError::postgresql("blob " + null_id.to_string() + " holds NULL instead of bytes"));
  EXPECT_EQ(store_->get_root_now("db:n").error(), StoreError::postgresql("root \"db:n\" holds NULL instead of bytes"));
}

TEST_F(PgStore, SessionsAreReadOnly) {
  auto target = PgTarget::parse(pg().url(db_));
  ASSERT_TRUE(target);
  auto conn = PgConnection::open(std::make_shared<const PgTarget>(*target), /*read_only=*/true);
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string_view params[] = {"db:w"};
  const std::span<const std::uint8_t> data[] = {as_bytes("w")};
  auto written = (*conn)->exec("INSERT INTO zetrel_roots (name, data) VALUES ($1, $2)", params, data);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sqlstate, "25006") << written.error().text;
  EXPECT_EQ(text_of(store_->get_root_now("db:w")), "<nothing>");
}

TEST_F(PgStore, ReadsAfterAServerRestartSucceedOnFreshConnections) {
  const auto id = digest(as_bytes("kept"));
  pg().put_blob(db_, id.text(), as_bytes("kept"));
  pg().put_root(db_, "db:r", as_bytes("root"));
  // Fill the pool with several connections, all to be lost by the restart.
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_EQ(text_of(store_->get_now(id)), "kept"); });
    for (auto& t : readers) t.join();
  }
  pg().restart();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text_of(run(store_->get(id))), "kept") << i;
    EXPECT_EQ(text_of(store_->get_root_now("db:r")), "root") << i;
  }
}

TEST(PgStoreErrors, ADatabaseWithoutTheTablesOpensAndItsReadsFailClearly) {
  auto& pg = PgServer::instance();
  const std::string db = pg.create_database();
  auto store = PgBlobStore::open_existing(pg.url(db));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->get_now(digest({})).error().message(),
            "PostgreSQL blob store failed: relation \"zetrel_blobs\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(store->get_root_now("db:x").error().message(),
            "PostgreSQL blob store failed: relation \"zetrel_roots\" does not exist (SQLSTATE 42P01)");
}

TEST(PgStoreErrors, RefusedConnectionsAreClearAndNeverShowThePassword) {
  auto& pg = PgServer::instance();
  const std::string db = pg.create_database();
  const std::string wrong = "Wr0ngPassw0rd" + pg.password().substr(0, 6);
  struct Case {
    std::string url;
    std::string secret;
    std::string expected_part;
  };
  const Case cases[] = {
      {pg.url(db, wrong), wrong, "password authentication failed for user \"zetrel\""},
      // A port nobody listens on (the server's own port plus one is free
      // only by chance, so the reserved port 1 stands in).
      {"postgresql://zetrel:" + wrong + "@127.0.0.1:1/" + db, wrong, "Connection refused"},
      // libpq would quote the bad escape, password and all.
      {"postgresql://zetrel:" + wrong + "%zz@127.0.0.1:" + std::to_string(pg.port()) + "/" + db, wrong,
       "invalid connection string"},
      {"host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=zetrel password=" + wrong + " dbname=" + db +
           " bogus=1",
       wrong, "invalid connection string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_part);
    auto store = PgBlobStore::open_existing(c.url);
    ASSERT_FALSE(store);
    const std::string message = store.error().message();
    EXPECT_EQ(store.error().kind(), StoreError::Kind::PostgreSql);
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    EXPECT_EQ(message.find(c.url), std::string::npos) << message;
  }
}

TEST(PgDiscovery, OpensPostgreSqlOnlyWhenTheCallerReadsIt) {
  auto& pg = PgServer::instance();
  const std::string db = pg.create_database();
  pg.create_tables(db);
  pg.put_root(db, "db:test", as_bytes("root bytes"));
  const StorageBackend backend = PostgreSqlBackend{pg.url(db)};

  EXPECT_EQ(DiscoveredStoreSpec::from_connection(backend).error(),
            DiscoveryRefusal{"this build lacks PostgreSQL direct-storage support"});
  auto spec = DiscoveredStoreSpec::from_connection(backend, /*with_postgres=*/true);
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, DiscoveredStoreSpec{DiscoveredStoreSpec::PostgreSql{pg.url(db)}});
  auto opened = *runtime::block_on(spec->open_existing());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text_of(run((*opened)->get_root("db:test"))), "root bytes");

  const StorageBackend refused = PostgreSqlBackend{pg.url(db, "not-" + pg.password())};
  auto failed = *runtime::block_on(DiscoveredStoreSpec::from_connection(refused, true)->open_existing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::PostgreSql);
}

}  // namespace
}  // namespace zetrel::store
