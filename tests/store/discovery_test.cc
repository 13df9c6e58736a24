/*
 * Checks the path from a connection's storage backend to a readable store: from_connection turns a
 * backend into a spec or a refusal, open_existing turns the spec into a store, and get and
 * get_root read through it. The opening tests run on real files in a temporary directory. Awaited
 * calls go through runtime::block_on, whose result wraps the store's own, so a runtime failure and
 * a StoreError are checked separately.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "store/discovery.h"
#include "store_fixture.h"

namespace zetrel::store {
namespace {

using testing::as_bytes;
using testing::TempDir;

// The filesystem path gains a "store" component, so "/var/data" becomes "/var/data/store", while
// the Tabul path stays as given, here a relative one.
TEST(DiscoveryTest, TranslatesBackends) {
  const auto fs = DiscoveredStoreSpec::from_connection(FilesystemBackend{"/var/data"});
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->location, (decltype(fs->location){DiscoveredStoreSpec::Filesystem{"/var/data/store"}}));
  const auto sql = DiscoveredStoreSpec::from_connection(TabulBackend{"rel/db.sqlite"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->location, (decltype(sql->location){DiscoveredStoreSpec::Tabul{"rel/db.sqlite"}}));

  const struct {
    std::optional<StorageBackend> backend;
    // Empty when the refusal carries no text, as for a connection with no backend at all.
    std::optional<std::string> message;
  } refused[] = {
      {std::nullopt, std::nullopt},
      {MemoryBackend{}, "memory storage is confined to the transactor process"},
      {PostgreSqlBackend{}, "this build lacks PostgreSQL direct-storage support"},
      {S3Backend{}, "this build lacks S3 direct-storage support"},
  };
  for (const auto& c : refused) {
    const auto r = DiscoveredStoreSpec::from_connection(c.backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Hands back the inner result, so a StoreError is left for the caller to check, while a runtime
// failure is reported here as a test failure.
std::expected<std::shared_ptr<DiscoveredStore>, StoreError> open(const DiscoveredStoreSpec& spec) {
  auto r = runtime::block_on(spec.open_existing());
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(DiscoveryTest, UnreachableStoragesCreateNothing) {
  TempDir dir;
  const auto store_dir = dir.path() / "store";
  std::filesystem::create_directories(store_dir / "blobs");  // no roots/
  const auto no_roots = open({DiscoveredStoreSpec::Filesystem{store_dir}});
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error(), StoreError::unreachable(store_dir.string()));
  EXPECT_FALSE(std::filesystem::exists(store_dir / "roots")) << "discovery creates nothing";

  const auto absent = open({DiscoveredStoreSpec::Filesystem{dir.path() / "absent"}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), StoreError::Kind::Unreachable);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));

  // One path is an existing directory and the other names nothing; both must give the same
  // Unreachable error carrying the path that was tried.
  for (const auto& path : {dir.path(), dir.path() / "missing.db"}) {
    const auto r = open({DiscoveredStoreSpec::Tabul{path}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::unreachable(path.string()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));

  testing::write_file(dir.path() / "garbage.db", as_bytes(std::string(1024, 'g')));
  const auto garbage = open({DiscoveredStoreSpec::Tabul{dir.path() / "garbage.db"}});
  ASSERT_TRUE(garbage) << "opens; reads then fail with the engine's error";
  // Opening succeeded although the 1024 bytes are no database, so the engine's error first shows
  // in a read. The outer result still holds a value, because the failure is the store's and not
  // the runtime's.
  const auto read = runtime::block_on((*garbage)->get_root("db:main"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->error(), StoreError::tabul("file is not a database"));
}

TEST(DiscoveryTest, OpenedStoresForwardReads) {
  TempDir dir;
  testing::FsStoreWriter fs_writer(dir.path() / "store");
  const BlobId fs_id = fs_writer.put_blob(as_bytes("fs blob"));
  fs_writer.put_root("db:main", as_bytes("fs root"));
  // A symbolic link to the store's subdirectories is followed.
  std::filesystem::create_directories(dir.path() / "linked");
  std::filesystem::create_directory_symlink(dir.path() / "store" / "blobs", dir.path() / "linked" / "blobs");
  std::filesystem::create_directory_symlink(dir.path() / "store" / "roots", dir.path() / "linked" / "roots");
  // Declared outside the block because the cases below need it after the writer is gone; the
  // digest of no bytes is only a starting value.
  BlobId sql_id = digest({});
  {
    testing::TabulStoreWriter sql_writer(dir.path() / "store.db");
    sql_id = sql_writer.put_blob(as_bytes("sql blob"));
    sql_writer.put_root("db:main", as_bytes("sql root"));
  }
  const struct {
    DiscoveredStoreSpec spec;
    BlobId id;
    std::string blob, root;
    bool dots_rejected;  // the filesystem store refuses ".." as a root name
  } cases[] = {
      {{DiscoveredStoreSpec::Filesystem{dir.path() / "store"}}, fs_id, "fs blob", "fs root", true},
      {{DiscoveredStoreSpec::Filesystem{dir.path() / "linked"}}, fs_id, "fs blob", "fs root", true},
      {{DiscoveredStoreSpec::Tabul{dir.path() / "store.db"}}, sql_id, "sql blob", "sql root", false},
  };
  for (const auto& c : cases) {
    const auto store = open(c.spec);
    ASSERT_TRUE(store) << store.error().message();
    const auto blob = runtime::block_on((*store)->get(c.id));
    // Three layers must hold before the bytes can be read: the runtime finished, the store
    // reported no error, and the blob was found.
    ASSERT_TRUE(blob.has_value() && blob->has_value() && blob->value().has_value());
    EXPECT_EQ(blob->value()->view(), c.blob);
    const auto root = runtime::block_on((*store)->get_root("db:main"));
    ASSERT_TRUE(root.has_value() && root->has_value() && root->value().has_value());
    EXPECT_EQ(root->value()->view(), c.root);
    const auto bad = runtime::block_on((*store)->get_root(".."));
    ASSERT_TRUE(bad.has_value());
    if (c.dots_rejected) {
      ASSERT_FALSE(bad->has_value()) << "store errors pass through unchanged";
      EXPECT_EQ(bad->error(), StoreError::invalid_root_name(".."));
    } else {
      ASSERT_TRUE(bad->has_value());
      EXPECT_FALSE(bad->value().has_value()) << "just a name that has no row";
    }
  }
}

}  // namespace
}  // namespace zetrel::store
