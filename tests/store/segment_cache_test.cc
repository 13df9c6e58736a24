/*
 * Exercises a segment cache that keeps blobs, named by the digest of their bytes, in a directory
 * with an optional memory tier in front and a backing store behind. A typical test makes blobs
 * from seeds, puts them in a counting reader that plays the store, opens the cache on a fresh
 * temporary directory and asks for the blobs by id. It then compares the bytes, the number of
 * store reads, the metrics and the files left on disk. Several tests close the cache, alter its
 * files and open it again, which works only after the first cache has let go of the directory. The
 * concurrency tests share one cache between tasks or threads, and two of them hook the flush step
 * to observe or hold it.
 */
#include "store/segment_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "store/segment_cache_files.h"
#include "store/segment_cache_index.h"

namespace zetrel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::SharedBytes;
using runtime::Awaitable;

// Bytes come from a linear congruential sequence, so the same seed and size give the same blob and
// the same id in each run. The unsigned arithmetic wraps at 32 bits by definition, and the top
// byte is taken because the low bits of such a sequence repeat quickly.
SharedBytes make_blob(int seed, std::size_t size) {
  core::ByteVec v(size);
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(seed + 1);
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return SharedBytes(core::ByteSpan(v));
}

// The id depends on content alone, so a test can name a blob that it has not stored anywhere.
BlobId id_of(const SharedBytes& b) { return digest(b.span()); }

// A directory that lasts as long as the object. Declare it before the cache: locals are destroyed
// in reverse order, and the cache may still write its index while it shuts down.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zetrel-cache-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A store in memory that counts its reads per id. Reads pause for `delay`,
// long enough for concurrent requests to pile up behind the first one.
class CountingReader final : public SegmentReader {
 public:
  // Takes no lock, and read_segment looks blobs up without one too, so all blobs must be put
  // before concurrent reads start.
  void put(const SharedBytes& b) { blobs_[id_of(b)] = b; }
  // The next `n` reads of `id` answer with these bytes instead (or fail).
  void serve_once(const BlobId& id, BlobResult answer, int n = 1) {
    std::lock_guard lock(mutex_);
    // Answers queue up behind any already waiting for this id and are used first in, first out.
    // Once the queue is empty, reads fall back to the stored blobs.
    for (int i = 0; i < n; ++i) overrides_[id].push_back(answer);
  }
  // Read without the lock, so set it before the first concurrent request.
  std::chrono::milliseconds delay{0};

  // Counts the read and claims a forced answer before pausing, so the order of arrival decides
  // which read gets it. Reads that end in an error or find nothing are counted as well.
  Awaitable<BlobResult> read_segment(BlobId id) override {
    std::optional<BlobResult> forced;
    {
      // The lock ends with this block, before the co_await: a coroutine may resume on another
      // thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      ++reads_[id];
      if (auto it = overrides_.find(id); it != overrides_.end() && !it->second.empty()) {
        forced = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    if (forced) co_return *forced;
    auto it = blobs_.find(id);
    // Not found is a successful result holding no blob, which is distinct from a StoreError.
    if (it == blobs_.end()) co_return BlobResult(std::nullopt);
    co_return BlobResult(it->second);
  }
  int reads(const BlobId& id) {
    std::lock_guard lock(mutex_);
    // operator[] adds a zero entry for an id that was never read, so such an id reports 0.
    return reads_[id];
  }
  int total_reads() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [id, c] : reads_) n += c;
    return n;
  }

 private:
  std::map<BlobId, SharedBytes> blobs_;
  std::mutex mutex_;
  std::map<BlobId, int> reads_;
  std::map<BlobId, std::vector<BlobResult>> overrides_;
};

// Collects the library's log events for the life of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object, so the destructor must unset it before the members
    // go. To record shutdown warnings, the capture has to outlive the cache.
    core::set_log_sink([this](const core::LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~LogCapture() { core::set_log_sink(nullptr); }
  std::vector<core::LogEvent> events() {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<core::LogEvent> events_;
};

// Folds two layers of failure into one: a task the runtime could not finish fails the test and
// becomes an I/O error, while a store error passes through unchanged. A blob that was not found is
// still a success here, so callers that need bytes test the inner optional too.
BlobResult get(SegmentCache& cache, const BlobId& id, SegmentReader& reader) {
  auto r = runtime::block_on(cache.get_or_load(id, reader));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : BlobResult(std::unexpect, StoreError::io(IoError::other("task failed")));
}

// Records a test failure and returns null when the open fails. The returned pointer is the owner,
// and dropping its last copy closes the cache.
std::shared_ptr<SegmentCache> open_cache(const fs::path& dir, std::uint64_t capacity, std::uint64_t memory) {
  auto c = SegmentCache::open({dir, capacity, memory});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  return c ? *c : nullptr;
}

// The iteration order of directories is unspecified, so callers compare counts or a list of one.
// Directories are left out, so empty ones do not affect the result.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// Overwrites in place and writes exactly the length of the view, so embedded NUL bytes reach the
// file. The stream closes on return, and a reader sees the whole text from then on.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type and keeps the permission bits. The zeroed struct makes a path that
// cannot be examined report mode 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ---------------------------------------------------------------- opening

TEST(SegmentCacheOpen, RejectsBadCapacities) {
  TempDir dir;
  struct Case {
    std::uint64_t capacity, memory;
    std::string_view text;
  };
  // One case has no capacity at all; in the other, 101 bytes of memory exceed a total of 100 by
  // one.
  for (const Case& c : {Case{0, 0, "cache capacity must be non-zero"},
                        Case{100, 101, "memory cache exceeds total capacity"}}) {
    // The path does not exist beforehand, so any directory created before the capacities are
    // checked would show up afterwards.
    auto r = SegmentCache::open({dir.path() / "c", c.capacity, c.memory});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "c")) << "invalid configuration must not touch the disk";
}

TEST(SegmentCacheOpen, OwnsItsDirectoryExclusivelyWithPrivateModes) {
  TempDir dir;
  // Two levels are missing, so opening has to create the parents as well.
  const fs::path root = dir.path() / "a" / "b";
  {
    auto first = open_cache(root, 1 << 20, 1 << 16);
    ASSERT_TRUE(first);
    // The refusal must also work within one process. A lock that belongs to the process, such as a
    // POSIX record lock taken with fcntl, would let this second open through.
    auto second = SegmentCache::open({root, 1 << 20, 1 << 16});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, IoError::Kind::WouldBlock);
    EXPECT_EQ(second.error().text, "segment cache directory is already owned: Resource temporarily unavailable");

    for (const fs::path& d : {root, root / "objects", root / "tmp"}) EXPECT_EQ(mode_of(d), 0700u) << d;
    CountingReader reader;
    const auto blob = make_blob(1, 300);
    reader.put(blob);
    ASSERT_TRUE(get(*first, id_of(blob), reader));
    const fs::path object = first->disk().object_path(id_of(blob));
    // The first two characters of the id name a subdirectory and the remaining 62 name the file.
    EXPECT_EQ(object, root / "objects" / id_of(blob).text().substr(0, 2) / id_of(blob).text().substr(2));
    EXPECT_EQ(mode_of(object), 0600u);
    EXPECT_EQ(mode_of(object.parent_path()), 0700u);
    EXPECT_EQ(read_file(object), blob.view());
    ASSERT_TRUE(fs::exists(root / "index"));
    EXPECT_EQ(mode_of(root / "index"), 0600u);
  }
  // Dropping the cache releases the directory.
  EXPECT_TRUE(open_cache(root, 1 << 20, 1 << 16));
}

TEST(SegmentCacheOpen, EmptiesTmpAndRebuildsIndexFromObjectsPresent) {
  TempDir dir;
  const auto a = make_blob(1, 100), b = make_blob(2, 200);
  // An id with no object behind it, used for the stale index line below.
  BlobId gone = id_of(make_blob(3, 10));
  {
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    CountingReader reader;
    reader.put(a);
    reader.put(b);
    ASSERT_TRUE(get(*cache, id_of(a), reader));
    ASSERT_TRUE(get(*cache, id_of(b), reader));
  }
  // A leftover of an interrupted write, an index line for a file that is
  // gone, and an object the index never listed.
  write_file(dir.path() / "tmp" / "leftover", "partial");
  const std::string index = read_file(dir.path() / "index");
  // Generation 99 is above those given to the two admissions, so it is the largest one loaded even
  // though its object is missing.
  write_file(dir.path() / "index", index + std::string(gone.text()) + " 10 99\n");
  fs::remove(dir.path() / "objects" / id_of(b).text().substr(0, 2) / id_of(b).text().substr(2));
  const auto c = make_blob(4, 50);
  fs::create_directories(dir.path() / "objects" / id_of(c).text().substr(0, 2));
  write_file(dir.path() / "objects" / id_of(c).text().substr(0, 2) / id_of(c).text().substr(2), c.view());

  auto cache = open_cache(dir.path(), 1 << 20, 0);
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  auto& disk = cache->disk();
  EXPECT_EQ(disk.entry_count(), 2u);
  ASSERT_TRUE(disk.entry(id_of(a)));
  EXPECT_EQ(disk.entry(id_of(a))->size, 100u);
  EXPECT_FALSE(disk.entry(id_of(b)));
  EXPECT_FALSE(disk.entry(gone));
  // The unlisted object gets a generation past the largest one loaded.
  ASSERT_TRUE(disk.entry(id_of(c)));
  // The dropped line still moves the counter on: 99 was loaded, so the unlisted object gets 100.
  // Handing out a lower number could make a new object look older than existing ones.
  EXPECT_EQ(disk.entry(id_of(c))->generation, 100u);
  // Each entry is charged 96 bytes on top of its content, so the two objects come to 196 + 146 =
  // 342 bytes.
  EXPECT_EQ(disk.accounted_bytes(), 100u + 96 + 50 + 96);
  EXPECT_EQ(cache->metrics()->disk_bytes.load(), 100u + 96 + 50 + 96);
  EXPECT_EQ(cache->metrics()->disk_entries.load(), 2u);
  // The cache is still open here, so the repaired index must have been written by the open itself
  // and not by shutdown.
  auto persisted = parse_cache_index(read_file(dir.path() / "index"));
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->size(), 2u);
}

TEST(SegmentCacheOpen, EvictsDownToASmallerCapacity) {
  TempDir dir;
  std::vector<SharedBytes> blobs;
  {
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    CountingReader reader;
    for (int i = 0; i < 4; ++i) {
      blobs.push_back(make_blob(i, 1000));
      reader.put(blobs.back());
      ASSERT_TRUE(get(*cache, id_of(blobs.back()), reader));
    }
  }
  // Each object is charged 1000 + 96 = 1096 bytes. Four need 4384 against a limit of 2192, so the
  // two admitted first are evicted during the open.
  auto cache = open_cache(dir.path(), 2 * 1096, 0);
  EXPECT_EQ(cache->disk().entry_count(), 2u);
  EXPECT_FALSE(cache->disk().entry(id_of(blobs[0])));
  EXPECT_FALSE(cache->disk().entry(id_of(blobs[1])));
  EXPECT_TRUE(cache->disk().entry(id_of(blobs[3])));
  EXPECT_EQ(files_under(dir.path() / "objects").size(), 2u);
}

// ----------------------------------------------------------- index format

TEST(SegmentCacheIndex, RoundTripsAndRejectsMalformedLines) {
  const BlobId a = id_of(make_blob(1, 1)), b = id_of(make_blob(2, 1));
  // The second generation is the largest 64-bit value, which must survive the round trip through
  // text.
  CacheIndex index{{a, {5, 7}}, {b, {0, 18446744073709551615ull}}};
  const std::string text = encode_cache_index(index);
  // The encoder writes lines in id order, so the expected text needs the smaller id first.
  // std::minmax returns references here, which is fine because a and b are named variables that
  // outlive them.
  const auto [lo, hi] = std::minmax(a, b);
  EXPECT_EQ(text, std::string(lo.text()) + " " + std::to_string(index[lo].size) + " " +
                      std::to_string(index[lo].generation) + "\n" + std::string(hi.text()) + " " +
                      std::to_string(index[hi].size) + " " + std::to_string(index[hi].generation) + "\n");
  EXPECT_EQ(parse_cache_index(text), index);
  EXPECT_EQ(parse_cache_index(""), CacheIndex{});
  // The parser is looser than the encoder: tabs, runs of spaces and a carriage return before the
  // newline all count as separators.
  EXPECT_EQ(parse_cache_index(std::string(a.text()) + "\t5   7\r\n"), (CacheIndex{{a, {5, 7}}}));

  const std::string id(a.text());
  // One bad line rejects the whole text. The cases cover too few and too many fields, signs, 2^64
  // (one past the largest value), ids of 63 and 65 characters, blank lines and a field that is not
  // a number.
  for (const std::string& bad : {id + " 5\n", id + " 5 7 9\n", id + " -5 7\n", id + " +5 7\n",
                                 id + " 5 18446744073709551616\n", id.substr(1) + " 5 7\n", id + "g 5 7\n",
                                 id + " 5 7\n\n", std::string("\n"), id + " 5 x\n"}) {
    EXPECT_FALSE(parse_cache_index(bad)) << bad;
  }
}

// ------------------------------------------------------- tiers and loading

TEST(SegmentCacheLoad, ServesFromStoreThenMemoryThenDisk) {
  TempDir dir;
  const auto blob = make_blob(7, 4096);
  const BlobId id = id_of(blob);
  CountingReader reader;
  reader.put(blob);
  {
    auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
    auto first = get(*cache, id, reader);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->view(), blob.view());
    auto second = get(*cache, id, reader);
    ASSERT_TRUE(second && *second);
    // Comparing buffers, not just bytes, shows that the hit made no copy.
    EXPECT_TRUE((*second)->same_buffer(**first)) << "a memory hit shares the buffer";
    EXPECT_EQ(reader.reads(id), 1);
    const auto& m = *cache->metrics();
    EXPECT_EQ(m.store_fetches.load(), 1u);
    EXPECT_EQ(m.memory_hits.load(), 1u);
    EXPECT_EQ(m.disk_admissions.load(), 1u);
    EXPECT_EQ(m.memory_entries.load(), 1u);
    // The memory tier counts content alone, without the 96 bytes per entry that the disk tier
    // adds.
    EXPECT_EQ(m.memory_bytes.load(), 4096u);
    EXPECT_EQ(m.fetched_bytes.load(), 4096u);
  }
  // A new cache on the same directory serves it from disk.
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  auto third = get(*cache, id, reader);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->view(), blob.view());
  // The reader is shared by both caches, so the count staying at 1 shows that the second cache did
  // not go to the store.
  EXPECT_EQ(reader.reads(id), 1);
  EXPECT_EQ(cache->metrics()->disk_hits.load(), 1u);
  EXPECT_EQ(cache->metrics()->disk_hit_bytes.load(), 4096u);
  EXPECT_TRUE(cache->memory().contains(id)) << "a disk hit is promoted to memory";
}

// Asks for one id four times while the store answers not found, an error, wrong bytes and finally
// the right bytes. Each request must reach the store, because a remembered failure would hide the
// blob once it arrives.
TEST(SegmentCacheLoad, NotFoundErrorsAndWrongBytesAreNeverCached) {
  TempDir dir;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  const auto blob = make_blob(3, 500);
  const BlobId id = id_of(blob);
  CountingReader reader;

  auto missing = get(*cache, id, reader);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(cache->metrics()->store_not_found.load(), 1u);

  reader.serve_once(id, BlobResult(std::unexpect, StoreError::io(IoError::other("disk on fire"))));
  auto failed = runtime::block_on(cache->get_or_load(id, reader));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message(), "store I/O failed: disk on fire");
  EXPECT_EQ(cache->metrics()->store_errors.load(), 1u);

  // The wrong blob has the size of the right one, so only the digest can tell them apart.
  reader.serve_once(id, BlobResult(make_blob(4, 500)));
  auto wrong = runtime::block_on(cache->get_or_load(id, reader));
  ASSERT_TRUE(wrong && !*wrong);
  EXPECT_EQ(wrong->error().kind(), StoreError::Kind::DigestMismatch);
  EXPECT_EQ(wrong->error().message(), "blob content did not match digest " + id.to_string());
  EXPECT_FALSE(cache->memory().contains(id));
  EXPECT_FALSE(cache->disk().entry(id));
  EXPECT_TRUE(files_under(dir.path() / "objects").empty());

  // Once the store has it, the next request loads it: nothing negative was
  // remembered.
  reader.put(blob);
  auto found = get(*cache, id, reader);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->view(), blob.view());
  EXPECT_EQ(reader.reads(id), 4);
}

TEST(SegmentCacheMemory, BoundsBytesWithLruOrderAndSkipsOversizedBlobs) {
  auto metrics = std::make_shared<SegmentCacheMetrics>();
  // Two 100-byte blobs fit in 250 bytes and a third does not, while the 251-byte blob is too large
  // even for an empty tier.
  MemoryTier memory(250, metrics);
  const auto a = make_blob(1, 100), b = make_blob(2, 100), c = make_blob(3, 100), big = make_blob(4, 251);
  memory.insert(id_of(a), a);
  memory.insert(id_of(b), b);
  ASSERT_TRUE(memory.get(id_of(a)));  // b is now least recently used
  memory.insert(id_of(c), c);
  EXPECT_TRUE(memory.contains(id_of(a)));
  EXPECT_FALSE(memory.contains(id_of(b)));
  EXPECT_TRUE(memory.contains(id_of(c)));
  memory.insert(id_of(a), a);  // re-insertion does not double-count
  EXPECT_EQ(memory.bytes_held(), 200u);
  // Refusing the blob must happen before making room for it; otherwise the two smaller entries
  // would be thrown out for nothing.
  memory.insert(id_of(big), big);
  EXPECT_FALSE(memory.contains(id_of(big)));
  EXPECT_EQ(memory.bytes_held(), 200u);
  EXPECT_EQ(metrics->memory_bytes.load(), 200u);
  EXPECT_EQ(metrics->memory_entries.load(), 2u);
  EXPECT_FALSE(memory.get(id_of(b)));
  // The hit is the lookup of a and the miss is the lookup of b after its eviction. The calls to
  // contains and insert leave both counters alone, so tests can use contains without disturbing
  // them.
  EXPECT_EQ(metrics->memory_hits.load(), 1u);
  EXPECT_EQ(metrics->memory_misses.load(), 1u);

  // A capacity of zero turns the tier off: inserts are accepted and nothing is kept.
  MemoryTier none(0, metrics);
  none.insert(id_of(a), a);
  EXPECT_FALSE(none.contains(id_of(a)));
}

TEST(SegmentCacheEviction, DropsLeastRecentlyUsedFromDiskAndMemory) {
  TempDir dir;
  // Room for three 1000-byte objects on disk.
  auto cache = open_cache(dir.path(), 3 * 1096, 3 * 1096);
  CountingReader reader;
  std::vector<SharedBytes> blobs;
  for (int i = 0; i < 4; ++i) {
    blobs.push_back(make_blob(10 + i, 1000));
    reader.put(blobs.back());
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(*cache, id_of(blobs[i]), reader));
  // Touch blob 0 on disk so that blob 1 becomes the oldest there.
  cache->memory().remove(id_of(blobs[0]));
  ASSERT_TRUE(runtime::block_on(cache->disk_get(id_of(blobs[0]))).value());
  cache->memory_insert(id_of(blobs[0]), blobs[0]);
  // In memory, blob 1 is now the most recently used: only the disk tier's
  // eviction can make memory drop it.
  ASSERT_TRUE(cache->memory_get(id_of(blobs[1])));

  // A fourth entry would bring the disk to 4384 bytes against 3288, so blob 1 has to go. Memory's
  // own order is now 2, 0, 1, so by itself it would have dropped blob 2.
  ASSERT_TRUE(get(*cache, id_of(blobs[3]), reader));
  EXPECT_FALSE(cache->disk().entry(id_of(blobs[1])));
  EXPECT_FALSE(cache->memory().contains(id_of(blobs[1]))) << "disk eviction also drops memory";
  EXPECT_FALSE(fs::exists(cache->disk().object_path(id_of(blobs[1]))));
  for (int i : {0, 2, 3}) EXPECT_TRUE(cache->disk().entry(id_of(blobs[i]))) << i;
  EXPECT_EQ(cache->metrics()->evictions.load(), 1u);
  // The metric counts content only, so it shows 1000 where the disk tier frees 1096 bytes of its
  // accounted room.
  EXPECT_EQ(cache->metrics()->evicted_bytes.load(), 1000u);
  EXPECT_EQ(cache->disk().accounted_bytes(), 3u * 1096);

  // Fetching the evicted blob again reads the store again.
  ASSERT_TRUE(get(*cache, id_of(blobs[1]), reader));
  EXPECT_EQ(reader.reads(id_of(blobs[1])), 2);
}

TEST(SegmentCacheEviction, OversizedBlobIsServedButNeverAdmitted) {
  TempDir dir;
  // The limit is inclusive. The 1000-byte blob is charged 1096, one more than 1095, while the
  // 999-byte blob is charged exactly 1095 and fits.
  auto cache = open_cache(dir.path(), 1000 + 95, 0);
  CountingReader reader;
  const auto big = make_blob(1, 1000), fits = make_blob(2, 999);
  reader.put(big);
  reader.put(fits);
  auto r = get(*cache, id_of(big), reader);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->view(), big.view());
  EXPECT_FALSE(cache->disk().entry(id_of(big)));
  EXPECT_EQ(cache->metrics()->admissions_refused_too_large.load(), 1u);
  ASSERT_TRUE(get(*cache, id_of(fits), reader));
  EXPECT_TRUE(cache->disk().entry(id_of(fits)));
}

TEST(SegmentCacheEviction, PinnedObjectIsNeverEvictedAndAdmissionIsSkipped) {
  TempDir dir;
  LogCapture logs;
  // Room for exactly one object of 1000 + 96 bytes, so admitting b requires evicting a.
  auto cache = open_cache(dir.path(), 1096, 0);
  CountingReader reader;
  const auto a = make_blob(1, 1000), b = make_blob(2, 1000);
  reader.put(a);
  reader.put(b);
  ASSERT_TRUE(get(*cache, id_of(a), reader));

  // A read of `a` is in progress while `b` asks for its room.
  DiskTier& disk = cache->disk();
  // A pin keeps the object from eviction and returns its size, which the read below needs. Pinning
  // and reading are separate steps, so the test can act in between them.
  const auto size = disk.pin(id_of(a));
  ASSERT_TRUE(size);
  auto evicted = disk.evict_to_limit(0);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_EQ(evicted.error().text, "all cache eviction candidates are being read");
  // Admission has no result to check: when it cannot make room it logs a warning and leaves the
  // disk tier as it was.
  cache->disk_admit(id_of(b), b);
  EXPECT_FALSE(disk.entry(id_of(b)));
  ASSERT_TRUE(fs::exists(disk.object_path(id_of(a))));
  // Reading also gives up the pin, which is why the second admission of b succeeds without another
  // call.
  auto read = disk.read_pinned(id_of(a), *size);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), a.view());

  auto events = logs.events();
  // The direct call to evict_to_limit returned its error without logging it, so the single event
  // comes from the skipped admission.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warning);
  EXPECT_EQ(events[0].message, "segment cache could not make admission space");
  ASSERT_NE(events[0].field("segment_id"), nullptr);
  EXPECT_EQ(*events[0].field("segment_id"), id_of(b).to_string());
  EXPECT_EQ(*events[0].field("error"), "all cache eviction candidates are being read");

  // Unpinned, `a` gives way.
  cache->disk_admit(id_of(b), b);
  EXPECT_TRUE(disk.entry(id_of(b)));
  EXPECT_FALSE(disk.entry(id_of(a)));
}

// ---------------------------------------------------- failures on the write side

TEST(SegmentCacheWarnings, WriteFailuresAreLoggedAndRequestsStillSucceed) {
  TempDir dir;
  LogCapture logs;
  const auto a = make_blob(1, 700), b = make_blob(2, 700);
  CountingReader reader;
  reader.put(a);
  reader.put(b);
  {
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    ASSERT_TRUE(get(*cache, id_of(a), reader));
    // From here on no object can be written, and no index can be persisted.
    fs::remove_all(dir.path() / "tmp");
    // A regular file where a directory is expected makes creating files under it fail even for
    // root, which a change of permissions would not.
    write_file(dir.path() / "tmp", "not a directory");
    // The index is written to index.tmp first, and a directory of that name cannot be opened for
    // writing.
    fs::create_directory(dir.path() / "index.tmp");

    auto served = get(*cache, id_of(b), reader);
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->view(), b.view());
    EXPECT_FALSE(cache->disk().entry(id_of(b)));

    // A corrupt object is still detected and never served, even though the
    // index cannot be rewritten after discarding it.
    write_file(cache->disk().object_path(id_of(a)), std::string(700, 'x'));
    // This request hits two failures in turn: the index cannot be rewritten after the bad object
    // is discarded, and the bytes fetched again cannot be admitted. The caller still gets the
    // right blob.
    auto again = get(*cache, id_of(a), reader);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->view(), a.view());
    EXPECT_FALSE(cache->disk().entry(id_of(a)));
  }
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.level, core::LogLevel::Warning);
    EXPECT_EQ(e.target, "zetrel.segment_cache");
    EXPECT_NE(e.field("error"), nullptr);
    seen.emplace_back(e.message, e.field("segment_id") ? *e.field("segment_id") : "");
  }
  // The order is part of the check. The last warning has no segment id because it concerns the
  // whole index, and it appears only because the cache closes inside the block above, while the
  // capture is still active.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"segment cache admission failed", id_of(b).to_string()},
      {"segment cache could not discard corrupt entry", id_of(a).to_string()},
      {"segment cache admission failed", id_of(a).to_string()},
      {"segment cache could not flush access generations during shutdown", ""},
  };
  EXPECT_EQ(seen, expected);
}

TEST(SegmentCacheWarnings, ShutdownSavesAccessGenerations) {
  TempDir dir;
  const auto a = make_blob(1, 100), b = make_blob(2, 100);
  CountingReader reader;
  reader.put(a);
  reader.put(b);
  std::uint64_t touched = 0;
  {
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    ASSERT_TRUE(get(*cache, id_of(a), reader));
    ASSERT_TRUE(get(*cache, id_of(b), reader));
    ASSERT_TRUE(runtime::block_on(cache->disk_get(id_of(a))).value());  // generation in memory only
    touched = cache->disk().entry(id_of(a))->generation;
    // A read from disk raises the generation in memory without rewriting the index, so until
    // shutdown the file holds the older number.
    EXPECT_NE(parse_cache_index(read_file(dir.path() / "index"))->at(id_of(a)).generation, touched);
  }
  auto index = parse_cache_index(read_file(dir.path() / "index"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at(id_of(a)).generation, touched);
  // The first blob was admitted before the second but read after it, so the saved order must
  // follow the last use and not the admission.
  EXPECT_GT(index->at(id_of(a)).generation, index->at(id_of(b)).generation);
}

// ------------------------------------------------------------- corruption

TEST(SegmentCacheCorruption, DamagedObjectsAreRemovedAndFetchedAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const SharedBytes&)> damage;
  };
  // Covers damage that keeps the length, damage that changes it, and paths that no longer hold a
  // regular file. Each case gets its own directory and cache.
  const std::vector<Case> cases = {
      {"flipped byte",
       [](const fs::path& p, const SharedBytes& b) {
         std::string s(b.view());
         s[s.size() / 2] ^= 0x01;
         write_file(p, s);
       }},
      {"truncated", [](const fs::path& p, const SharedBytes& b) { write_file(p, b.view().substr(0, 1000)); }},
      {"extended", [](const fs::path& p, const SharedBytes& b) { write_file(p, std::string(b.view()) + "!"); }},
      {"emptied", [](const fs::path& p, const SharedBytes&) { write_file(p, ""); }},
      {"deleted", [](const fs::path& p, const SharedBytes&) { fs::remove(p); }},
      {"replaced by a directory",
       [](const fs::path& p, const SharedBytes&) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto blob = make_blob(5, 4000);
    const BlobId id = id_of(blob);
    CountingReader reader;
    reader.put(blob);
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    ASSERT_TRUE(get(*cache, id, reader));
    c.damage(cache->disk().object_path(id), blob);

    // Asks the disk tier directly, so the miss is visible; get_or_load would cover it up by
    // fetching from the store.
    auto direct = runtime::block_on(cache->disk_get(id));
    ASSERT_TRUE(direct);
    EXPECT_FALSE(*direct) << "a damaged object is a miss";
    EXPECT_FALSE(cache->disk().entry(id));
    EXPECT_EQ(cache->metrics()->corrupt_entries_removed.load(), 1u);
    // The index is rewritten as soon as the entry is discarded, without waiting for shutdown.
    EXPECT_FALSE(parse_cache_index(read_file(dir.path() / "index"))->contains(id));

    // Clears whatever the damage left at the object's path. remove_all handles a directory as well
    // as a file and does nothing when the path is already gone.
    fs::remove_all(cache->disk().object_path(id));
    auto served = get(*cache, id, reader);
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->view(), blob.view());
    // One read for the first load and one after the damage; the direct disk lookup in between did
    // not consult the reader.
    EXPECT_EQ(reader.reads(id), 2);
    EXPECT_EQ(read_file(cache->disk().object_path(id)), blob.view()) << "fetched again and re-admitted";
  }
}

TEST(SegmentCacheCorruption, CorruptObjectFoundAtOpenIsNotServed) {
  TempDir dir;
  const auto blob = make_blob(6, 2000);
  const BlobId id = id_of(blob);
  CountingReader reader;
  reader.put(blob);
  fs::path object;
  {
    auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
    ASSERT_TRUE(get(*cache, id, reader));
    object = cache->disk().object_path(id);
  }
  std::string bytes(blob.view());
  bytes[0] ^= 0x80;
  write_file(object, bytes);  // same length, so open cannot tell
  // A new cache starts with an empty memory tier, so the request has to go through the altered
  // file.
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  auto served = get(*cache, id, reader);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->view(), blob.view());
  EXPECT_EQ(reader.reads(id), 2);
  EXPECT_EQ(cache->metrics()->corrupt_entries_removed.load(), 1u);
}

TEST(SegmentCacheCorruption, GarbageNamesUnderObjectsAreDeletedAtOpen) {
  TempDir dir;
  const auto blob = make_blob(8, 100);
  const std::string id(id_of(blob).text());
  { auto cache = open_cache(dir.path(), 1 << 20, 0); }
  const fs::path objects = dir.path() / "objects";
  const std::vector<fs::path> garbage = {
      objects / id.substr(0, 2) / "short",
      objects / id.substr(0, 2) / (id.substr(2) + "0"),   // 65 characters
      objects / "zz" / id.substr(2),                      // not hexadecimal
      objects / id.substr(0, 3) / id.substr(3),           // 64 hex digits, wrong split
      objects / "stray-file",
  };
  for (const auto& p : garbage) {
    fs::create_directories(p.parent_path());
    write_file(p, "junk");
  }
  const fs::path valid = objects / id.substr(0, 2) / id.substr(2);
  // The directory for this file already exists, because the loop above created it for the first
  // garbage name.
  write_file(valid, blob.view());

  auto cache = open_cache(dir.path(), 1 << 20, 0);
  for (const auto& p : garbage) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(files_under(objects), std::vector<fs::path>{valid});
  EXPECT_EQ(cache->disk().entry_count(), 1u);
  CountingReader reader;
  auto served = get(*cache, id_of(blob), reader);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->view(), blob.view());
  // The planted object was never admitted through the cache or listed in the index, yet it is
  // served once its bytes match its name.
  EXPECT_EQ(reader.total_reads(), 0);
}

TEST(SegmentCacheCorruption, UnreadableIndexIsQuarantinedAndRebuilt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"garbage text", [](const fs::path& p) { write_file(p, "this is not an index\n"); }},
      {"binary bytes", [](const fs::path& p) { write_file(p, std::string("\xff\xfe\x00\x01", 4)); }},
      {"cut mid-line", [](const fs::path& p) { write_file(p, read_file(p).substr(0, 40)); }},
      {"a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto blob = make_blob(9, 300);
    CountingReader reader;
    reader.put(blob);
    {
      auto cache = open_cache(dir.path(), 1 << 20, 0);
      ASSERT_TRUE(get(*cache, id_of(blob), reader));
    }
    // The cache was closed at the end of the block above. While open it could still write its
    // index, and so undo the damage.
    c.spoil(dir.path() / "index");
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    ASSERT_TRUE(cache);
    std::vector<std::string> quarantined;
    for (auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("index.corrupt-")) quarantined.push_back(name);
    }
    ASSERT_EQ(quarantined.size(), 1u);
    // The prefix is 14 characters long and what follows must be a positive number; stoull throws
    // if it does not begin with digits.
    EXPECT_GT(std::stoull(quarantined[0].substr(14)), 0u);
    auto index = parse_cache_index(read_file(dir.path() / "index"));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->contains(id_of(blob)));
    auto served = get(*cache, id_of(blob), reader);
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->view(), blob.view());
    // Only the first load read the store: the object files survive the loss of the index, and the
    // entry is rebuilt from them.
    EXPECT_EQ(reader.reads(id_of(blob)), 1);
  }
}

// ------------------------------------------------------------ concurrency

// Spawns every task on the runtime and waits for all of them.
std::vector<runtime::TaskResult<BlobResult>> run_all(std::vector<Awaitable<BlobResult>> tasks) {
  // The vector gets its full size here and is never resized, because each callback refers to it by
  // reference and index. It has to live until the last callback has delivered.
  std::vector<std::promise<runtime::TaskResult<BlobResult>>> promises(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    runtime::spawn(runtime::Runtime::global(), std::move(tasks[i]),
                   [&promises, i](runtime::TaskResult<BlobResult> r) { promises[i].set_value(std::move(r)); });
  }
  std::vector<runtime::TaskResult<BlobResult>> out;
  // Waits in task order, so result i belongs to task i whichever task finishes first.
  for (auto& p : promises) out.push_back(p.get_future().get());
  return out;
}

TEST(SegmentCacheConcurrency, TenRequestsForOneMissingBlobReadTheStoreOnce) {
  TempDir dir;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  const auto blob = make_blob(11, 5000);
  CountingReader reader;
  reader.put(blob);
  // Keeps the first store read open long enough for the other nine requests to find it in
  // progress.
  reader.delay = 20ms;
  std::vector<Awaitable<BlobResult>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(cache->get_or_load(id_of(blob), reader));
  auto results = run_all(std::move(tasks));
  for (auto& r : results) {
    ASSERT_TRUE(r && *r && **r);
    EXPECT_EQ((**r)->view(), blob.view());
  }
  EXPECT_EQ(reader.reads(id_of(blob)), 1);
  // One request does the fetch and the other nine join it, which also explains the single store
  // read.
  EXPECT_EQ(cache->metrics()->flight_joins.load(), 9u);
  EXPECT_EQ(cache->flights_in_progress(), 0u);
}

// The first fetch fails its digest check, and that error goes only to the request that made the
// fetch. One of the four waiters then fetches again and the others share its result, which gives
// one mismatch, four blobs and two reads.
TEST(SegmentCacheConcurrency, FailedFetchLetsTheNextWaiterFetch) {
  TempDir dir;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  const auto blob = make_blob(12, 800);
  const BlobId id = id_of(blob);
  CountingReader reader;
  reader.put(blob);
  reader.delay = 20ms;
  reader.serve_once(id, BlobResult(make_blob(13, 800)));  // the first read returns the wrong bytes
  std::vector<Awaitable<BlobResult>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(cache->get_or_load(id, reader));
  auto results = run_all(std::move(tasks));
  int mismatches = 0, served = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r);
    if (!*r) {
      EXPECT_EQ(r->error().kind(), StoreError::Kind::DigestMismatch);
      ++mismatches;
    } else {
      ASSERT_TRUE(**r);
      EXPECT_EQ((**r)->view(), blob.view());
      ++served;
    }
  }
  EXPECT_EQ(mismatches, 1);
  EXPECT_EQ(served, 4);
  EXPECT_EQ(reader.reads(id), 2);
}

TEST(SegmentCacheConcurrency, OverlappingRequestsFromManyThreadsReadEachIdOnce) {
  TempDir dir;
  // Both tiers can hold all 24 blobs, about 34 kB together, so no eviction can force a second
  // read.
  auto cache = open_cache(dir.path(), 8 << 20, 1 << 20);
  CountingReader reader;
  reader.delay = 2ms;
  std::vector<SharedBytes> blobs;
  for (int i = 0; i < 24; ++i) {
    blobs.push_back(make_blob(100 + i, 1000 + 37 * i));
    reader.put(blobs.back());
  }
  const BlobId absent = id_of(make_blob(999, 10));
  constexpr int kThreads = 6;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Awaitable<BlobResult>> tasks;
      for (int k = 0; k < 40; ++k) {
        // Steps of 5 modulo 25 give each thread five different indexes, eight requests each.
        // Thread 0 asks for 0, 5, 10, 15 and 20, and thread 5 asks for the same five. The six
        // threads together cover all 25 indexes, of which 24 stands for the absent blob.
        const int i = (t * 7 + k * 5) % 25;
        tasks.push_back(cache->get_or_load(i == 24 ? absent : id_of(blobs[i]), reader));
      }
      std::vector<int> wanted;
      // Must repeat the formula above exactly, since the k-th result is checked against the k-th
      // index.
      for (int k = 0; k < 40; ++k) wanted.push_back((t * 7 + k * 5) % 25);
      auto results = run_all(std::move(tasks));
      for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        const int i = wanted[k];
        // For index 24 the right answer is a success without a blob; an error there counts as bad.
        const bool ok = r && *r && (i == 24 ? !**r : (**r && (**r)->view() == blobs[i].view()));
        if (!ok) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const auto& b : blobs) EXPECT_EQ(reader.reads(id_of(b)), 1);
  EXPECT_GE(reader.reads(absent), 1);  // "not found" is not cached across flights
}

TEST(SegmentCacheConcurrency, EvictionUnderConcurrentDiskReadsNeverLosesAReadObject) {
  TempDir dir;
  // Disk room for four of the twelve blobs and no memory tier: every request
  // reads the disk or the store while admissions evict around it.
  auto cache = open_cache(dir.path(), 4 * (2000 + 96), 0);
  CountingReader reader;
  std::vector<SharedBytes> blobs;
  for (int i = 0; i < 12; ++i) {
    blobs.push_back(make_blob(200 + i, 2000));
    reader.put(blobs.back());
  }
  std::atomic<int> bad{0};
  // Which requests find their blob on disk depends on how the threads
  // interleave with the evictions; on a loaded machine one round can miss
  // the disk every time, so rounds repeat (a few at most) until one has not.
  for (int round = 0; round < 20 && (round == 0 || cache->metrics()->disk_hits.load() == 0); ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 40; ++k) {
          // Mixes two strides so that the threads meet the blobs in different orders. Thread 1,
          // for example, takes (5 + 3) % 12 = 8 at k = 3 and (5 + 28) % 12 = 9 at k = 4.
          const int i = (t * 5 + k * (k % 3 == 0 ? 1 : 7)) % 12;
          auto r = runtime::block_on(cache->get_or_load(id_of(blobs[i]), reader));
          if (!(r && *r && **r && (**r)->view() == blobs[i].view())) bad.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  // A read that lost its file to eviction would have counted it corrupt.
  EXPECT_EQ(cache->metrics()->corrupt_entries_removed.load(), 0u);
  EXPECT_GT(cache->metrics()->disk_hits.load(), 0u);
  EXPECT_GT(cache->metrics()->evictions.load(), 0u);
  // With all threads joined, the tier must be back within room for four objects of 2096 bytes,
  // 8384 in total.
  EXPECT_LE(cache->disk().accounted_bytes(), 4u * 2096);
  // Equal counts mean that eviction left no file without an entry and no entry without a file.
  EXPECT_EQ(files_under(dir.path() / "objects").size(), cache->disk().entry_count());
}


// A reader of the disk tier is served while an admission waits in a flush to
// stable storage (of the object, or of the index rewritten after it): the
// tier's lock is never held across one. The flush is held by a hook until
// the read is done, so nothing depends on timing; a read that did wait for
// the flush would never finish before the release, and the wait gives up
// after a generous half minute.
TEST(SegmentCacheConcurrency, ReadersAreServedWhileAnAdmissionFlushes) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> held_flush;
  };
  // An object is flushed under tmp before it is moved into place, and the index is flushed as
  // index.tmp, so the path tells which flush is under way.
  const std::vector<Case> cases = {
      {"object file", [](const fs::path& p) { return p.parent_path().filename() == "tmp"; }},
      {"index file", [](const fs::path& p) { return p.filename() == "index.tmp"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cache = open_cache(dir.path(), 1 << 20, 0);
    CountingReader reader;
    const auto a = make_blob(1, 900), b = make_blob(2, 900);
    reader.put(a);
    ASSERT_TRUE(get(*cache, id_of(a), reader));

    std::promise<void> flushing, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    // Installed after the first blob is admitted, so that blob's own flushes are not held.
    cache_files::set_flush_hook_for_testing([&](const fs::path& p) {
      // The path is tested first, so an unrelated flush does not use up the flag. Only the first
      // matching flush gets past this line; a second would set the promise twice, which throws.
      if (!c.held_flush(p) || held.exchange(true)) return;
      flushing.set_value();
      released.wait();
    });
    // Needs its own thread, because the call stays blocked inside the hook until the release.
    std::thread admitting([&] { cache->disk_admit(id_of(b), b); });
    // From here on the admission is known to be inside the flush, so the read below really
    // overlaps it.
    flushing.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return runtime::block_on(cache->disk_get(id_of(a))); });
    const bool served = read.wait_for(30s) == std::future_status::ready;
    // Only asked when the tier's lock is free: asking otherwise would wait
    // for the held flush, which is released below.
    const bool admitted_meanwhile = served && cache->disk().entry(id_of(b)).has_value();
    // Release and join come before any assertion that can return early. Leaving with the thread
    // still joinable would end the program, and the future from std::async would block in its
    // destructor.
    release.set_value();
    admitting.join();
    // The hook refers to locals of this loop pass, so it must be gone before they are.
    cache_files::set_flush_hook_for_testing(nullptr);

    ASSERT_TRUE(served) << "the read waited for the admission's flush";
    auto r = read.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->view(), a.view());
    // The object is listed only once it is in place.
    EXPECT_EQ(admitted_meanwhile, c.name == "index file");
    ASSERT_TRUE(cache->disk().entry(id_of(b)));
    EXPECT_EQ(cache->metrics()->disk_admissions.load(), 2u);
  }
}


// Opening through open_async and dropping the last reference on an I/O
// thread both leave the file work to the blocking pool: the final index
// flush runs off the I/O threads, and the directory is released after it.
TEST(SegmentCacheConcurrency, OpenAndFinalFlushRunOffTheIoThreads) {
  TempDir dir;
  auto opened = runtime::block_on(SegmentCache::open_async({dir.path(), 1 << 20, 0}));
  ASSERT_TRUE(opened && *opened);
  std::shared_ptr<SegmentCache> cache = std::move(**opened);
  CountingReader reader;
  const auto a = make_blob(1, 300);
  reader.put(a);
  ASSERT_TRUE(get(*cache, id_of(a), reader));
  ASSERT_TRUE(runtime::block_on(cache->disk_get(id_of(a))).value());  // an access generation to save

  std::promise<bool> flushed_on_io_thread;
  std::atomic<bool> seen{false};
  // The admission above has already written the index, so the next flush of index.tmp is the one
  // made at shutdown.
  cache_files::set_flush_hook_for_testing([&](const fs::path& p) {
    if (p.filename() != "index.tmp" || seen.exchange(true)) return;
    flushed_on_io_thread.set_value(runtime::Runtime::global().on_io_thread());
  });
  // The pointer is passed as a parameter, not captured: parameters are moved into the coroutine's
  // frame, whereas captures stay in the lambda object, which may be gone when the coroutine runs.
  auto dropped = runtime::block_on([](std::shared_ptr<SegmentCache> last) -> Awaitable<bool> {
    const bool on_io = runtime::Runtime::global().on_io_thread();
    // Has to be read before the reset. A count of 1 shows that this reset is the one that closes
    // the cache.
    const bool only = last.use_count() == 1;
    last.reset();
    co_return on_io && only;
  }(std::move(cache)));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped) << "the last reference went on an I/O thread";
  // The result is carried by a promise because the flush may still be running on another thread
  // after the reset has returned.
  auto flushed = flushed_on_io_thread.get_future();
  const bool done = flushed.wait_for(30s) == std::future_status::ready;
  cache_files::set_flush_hook_for_testing(nullptr);
  ASSERT_TRUE(done) << "no final flush";
  EXPECT_FALSE(flushed.get());
  // The directory is released once the flush is done.
  std::shared_ptr<SegmentCache> reopened;
  // The hook reports the flush before the directory is released, so an open may be refused at
  // first. The loop retries every millisecond, up to 3000 times, which allows at least three
  // seconds.
  for (int i = 0; i < 3000 && !reopened; ++i) {
    if (auto r = SegmentCache::open({dir.path(), 1 << 20, 0})) reopened = *r;
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->disk().entry(id_of(a)));
}

}  // namespace
}  // namespace zetrel::store
