// Kills a process in the middle of admissions, again and again, and checks
// that the cache it leaves behind opens and serves only verified bytes.
//
// The number of kills defaults to a quick run; set ZETREL_CACHE_CRASH_KILLS
// for a longer one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/segment_cache.h"
#include "store/segment_cache_index.h"

namespace zetrel::store {
namespace {

namespace fs = std::filesystem;
using core::SharedBytes;

SharedBytes make_blob(int seed, std::size_t size) {
  core::ByteVec v(size);
  std::uint32_t x = 40503u * static_cast<std::uint32_t>(seed + 7);
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return SharedBytes(core::ByteSpan(v));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int kill_count() {
  if (const char* v = std::getenv("ZETREL_CACHE_CRASH_KILLS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 25;
}

// The child: admits blobs in a loop, with a disk capacity small enough that
// most admissions also evict. Uses no threads, so it is safe after fork.
[[noreturn]] void admit_forever(const fs::path& dir, const std::vector<SharedBytes>& blobs, unsigned seed) {
  auto cache = SegmentCache::open({dir, 6 * (8192 + 96), 0});
  if (!cache) ::_exit(3);
  std::mt19937 rng(seed);
  for (;;) {
    const auto& b = blobs[rng() % blobs.size()];
    (*cache)->disk_admit(digest(b.span()), b);
  }
}

TEST(SegmentCacheCrash, SurvivesKillsInTheMiddleOfAdmissions) {
  std::string pattern = (fs::temp_directory_path() / "zetrel-crash-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  std::vector<SharedBytes> blobs;
  for (int i = 0; i < 16; ++i) blobs.push_back(make_blob(i, 512 + 509 * static_cast<std::size_t>(i)));

  const int kills = kill_count();
  std::mt19937 rng(12345);
  int admitted_before_kill = 0;
  for (int round = 0; round < kills; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) admit_forever(dir, blobs, static_cast<unsigned>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 15000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status << " in round " << round;

    // Whatever the kill interrupted, every object file present is whole. (A
    // child killed before it opened the cache has not made objects/ yet.)
    std::error_code no_dir;
    for (auto& e : fs::recursive_directory_iterator(dir / "objects", no_dir)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().parent_path().filename().string() + e.path().filename().string();
      ASSERT_EQ(digest(core::ByteSpan(reinterpret_cast<const std::uint8_t*>(read_file(e.path()).data()),
                                      fs::file_size(e.path())))
                    .text(),
                name)
          << "torn object after round " << round;
    }

    auto cache = SegmentCache::open({dir, 6 * (8192 + 96), 0});
    ASSERT_TRUE(cache.has_value()) << cache.error().text << " in round " << round;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "round " << round;
    EXPECT_TRUE(parse_cache_index(read_file(dir / "index")).has_value()) << "round " << round;
    admitted_before_kill += static_cast<int>((*cache)->disk().entry_count());

    // Every object the reopened cache lists is served whole from disk.
    for (const auto& b : blobs) {
      const BlobId id = digest(b.span());
      if (!(*cache)->disk().entry(id)) continue;
      auto r = runtime::block_on((*cache)->disk_get(id));
      ASSERT_TRUE(r && *r) << "round " << round;
      ASSERT_EQ((*r)->view(), b.view()) << "round " << round;
    }
    EXPECT_EQ((*cache)->metrics()->corrupt_entries_removed.load(), 0u) << "round " << round;
    // The cache is closed before the next child starts: the child must be
    // able to take the LOCK.
  }
  EXPECT_GT(admitted_before_kill, 0) << "no child ever got to admit anything";
  std::printf("segment cache crash test: %d kills\n", kills);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zetrel::store
