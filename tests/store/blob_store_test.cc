/*
 * Reads blobs and named roots through two stores, one over a directory tree and one over a Tabul
 * database file. Writer helpers put the content in place, the store under test opens the same
 * location, and block_on runs each read to its end. A read has three layers to check: the task's
 * outcome, the store's error, and an optional that is empty when nothing is stored under that
 * name. Blob content is compared with the digest that forms its id, so altered bytes are an error
 * and not an absence. Separate tests cover the id forms and the error texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "store/blob_id.h"
#include "store/fs_store.h"
#include "store/store_error.h"
#include "store/tabul_blob_store.h"
#include "store_fixture.h"

namespace zetrel::store {
namespace {

using testing::as_bytes;
using testing::TempDir;

// The bytes or nothing that a read produced; a failed read fails the test.
std::optional<core::SharedBytes> run(runtime::Awaitable<BlobResult> task) {
  auto result = runtime::block_on(std::move(task));
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // this return is what keeps the dereference below from reading a failed result.
  if (!result.has_value()) return std::nullopt;
  EXPECT_TRUE(result->has_value()) << result->error().message();
  if (!result->has_value()) return std::nullopt;
  // May still be empty without failing the test: an absent blob or root is a valid answer, which
  // callers check for themselves.
  return std::move(**result);
}

std::string text_of(const std::optional<core::SharedBytes>& r) {
  EXPECT_TRUE(r.has_value());
  // The fallback text lets the caller's comparison fail with a readable message instead of reading
  // an empty optional.
  return r ? std::string(r->view()) : std::string("<nothing>");
}

// The BLAKE3 digest of the empty input, a published test vector.
constexpr std::string_view kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(BlobIdTest, DigestAndHexForms) {
  EXPECT_EQ(digest({}).text(), kEmptyDigest);
  const auto same = BlobId::from_hex(kEmptyDigest);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, digest({}));
  EXPECT_TRUE(matches_digest(*same, {}));

  std::string upper(kEmptyDigest);
  // Digits stay as they are; only the letters a to f change, so the text still denotes the same
  // digest.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const auto upper_id = BlobId::from_hex(upper);
  ASSERT_TRUE(upper_id) << "upper case is accepted";
  EXPECT_EQ(upper_id->text(), upper) << "kept as given";
  EXPECT_FALSE(matches_digest(*upper_id, {})) << "only lower case matches a digest";

  const std::string sixty_three(63, 'a');
  // Covers the wrong lengths 63, 65 and 0, and a bad character at the right length: 63 letters
  // plus "g" or a space make 64, and the hyphen replaces one character without shortening the
  // digest.
  for (const std::string& bad : {sixty_three, sixty_three + "aa", sixty_three + "g", std::string(),
                                 sixty_three + " ", std::string(kEmptyDigest).replace(10, 1, "-")}) {
    EXPECT_FALSE(BlobId::from_hex(bad)) << bad;
  }
}

TEST(BlobIdTest, RootNames) {
  EXPECT_EQ(db_root_name("main"), "db:main");
  EXPECT_EQ(meta_root_name("main"), "meta:main");
}

TEST(StoreErrorTest, MessagesOfEveryKind) {
  const BlobId a = digest(as_bytes("a"));
  const BlobId b = digest(as_bytes("b"));
  const std::string at = a.to_string(), bt = b.to_string();
  const struct {
    StoreError error;
    StoreError::Kind kind;
    // Names and paths are expected in quotes with escapes, so the message stays readable on one
    // line: my "db" is shown with a backslash before each inner quote, and a line break in a path
    // as a backslash and an n.
    std::string message;
  } cases[] = {
      {StoreError::io(IoError::other("disk gone")), StoreError::Kind::Io, "store I/O failed: disk gone"},
      {StoreError::root_cas(core::ByteVec{1, 2}, std::nullopt), StoreError::Kind::RootCas,
       "root CAS failed: expected Some([1, 2]), actual None"},
      {StoreError::digest_mismatch(a), StoreError::Kind::DigestMismatch, "blob content did not match digest " + at},
      {StoreError::missing_blob(a), StoreError::Kind::MissingBlob, "reachable blob is missing: " + at},
      {StoreError::unavailable_epoch(7), StoreError::Kind::UnavailableEpoch,
       "encrypted blob requires unavailable storage-key epoch 7"},
      {StoreError::id_mismatch(a, b), StoreError::Kind::IdMismatch, "blob store returned id " + at + ", expected " + bt},
      {StoreError::crypt(crypt::CryptError::authentication_failed()), StoreError::Kind::Crypt,
       "encrypted blob failed: authentication failed"},
      {StoreError::key(crypt::KeyError::empty_key_id()), StoreError::Kind::Key,
       "storage key unavailable: key identity must not be empty"},
      {StoreError::no_storage_key("my \"db\"", "kek-1"), StoreError::Kind::NoStorageKey,
       "database \"my \\\"db\\\"\" is encrypted under key kek-1; no storage key is configured"},
      {StoreError::invalid_key_manifest("missing entry count"), StoreError::Kind::InvalidKeyManifest,
       "invalid key manifest: missing entry count"},
      {StoreError::key_manifest_too_new(2, 1), StoreError::Kind::KeyManifestTooNew,
       "key manifest format 2 is newer than supported format 1"},
      {StoreError::unsupported_algorithm("aes-128"), StoreError::Kind::UnsupportedAlgorithm,
       "unsupported storage encryption algorithm \"aes-128\""},
      {StoreError::epochs_exhausted(), StoreError::Kind::EpochsExhausted, "storage key epochs are exhausted"},
      {StoreError::invalid_root_name(".."), StoreError::Kind::InvalidRootName, "invalid root name \"..\""},
      {StoreError::blocking_task_failed("panicked"), StoreError::Kind::BlockingTaskFailed,
       "store blocking task failed: panicked"},
      {StoreError::unreachable("/srv/store"), StoreError::Kind::Unreachable,
       "the transactor's local storage at /srv/store is not reachable from this process"},
      {StoreError::tabul("database is locked"), StoreError::Kind::Tabul, "Tabul blob store failed: database is locked"},
      {StoreError::tabul_path_not_utf8("/a\nb"), StoreError::Kind::TabulPathNotUtf8,
       "Tabul database path is not valid UTF-8: \"/a\\nb\""},
      {StoreError::tabul_invalid_data("blob x holds NULL instead of bytes"), StoreError::Kind::TabulInvalidData,
       "Tabul blob store contains invalid data: blob x holds NULL instead of bytes"},
      {StoreError::postgresql("cannot connect: timeout expired"), StoreError::Kind::PostgreSql,
       "PostgreSQL blob store failed: cannot connect: timeout expired"},
  };
  ASSERT_EQ(std::size(cases), 20u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The rows follow the order of the enumerators, counted from 0, so row i must have the kind
    // with value i. A new kind therefore needs its row at the matching position, and the expected
    // count has to be raised.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
  }
}

class FsStoreTest : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order: the writer and the store both need
  // the directory's path. Destruction runs in reverse, so the directory goes last.
  TempDir dir;
  testing::FsStoreWriter writer{dir.path()};
  FsStore store = *FsStore::open(dir.path());
};

TEST_F(FsStoreTest, ReadsVerifiedBlobsAndRoots) {
  const BlobId id = writer.put_blob(as_bytes("segment bytes"));
  const BlobId empty = writer.put_blob({});
  writer.put_root("db:main", as_bytes("root text"));

  EXPECT_EQ(text_of(run(store.get(id))), "segment bytes");
  // An empty blob is stored content and must not look like an absent one: it gives an optional
  // that holds zero bytes, while the id that was never written gives an empty optional.
  const auto got_empty = run(store.get(empty));
  ASSERT_TRUE(got_empty.has_value());
  EXPECT_TRUE(got_empty->empty());
  EXPECT_EQ(text_of(run(store.get_root("db:main"))), "root text");

  // Absence is not an error. run() still checks that the task and the store both succeeded, so
  // only the optional may be empty.
  EXPECT_FALSE(run(store.get(digest(as_bytes("never written")))).has_value());
  EXPECT_FALSE(run(store.get_root("db:other")).has_value());
}

TEST_F(FsStoreTest, ChangedBlobFileIsDigestMismatch) {
  const BlobId id = writer.put_blob(as_bytes("original"));
  // Replaces the file behind the store's back. The file name is the hex text of the id, so the
  // store still finds it and has to notice the change from the content.
  testing::write_file(dir.path() / "blobs" / std::string(id.text()), as_bytes("tampered"));
  const auto r = runtime::block_on(store.get(id));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), StoreError::digest_mismatch(id));

  // The same content under an upper-case id never verifies.
  const BlobId real = writer.put_blob(as_bytes("data"));
  std::string upper(real.text());
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The file does exist under the upper-case name, so the read gets as far as the digest check.
  // That check compares with lower-case text, which makes the outcome a mismatch and not an absent
  // blob.
  testing::write_file(dir.path() / "blobs" / upper, as_bytes("data"));
  const auto u = runtime::block_on(store.get(*BlobId::from_hex(upper)));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->error().kind(), StoreError::Kind::DigestMismatch);
}

TEST_F(FsStoreTest, InvalidRootNamesNeverTouchAPath) {
  // A file that a "../" name would reach if it were used as a path.
  testing::write_file(dir.path() / "secret", as_bytes("outside"));
  // The explicit length of 3 keeps the NUL byte inside the last name; built from the literal
  // alone, the string would end after the "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../secret", "a/b", "a\\b", std::string("a\0b", 3)}) {
    const auto r = runtime::block_on(store.get_root(name));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << name;
    // The name has to be refused as such. A store that merely failed to find a file would return
    // success with an empty optional, which the check above rejects.
    EXPECT_EQ(r->error(), StoreError::invalid_root_name(name));
  }
  EXPECT_EQ(StoreError::invalid_root_name("..").message(), "invalid root name \"..\"");
}

TEST_F(FsStoreTest, UnreadableEntriesAreIoErrors) {
  // A directory where a root or blob file should be: it exists but cannot
  // be read as a file.
  std::filesystem::create_directories(dir.path() / "roots" / "db:dir");
  // Only the id is computed here and no blob is written, so that a directory can take the file's
  // place.
  const BlobId id = digest(as_bytes("x"));
  std::filesystem::create_directories(dir.path() / "blobs" / std::string(id.text()));
  for (auto r : {runtime::block_on(store.get_root("db:dir")), runtime::block_on(store.get(id))}) {
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // Something exists at both places, so reporting it as absent would hide a damaged store; only
    // a missing entry may give an empty optional.
    EXPECT_EQ(r->error().kind(), StoreError::Kind::Io);
    // Only the prefix is compared, because the rest can depend on the operating system's wording.
    EXPECT_TRUE(r->error().message().starts_with("store I/O failed: ")) << r->error().message();
  }
}

TEST(FsStoreOpenTest, CreatesSubdirectoriesOrReportsIo) {
  TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so open has to create the parent directories as well.
  ASSERT_TRUE(FsStore::open(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested / "blobs"));
  EXPECT_TRUE(std::filesystem::is_directory(nested / "roots"));

  testing::write_file(dir.path() / "file", as_bytes("x"));
  // A regular file stands where the store's directory should be, so the subdirectories cannot be
  // created beneath it.
  const auto blocked = FsStore::open(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), StoreError::Kind::Io);
}

TEST(FsStoreConcurrencyTest, ConcurrentReadsOnManyThreads) {
  TempDir dir;
  testing::FsStoreWriter writer(dir.path());
  std::vector<BlobId> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(writer.put_blob(as_bytes("blob " + std::to_string(i))));
  // One const store is shared by all the threads below, 4 rounds of 64 ids, which makes 256 reads.
  const FsStore store = *FsStore::open(dir.path());
  std::vector<std::future<runtime::TaskResult<BlobResult>>> futures;
  for (int round = 0; round < 4; ++round) {
    for (const auto& id : ids) {
      // The async policy is needed for real concurrency: with a deferred one the reads would run
      // one after another inside get(). The id is copied into the closure, while the store is
      // shared by reference and outlives the futures.
      futures.push_back(std::async(std::launch::async, [&store, id] { return runtime::block_on(store.get(id)); }));
    }
  }
  for (std::size_t i = 0; i < futures.size(); ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r.has_value() && r->has_value());
    // The futures were added round by round in id order, so the index wraps at 64: future 70 read
    // blob 70 % 64 = 6.
    EXPECT_EQ(text_of(**r), "blob " + std::to_string(i % ids.size()));
  }
}

class TabulStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Only a path, built from the directory declared above it. Each test creates the file itself,
  // since what it contains or lacks is the point of the test.
  std::filesystem::path file = dir.path() / "store.db";
};

TEST_F(TabulStoreTest, ReadsVerifiedBlobsAndRoots) {
  // A throwaway value, because the variable must outlive the block below, where the real id is
  // made. That block ends the writer's life before the store opens the file.
  BlobId id = digest({});
  {
    testing::TabulStoreWriter writer(file);
    id = writer.put_blob(as_bytes("segment bytes"));
    writer.put_root("db:main", as_bytes("root text"));
    // A name built to break a query made by pasting text: bound, it is just
    // a name.
    writer.put_root("x' OR '1'='1", as_bytes("odd name"));
  }
  const auto store = TabulBlobStore::open_existing(file);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(text_of(run(store->get(id))), "segment bytes");
  EXPECT_EQ(text_of(run(store->get_root("db:main"))), "root text");
  EXPECT_EQ(text_of(run(store->get_root("x' OR '1'='1"))), "odd name");
  // Pasted into a query, this name would close the quote after db:main and turn the rest into a
  // comment, so it would find the root stored above. Bound as a value, it matches nothing.
  EXPECT_FALSE(run(store->get_root("db:main' --")).has_value());
  EXPECT_FALSE(run(store->get(digest(as_bytes("absent")))).has_value());
}

TEST_F(TabulStoreTest, NeverWritesTheFile) {
  {
    testing::TabulStoreWriter writer(file);
    writer.put_root("db:main", as_bytes("r"));
  }
  ::chmod(file.c_str(), 0444);
  // Taken after the writer is gone and the permissions are changed, so a later time could only
  // come from the store.
  const auto before = std::filesystem::last_write_time(file);
  const auto store = TabulBlobStore::open_existing(file);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(text_of(run(store->get_root("db:main"))), "r");
  // Checked besides the read-only mode, because a privileged user could write to the file in spite
  // of its permissions.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  // A journal file beside the database would be the trace of a write transaction.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "store.db-journal"));
}

TEST_F(TabulStoreTest, StoredContentNotMatchingItsIdIsDigestMismatch) {
  const BlobId id = digest(as_bytes("expected"));
  {
    testing::TabulStoreWriter writer(file);
    // Stores the bytes under an id that was computed from other content, so the row is found but
    // its digest does not fit.
    writer.put_blob_as(id.text(), as_bytes("something else"));
  }
  const auto store = TabulBlobStore::open_existing(file);
  ASSERT_TRUE(store);
  const auto r = runtime::block_on(store->get(id));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), StoreError::digest_mismatch(id));
}

TEST_F(TabulStoreTest, NonByteColumnsAreInvalidData) {
  const BlobId id = digest(as_bytes("x"));
  {
    testing::TabulStoreWriter writer(file);
    // Raw statements put values into the columns that are not bytes: NULL for a blob, and an
    // integer and a text for two roots.
    writer.exec("INSERT INTO zetrel_blobs (id, data) VALUES ('" + id.to_string() + "', NULL)");
    writer.exec("INSERT INTO zetrel_roots (name, data) VALUES ('db:n', 42)");
    writer.exec("INSERT INTO zetrel_roots (name, data) VALUES ('db:t', 'text root')");
  }
  const auto store = TabulBlobStore::open_existing(file);
  ASSERT_TRUE(store);
  const auto blob = runtime::block_on(store->get(id));
  ASSERT_TRUE(blob.has_value());
  ASSERT_FALSE(blob->has_value());
  // The whole message is compared because it has to name both the entry and the type found, which
  // is what a maintainer needs to locate the bad row.
  EXPECT_EQ(blob->error().message(),
            "Tabul blob store contains invalid data: blob " + id.to_string() + " holds NULL instead of bytes");
  const auto root = runtime::block_on(store->get_root("db:n"));
  ASSERT_TRUE(root.has_value());
  ASSERT_FALSE(root->has_value());
  EXPECT_EQ(root->error().message(),
            "Tabul blob store contains invalid data: root \"db:n\" holds an integer instead of bytes");
  // Text is accepted where NULL and an integer are refused: its characters are returned as the
  // root's bytes.
  EXPECT_EQ(text_of(run(store->get_root("db:t"))), "text root");
}

TEST_F(TabulStoreTest, BrokenFilesGiveEngineErrorsNotCrashes) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*make)(const std::filesystem::path&);
    std::string text;  // the engine's text
  };
  const Case cases[] = {
      {"not a database", [](const std::filesystem::path& p) { testing::write_file(p, as_bytes(std::string(4096, 'z'))); },
       "file is not a database"},
      {"no tables",
       [](const std::filesystem::path& p) {
         testing::TabulStoreWriter w(p, /*create_tables=*/false);
         w.exec("CREATE TABLE other (x)");
       },
       "no such table: zetrel_blobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (c.name + ".db");
    c.make(path);
    const auto store = TabulBlobStore::open_existing(path);
    // Opening succeeds in both cases and the fault appears at the first read, so a successful open
    // is no proof of a usable store.
    ASSERT_TRUE(store) << store.error().message();
    const auto r = runtime::block_on(store->get(digest(as_bytes("x"))));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), StoreError::tabul(c.text));
  }
  // Uses the file that the second case left behind. The message now names the roots table, as
  // get_root queries that one and not the blobs table.
  const auto no_roots = TabulBlobStore::open_existing(dir.path() / "no tables.db");
  const auto r = runtime::block_on(no_roots->get_root("db:main"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), StoreError::tabul("no such table: zetrel_roots"));
}

TEST_F(TabulStoreTest, MissingFileAndBadPathsFailToOpen) {
  const auto missing = TabulBlobStore::open_existing(dir.path() / "absent.db");
  ASSERT_FALSE(missing);
  // The engine's own text is passed on, under the same kind as failures that occur during a read.
  EXPECT_EQ(missing.error(), StoreError::tabul("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.db")) << "opening never creates the file";

  const auto not_utf8 = TabulBlobStore::open_existing(dir.path() / "bad\xff.db");
  // The byte 0xff occurs in no valid UTF-8 text. The kind of its own sets this path apart from one
  // that is well formed but names no file.
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), StoreError::Kind::TabulPathNotUtf8);

  // Names the engine treats specially are ordinary (absent) files here.
  for (const char* special : {"", ":memory:"}) {
    const auto r = TabulBlobStore::open_existing(special);
    ASSERT_FALSE(r) << special;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Tabul);
  }
}

TEST_F(TabulStoreTest, LockedFileIsAnEngineError) {
  {
    testing::TabulStoreWriter writer(file);
    writer.put_root("db:main", as_bytes("r"));
  }
  const auto store = TabulBlobStore::open_existing(file, TabulOptions{std::chrono::milliseconds(0)});
  // The store is opened before the lock is taken, so it is the read and not the open that meets
  // the lock.
  ASSERT_TRUE(store);
  testing::TabulStoreWriter locker(file);
  // A second connection holds the file exclusively until its COMMIT, which keeps the store's read
  // out for that time.
  locker.exec("BEGIN EXCLUSIVE");
  const auto r = runtime::block_on(store->get_root("db:main"));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), StoreError::tabul("database is locked"));
  locker.exec("COMMIT");
  // The same store object is used again, so the failed read must not have left it in a state where
  // later reads fail too.
  EXPECT_EQ(text_of(run(store->get_root("db:main"))), "r") << "the store recovers once the lock is gone";
}

}  // namespace
}  // namespace zetrel::store
