// The zetrel-server program on PostgreSQL storage: it publishes there, its
// catalog names the database, and neither its refusals nor its logs show the
// password.

#include <gtest/gtest.h>

#include "store/db_root.h"
#include "store/pg_blob_store.h"
#include "tests/store/pg_server_fixture.h"
#include "tests/transactor/server_fixture.h"
#include "tests/transactor/server_program.h"

namespace zetrel::transactor {
namespace {

using namespace testing;
using store::testing::PgServer;
using store::testing::TempDir;

// A transactor program on `dir` with `extra` arguments, its stderr in a file.
class Program : public ServerProgram {
 public:
  Program(const std::filesystem::path& dir, std::vector<std::string> extra)
      : ServerProgram(arguments(dir, std::move(extra)), dir / "stderr") {}

 private:
  // Static because it runs while the base class is still being constructed, before this object's
  // own part exists. The data goes in a subdirectory, which keeps it apart from the stderr file
  // beside it.
  static std::vector<std::string> arguments(const std::filesystem::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> args{"transactor", "--listen", "127.0.0.1:0", "--data", (dir / "data").string(),
                                  "--database", "test", "--publish-every", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST(ServerOnPostgreSql, PublishesThereAndItsCatalogNamesTheDatabase) {
  auto& pg = PgServer::instance();
  const std::string url = pg.url(pg.create_database());
  TempDir dir;
  Program program(dir.path(), {"--storage", "postgres", "--pg-url", url});
  const std::string endpoint = program.ready("transactor");
  // An empty endpoint means that the first line on stdout was not the ready line, or that none
  // came in time; stderr then gives the reason.
  ASSERT_FALSE(endpoint.empty()) << program.stderr_text();

  auto r = transact(client_for(endpoint), people_schema_forms());
  ASSERT_TRUE(r.has_value()) << r.error().error_message();
  protocol::CatalogClient catalog(connect(endpoint), protocol::TokenInterceptor{});
  v1::GetStorageInfoRequest request;
  request.set_db_name("test");
  auto info = runtime::block_on(catalog.get_storage_info(request));
  ASSERT_TRUE(info && *info);
  ASSERT_TRUE((*info)->storage().has_postgresql());
  EXPECT_EQ((*info)->storage().postgresql().connection_string(), url);

  // A stop publishes: the database root is then in PostgreSQL.
  program.signal(SIGTERM);
  // Waiting for the exit comes before opening the store, so the final publication is finished when
  // the root is read. Status 0 also shows that SIGTERM led to an orderly exit, since death by the
  // signal would give -1.
  EXPECT_EQ(program.wait(), 0);
  auto store = store::PgBlobStore::open_existing(url);
  ASSERT_TRUE(store) << store.error().message();
  auto root = store->get_root_now(store::db_root_name("test"));
  // The two failures are told apart here: the read itself failed, or it worked and found no root.
  ASSERT_TRUE(root && *root) << (root ? "no database root" : root.error().message());
  auto decoded = store::DbRoot::decode((**root).span());
  ASSERT_TRUE(decoded);
  // The program ran with --publish-every 0, and the test asked for no publication, so a root at
  // the basis of the answered transaction comes from the stop.
  EXPECT_EQ(decoded->basis_t, r->basis_t());
  EXPECT_EQ(program.stderr_text().find(pg.password()), std::string::npos);
}

TEST(ServerOnPostgreSql, RefusalsNeverShowThePassword) {
  auto& pg = PgServer::instance();
  const std::string db = pg.create_database();
  // A prefix on the real password gives one that is sure to differ from it, whatever it is.
  const std::string wrong = "wrong-" + pg.password();
  TempDir dir;
  {
    Program program(dir.path(), {"--storage", "postgres", "--pg-url", pg.url(db, wrong)});
    // Status 1 is a failure met while starting, here the refused login; the second case expects 2
    // for arguments that do not fit together. Both wait for the exit before reading stderr, so the
    // text is complete.
    EXPECT_EQ(program.wait(), 1);
    const std::string err = program.stderr_text();
    EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
    EXPECT_EQ(err.find(wrong), std::string::npos) << err;
  }
  {
    Program program(dir.path(), {"--storage", "postgres"});
    EXPECT_EQ(program.wait(), 2);
    EXPECT_NE(program.stderr_text().find("--storage postgres and --pg-url URL go together"), std::string::npos)
        << program.stderr_text();
  }
}

}  // namespace
}  // namespace zetrel::transactor
