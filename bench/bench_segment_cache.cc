// Segment cache hits: a memory-tier hit (the tier lookup alone, and a whole
// get_or_load served from memory) and a disk-tier hit of a 64 KiB segment
// (get_or_load with no memory tier: one file read on the blocking pool, the
// digest check and the access-generation update). Admission of a 64 KiB
// segment is measured too; it is bound by the file system's flushes.
//
// Per-call figures of get_or_load are taken inside one task that awaits a
// batch of calls, so that spawning and joining the task is not counted.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/segment_cache.h"

namespace {

namespace fs = std::filesystem;
using zetrel::core::SharedBytes;
using namespace zetrel::store;
namespace runtime = zetrel::runtime;

SharedBytes segment(int seed, std::size_t size) {
  zetrel::core::ByteVec v(size);
  std::uint32_t x = 2246822519u * static_cast<std::uint32_t>(seed + 1);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return SharedBytes(zetrel::core::ByteSpan(v));
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zetrel-bench-cache-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class FixedReader final : public SegmentReader {
 public:
  explicit FixedReader(std::vector<SharedBytes> blobs) {
    for (auto& b : blobs) blobs_.emplace(digest(b.span()), std::move(b));
  }
  runtime::Awaitable<BlobResult> read_segment(BlobId id) override {
    auto it = blobs_.find(id);
    if (it == blobs_.end()) co_return BlobResult(std::nullopt);
    co_return BlobResult(it->second);
  }

 private:
  std::map<BlobId, SharedBytes> blobs_;
};

constexpr int kBatch = 256;

// Awaits get_or_load `kBatch` times over `ids`; false if any call missed.
runtime::Awaitable<bool> get_batch(SegmentCache& cache, const std::vector<BlobId>& ids, FixedReader& reader) {
  bool ok = true;
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await cache.get_or_load(ids[static_cast<std::size_t>(i) % ids.size()], reader);
    ok = ok && r && *r;
  }
  co_return ok;
}

struct Loaded {
  ScratchDir dir;
  std::shared_ptr<SegmentCache> cache;
  std::vector<SharedBytes> blobs;
  std::vector<BlobId> ids;
  std::unique_ptr<FixedReader> reader;

  Loaded(int count, std::size_t size, std::uint64_t memory_bytes) {
    for (int i = 0; i < count; ++i) {
      blobs.push_back(segment(i, size));
      ids.push_back(digest(blobs.back().span()));
    }
    reader = std::make_unique<FixedReader>(blobs);
    cache = *SegmentCache::open({dir.path(), 1ull << 32, memory_bytes});
    for (const auto& id : ids) (void)runtime::block_on(cache->get_or_load(id, *reader));
  }
};

void BM_MemoryTierGet(benchmark::State& state) {
  Loaded l(64, 16 * 1024, 64ull << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    auto hit = l.cache->memory_get(l.ids[i++ & 63]);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryTierGet);

void BM_GetOrLoadMemoryHit(benchmark::State& state) {
  Loaded l(64, 16 * 1024, 64ull << 20);
  for (auto _ : state) {
    auto ok = runtime::block_on(get_batch(*l.cache, l.ids, *l.reader));
    if (!ok || !*ok) state.SkipWithError("a memory hit missed");
  }
  // Seconds per call, printed with an SI suffix (n, u).
  state.counters["s_per_get"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetOrLoadMemoryHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetOrLoadDiskHit64KiB(benchmark::State& state) {
  Loaded l(32, 64 * 1024, 0);
  for (auto _ : state) {
    auto ok = runtime::block_on(get_batch(*l.cache, l.ids, *l.reader));
    if (!ok || !*ok) state.SkipWithError("a disk hit missed");
  }
  if (l.cache->metrics()->store_fetches.load() != 32) state.SkipWithError("disk hits went to the store");
  state.counters["s_per_get"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * 64 * 1024);
}
BENCHMARK(BM_GetOrLoadDiskHit64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiskAdmit64KiB(benchmark::State& state) {
  ScratchDir dir;
  auto cache = *SegmentCache::open({dir.path(), 1ull << 32, 0});
  int seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const SharedBytes b = segment(100000 + seed++, 64 * 1024);
    const BlobId id = digest(b.span());
    state.ResumeTiming();
    cache->disk_admit(id, b);
  }
  if (cache->metrics()->disk_admissions.load() != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("an admission failed");
  }
}
BENCHMARK(BM_DiskAdmit64KiB)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
