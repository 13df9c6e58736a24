// Loading a published snapshot on the people workload (100,000 people,
// 1,000,000 datoms): the eavt index as 64 KiB segments under an index
// manifest, written once to a filesystem store and to an SQLite file.
//
//   LoadSnapshot/fs, /tabul   end to end through the store interface: read
//                             and decode the database root, read the
//                             manifest, read and verify every segment, decode
//                             every key to a Datom; items = datoms loaded.
//                             Warm page cache (the files were just written
//                             and are read once before timing).
//   LoadSnapshotOwnedKeys/... the same, decoding each segment to owned key
//                             byte strings first (decode_segment_keys).
//   DecodeSegments            decode only, from blobs already in memory.
//   ReadSegments/fs, /tabul   reads and verifies every segment, no decoding;
//                             bytes/s = segment bytes read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/workload.h"
#include "core/datom.h"
#include "runtime/runtime.h"
#include "store/db_root.h"
#include "store/fs_store.h"
#include "store/index_manifest.h"
#include "store/segment.h"
#include "store/tabul_blob_store.h"
#include "tests/store/store_fixture.h"

namespace zetrel::bench {
namespace {

using store::BlobId;

constexpr std::size_t kPeople = 100'000;
constexpr std::size_t kSegmentBytes = 64 * 1024;

// One fixture shared by the benchmarks below. The stores read files under dir, so dir is declared
// first and would be destroyed last. index keeps the same blobs in memory, which lets decoding be
// timed without a store and supplies the ids and sizes that reads are checked against.
struct Published {
  store::testing::TempDir dir;
  std::size_t datoms = 0;
  std::size_t segment_bytes = 0;
  std::optional<store::snapshot::IndexBlobs> index;
  std::unique_ptr<store::FsStore> fs;
  std::unique_ptr<store::TabulBlobStore> tabul;
};

const Published& published() {
  // Built once, on the first call, by a lambda run at initialization. Each benchmark calls
  // published() before its timing loop, so the build is never timed.
  static Published* p = [] {
    auto* p = new Published;
    PeopleAttrs attrs;
    core::KeywordInterner interner;
    std::vector<core::ByteVec> keys;
    for (const auto& tx : load_transactions(generate_people(kPeople), attrs, interner)) {
      for (const auto& d : tx) keys.push_back(d.key(core::IndexOrder::Eavt));
    }
    // Keys arrive in transaction order, while the index is cut from keys in eavt order, so they
    // are sorted before the blobs are built.
    std::sort(keys.begin(), keys.end());
    p->datoms = keys.size();
    p->index.emplace(store::snapshot::build_index_blobs(keys, kSegmentBytes));

    store::DbRoot root;
    root.version = 4;
    // 100,000 people at 100 per transaction give 1000 transactions. load() does not check this
    // value.
    root.basis_t = 1000;
    const BlobId top = p->index->root;
    // Only the eavt index is built. Its root fills all four slots, and load() reads slot 0 alone.
    root.index_roots = std::array<BlobId, 4>{top, top, top, top};
    const core::ByteVec root_bytes = *root.encode();

    store::testing::FsStoreWriter fs_writer(p->dir.path() / "fs");
    store::testing::TabulStoreWriter sql_writer(p->dir.path() / "store.db");
    for (const auto& [id, bytes] : p->index->blobs) {
      fs_writer.put_blob(bytes);
      sql_writer.put_blob(bytes);
      // The top blob is written like the others but left out of the sum, because ReadSegments
      // skips it and must arrive at exactly this total.
      if (id != top) p->segment_bytes += bytes.size();
    }
    fs_writer.put_root(store::db_root_name("people"), root_bytes);
    sql_writer.put_root(store::db_root_name("people"), root_bytes);
    // The writes are committed before open_existing opens the file below, as another SQLite
    // connection would not see uncommitted rows.
    sql_writer.commit();
    p->fs = std::make_unique<store::FsStore>(*store::FsStore::open(p->dir.path() / "fs"));
    p->tabul = std::make_unique<store::TabulBlobStore>(*store::TabulBlobStore::open_existing(p->dir.path() / "store.db"));
    return p;
  }();
  return *p;
}

// Picks the store instance from its type. The primary template has no body, so only the two
// specializations below can be used.
template <class Store>
const Store& store_of(const Published& p);
template <>
const store::FsStore& store_of(const Published& p) { return *p.fs; }
template <>
const store::TabulBlobStore& store_of(const Published& p) { return *p.tabul; }

// Root, manifest, segments, keys to datoms; false on any failure.
template <bool kOwnedKeys, class Store>
runtime::Awaitable<bool> load(const Store& s, std::vector<core::Datom>& out) {
  const auto root_bytes = co_await s.get_root(store::db_root_name("people"));
  // Two layers are tested here and after each get: the outer result holds a read error, the inner
  // one is empty when nothing is stored under that name or id.
  if (!root_bytes || !*root_bytes) co_return false;
  const auto root = store::DbRoot::decode((**root_bytes).span());
  if (!root || !root->index_roots) co_return false;
  const BlobId top = (*root->index_roots)[0];
  const auto top_bytes = co_await s.get(top);
  if (!top_bytes || !*top_bytes) co_return false;
  // A top blob that is not a manifest is taken as the only segment, so the list starts with it and
  // is replaced only when a manifest decodes.
  std::vector<BlobId> segments{top};
  if (store::snapshot::is_index_manifest((**top_bytes).span())) {
    auto children = store::snapshot::decode_index_manifest((**top_bytes).span());
    if (!children) co_return false;
    segments = std::move(*children);
  }
  // An undecodable key clears ok but the walk goes on, so the failure shows only in the final
  // result. A missing or malformed segment ends the load at once.
  bool ok = true;
  for (const auto& id : segments) {
    // Segments are awaited one after another, so the measured time is the sum of the reads with no
    // overlap. seg stays alive until its keys have been pushed.
    const auto seg = co_await s.get(id);
    if (!seg || !*seg) co_return false;
    auto push = [&](core::ByteSpan key) {
      auto d = core::Datom::from_key(core::IndexOrder::Eavt, key);
      if (d) out.push_back(std::move(*d));
      else ok = false;
    };
    if constexpr (kOwnedKeys) {
      auto keys = store::snapshot::decode_segment_keys((**seg).span());
      if (!keys) co_return false;
      for (const auto& key : *keys) push(key);
    } else {
      if (!store::snapshot::for_each_segment_key((**seg).span(), push)) co_return false;
    }
  }
  co_return ok;
}

template <class Store, bool kOwnedKeys>
void LoadSnapshot(benchmark::State& state) {
  const Published& p = published();
  const Store& s = store_of<Store>(p);
  std::vector<core::Datom> datoms;
  // load() only appends, so each pass clears the vector first. clear() keeps the capacity, which
  // keeps regrowth to 1,000,000 datoms out of the timing.
  datoms.reserve(p.datoms);
  (void)runtime::block_on(load<kOwnedKeys>(s, datoms));  // warm the page cache
  for (auto _ : state) {
    datoms.clear();
    auto ok = runtime::block_on(load<kOwnedKeys>(s, datoms));
    // Checks in turn that the task finished, that load() succeeded, and that the datom count
    // matches, which catches a snapshot that reads well but is short.
    if (!ok.has_value() || !*ok || datoms.size() != p.datoms) {
      state.SkipWithError("snapshot did not load");
      return;
    }
    benchmark::DoNotOptimize(datoms.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.datoms));
  // One blob is the manifest, the rest are segments.
  state.counters["segments"] = static_cast<double>(p.index->blobs.size() - 1);
}

void DecodeSegments(benchmark::State& state) {
  const Published& p = published();
  std::vector<core::Datom> datoms;
  datoms.reserve(p.datoms);
  for (auto _ : state) {
    datoms.clear();
    for (const auto& [id, bytes] : p.index->blobs) {
      // The root is a manifest, not a segment of keys.
      if (id == p.index->root) continue;
      (void)store::snapshot::for_each_segment_key(bytes, [&](core::ByteSpan key) {
        datoms.push_back(*core::Datom::from_key(core::IndexOrder::Eavt, key));
      });
    }
    benchmark::DoNotOptimize(datoms.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * datoms.size()));
}

template <class Store>
void ReadSegments(benchmark::State& state) {
  const Published& p = published();
  const Store& s = store_of<Store>(p);
  // The coroutine reaches its captures through the closure, so read_all is a named local that
  // outlives each block_on call.
  auto read_all = [&]() -> runtime::Awaitable<std::size_t> {
    std::size_t total = 0;
    for (const auto& [id, bytes] : p.index->blobs) {
      if (id == p.index->root) continue;
      const auto got = co_await s.get(id);
      // A failed or absent read adds nothing, leaving the total short of segment_bytes, and the
      // check below reports it.
      if (got && *got) total += (**got).size();
    }
    co_return total;
  };
  for (auto _ : state) {
    auto total = runtime::block_on(read_all());
    if (!total.has_value() || *total != p.segment_bytes) {
      state.SkipWithError("segments did not read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.segment_bytes));
}

// Rates use wall time, since the calling thread's CPU time would miss work done on other threads
// while block_on waits. DecodeSegments runs wholly on the calling thread and keeps the default.
BENCHMARK(LoadSnapshot<store::FsStore, false>)->Name("LoadSnapshot/fs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadSnapshot<store::TabulBlobStore, false>)->Name("LoadSnapshot/tabul")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadSnapshot<store::FsStore, true>)->Name("LoadSnapshotOwnedKeys/fs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadSnapshot<store::TabulBlobStore, true>)->Name("LoadSnapshotOwnedKeys/tabul")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodeSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSegments<store::FsStore>)->Name("ReadSegments/fs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadSegments<store::TabulBlobStore>)->Name("ReadSegments/tabul")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
