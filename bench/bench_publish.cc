// The transactor's storage side on the people workload.
//
//   Publish/fs|sqlite[/encrypted]   one publication of 100,000 people
//                                   (1,000,000 datoms plus the instants) to a
//                                   fresh store each iteration: every blob is
//                                   new, so this is the full cost (segments,
//                                   encryption, writes, fsyncs, roots).
//                                   Counters: datoms, blobs, MB written,
//                                   datoms per second.
//   Republish/fs|sqlite[/encrypted] the same value published again to the
//                                   same store: blobs are already there (the
//                                   encrypted case finds them in its memo),
//                                   so only the segments are rebuilt and the
//                                   roots rewritten.
//   LogAppend/<group>               the durable log: groups of <group>
//                                   records of ~1 KiB, one write and one
//                                   fdatasync per group. Time per group =
//                                   what one fsync costs here; items = records.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/workload.h"
#include "tests/store/store_fixture.h"
#include "transactor/durable_log.h"
#include "transactor/publisher.h"

namespace zetrel::bench {
namespace {

using transactor::StorageWriter;

constexpr std::size_t kPeople = 100'000;

// Built on the first call and then shared by Publish and Republish. Both call it before their
// loops, so loading the people never counts towards a measured time.
const db::Db& people_db() {
  static const db::Db* db = [] {
    core::Schema schema;
    core::Idents idents;
    PeopleAttrs attrs;
    add_people_schema(attrs, schema, idents);
    auto interner = std::make_shared<core::KeywordInterner>();
    const auto txs = load_transactions(generate_people(kPeople), attrs, *interner);
    db::Db d = db::Db::with_schema(schema).with_naming(idents, interner);
    for (std::size_t i = 0; i < txs.size(); ++i) {
      // Each transaction yields a new value that replaces `d`. Transaction numbers start at 1 and
      // instants advance by 1000: i = 0 gets t 1 at 1'700'000'000'000, i = 1 gets t 2 at
      // 1'700'000'001'000.
      d = d.with_transaction_at(i + 1, 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000, txs[i]);
    }
    (void)d.indexes();
    // The copy is never deleted, so the returned reference stays valid until the process exits and
    // no time goes into tearing the value down.
    return new db::Db(d);
  }();
  return *db;
}

// Aborts when the store cannot be opened, so callers use the result unchecked. The store lives
// inside `dir`, which must therefore outlast the writer.
std::unique_ptr<StorageWriter> open_writer(bool sqlite, const std::filesystem::path& dir) {
  auto w = sqlite ? transactor::open_sqlite_writer(dir / "storage.db") : transactor::open_fs_writer(dir / "store");
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().message.c_str());
    std::abort();
  }
  return std::move(*w);
}

// An empty result means plain storage; callers turn it into the null pointer that publish_snapshot
// takes in that case.
std::optional<transactor::StorageEncryption> encryption_for(StorageWriter& writer, bool encrypted) {
  if (!encrypted) return std::nullopt;
  static const auto kek = *crypt::SecretKey::random();
  auto e = transactor::load_or_create_encryption(writer, "people", *crypt::KeyId::make("kek-bench"), *kek);
  if (!e) std::abort();
  return std::move(*e);
}

// The first three counters describe a single publication. The rate counter is multiplied by the
// iteration count before being divided by the time: 1,000,000 datoms over 4 iterations taking 8 s
// reports 500,000 per second.
void report(benchmark::State& state, const transactor::PublishStats& stats) {
  state.counters["datoms"] = static_cast<double>(stats.datoms);
  state.counters["blobs"] = static_cast<double>(stats.blobs);
  state.counters["MB"] = static_cast<double>(stats.bytes) / 1e6;
  state.counters["datoms/s"] =
      benchmark::Counter(static_cast<double>(stats.datoms), benchmark::Counter::kIsIterationInvariantRate);
}

void Publish(benchmark::State& state, bool sqlite, bool encrypted) {
  const db::Db& db = people_db();
  transactor::PublishStats stats;
  for (auto _ : state) {
    // The loop body is entered with the timer running. It stops here so that creating the
    // directory, the store and the key stays out of the measurement; only publish_snapshot runs
    // between the resume and the next pause.
    state.PauseTiming();
    {
      auto dir = std::make_unique<store::testing::TempDir>();
      auto writer = open_writer(sqlite, dir->path());
      auto enc = encryption_for(*writer, encrypted);
      state.ResumeTiming();
      auto published = transactor::publish_snapshot(*writer, "people", db, enc ? &*enc : nullptr);
      state.PauseTiming();
      if (!published) {
        state.SkipWithError(published.error().message.c_str());
        return;
      }
      stats = *published;
      // The writer goes first, so the store is closed before its directory is removed.
      writer.reset();
      dir.reset();  // removing the store is not timed
    }
    // The timer must be running again when the body ends, because the next iteration, or the end
    // of the loop, pauses it.
    state.ResumeTiming();
  }
  report(state, stats);
}

// The first publication, before the loop, fills the store. The same writer and the same encryption
// object serve each later one, since a fresh encryption object would start without the memo of
// blobs already written.
void Republish(benchmark::State& state, bool sqlite, bool encrypted) {
  const db::Db& db = people_db();
  store::testing::TempDir dir;
  auto writer = open_writer(sqlite, dir.path());
  auto enc = encryption_for(*writer, encrypted);
  if (!transactor::publish_snapshot(*writer, "people", db, enc ? &*enc : nullptr)) std::abort();
  transactor::PublishStats stats;
  for (auto _ : state) {
    auto published = transactor::publish_snapshot(*writer, "people", db, enc ? &*enc : nullptr);
    if (!published) {
      state.SkipWithError(published.error().message.c_str());
      return;
    }
    // Overwritten on each pass, so the report shows a republication and not the initial fill.
    stats = *published;
  }
  report(state, stats);
}

// The benchmark argument is the number of records handed to one append call.
void LogAppend(benchmark::State& state) {
  const auto group = static_cast<std::size_t>(state.range(0));
  store::testing::TempDir dir;
  auto log = transactor::DurableLog::open(dir.path() / "bench.log",
                                          [](transactor::LogRecord&&) -> std::expected<void, std::string> { return {}; });
  if (!log) {
    state.SkipWithError(log.error().message.c_str());
    return;
  }
  // Sized once and never grown afterwards, which keeps the addresses collected in `ptrs` valid.
  // Payloads are also filled once; the loop changes only `t`.
  std::vector<transactor::LogRecord> records(group);
  std::vector<const transactor::LogRecord*> ptrs;
  for (auto& r : records) {
    r.datoms.assign(1024, 0x5a);
    ptrs.push_back(&r);
  }
  for (auto _ : state) {
    // Numbers continue from the log's last one, which stays put until the append below: with a
    // group of 8 and last_t() at 8, the records get 9 to 16.
    for (std::size_t i = 0; i < group; ++i) records[i].t = log->last_t() + 1 + i;
    if (auto appended = log->append(ptrs); !appended) {
      state.SkipWithError(appended.error().message.c_str());
      return;
    }
  }
  // Counts records, not groups: 10 iterations with a group of 64 make 640 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * group));
}

// The two flags are sqlite, then encrypted. Wall-clock time is used because waiting for the disk
// takes hardly any CPU time and would otherwise vanish from the rates.
BENCHMARK_CAPTURE(Publish, fs, false, false)->Name("Publish/fs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Publish, fs_encrypted, false, true)->Name("Publish/fs/encrypted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Publish, sqlite, true, false)->Name("Publish/sqlite")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Publish, sqlite_encrypted, true, true)->Name("Publish/sqlite/encrypted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Republish, fs, false, false)->Name("Republish/fs")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Republish, fs_encrypted, false, true)->Name("Republish/fs/encrypted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Republish, sqlite, true, false)->Name("Republish/sqlite")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Republish, sqlite_encrypted, true, true)->Name("Republish/sqlite/encrypted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LogAppend)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
