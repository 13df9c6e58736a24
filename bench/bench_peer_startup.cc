// A local peer starting from the snapshot the real transactor published, at
// 100,000 people (1,000 load transactions of 100 people, about 1 M datoms):
//
//   Startup/<store>/<cache>/<crypto>
//     store   Fs (directory), Sqlite (one SQLite-format file) or Pg (a
//             PostgreSQL server of the benchmark's own on 127.0.0.1)
//     cache   None (straight from the store), Cold (an empty segment cache
//             directory, filled on the way), Warm (a cache directory a
//             previous start filled: no store reads)
//     crypto  Plain or Encrypted (storage blobs under a storage key)
//
// Counters: connect_s, from opening the storage (and the cache) until
// Connection::connect returns (snapshot loaded, handshake taken, indexes and
// planner statistics built); first_query_s, until q2 of bench_query
// (people named "Ivan" and their ages) has been answered on the new value;
// segments and store_reads of that start.
//
// The workload is committed once to one transactor; its data directory's log
// is copied to one more server per store and crypto that a benchmark runs
// (made on first use), so that they all replay the same transactions and
// publish the same snapshot.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "bench/people_queries.h"
#include "db/keyring.h"
#include "peer/connection.h"
#include "peer/peer_storage.h"
#include "peer/snapshot_load.h"
#include "query/run.h"
#include "store/discovery.h"
#include "tests/store/pg_server_fixture.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::bench {
namespace {

namespace fs = std::filesystem;
using namespace transactor::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPeople = 100'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const transactor::KekMaterial& kek() {
  static const transactor::KekMaterial k{*crypt::KeyId::make("kek-bench"), *crypt::SecretKey::random()};
  return k;
}

enum class Cache { None, Cold, Warm };

struct Server {
  store::testing::TempDir dir;
  std::unique_ptr<transactor::TransactorServer> server;
  transactor::StorageKind kind;
  bool encrypted = false;
  std::string pg_url;  // of StorageKind::Postgres
  store::testing::TempDir warm_cache;
  bool warmed = false;
};

transactor::TransactorOptions options(const fs::path& dir, transactor::StorageKind kind, bool encrypted) {
  auto o = test_options(dir);
  o.storage = kind;
  if (encrypted) o.kek = kek();
  return o;
}

// The data directory holding the workload's log, committed once.
const fs::path& source_log() {
  static const auto* source = [] {
    auto* dir = new store::testing::TempDir;
    auto s = start_server(options(dir->path(), transactor::StorageKind::Sqlite, false));
    auto client = client_for(s->endpoints()[0]);
    transact(client, people_schema_forms());
    for (const auto& tx : transactor::testing::people_forms(generate_people(kPeople))) {
      if (!transact(client, tx)) std::abort();
    }
    s->stop();
    return dir;
  }();
  return source->path();
}

// The server of one store and crypto, loaded and published on first use.
Server& server(transactor::StorageKind kind, bool encrypted) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Server>> all;
  auto& srv = all[{static_cast<int>(kind), encrypted}];
  if (srv) return *srv;
  srv = std::make_unique<Server>();
  srv->kind = kind;
  srv->encrypted = encrypted;
  fs::copy(source_log() / "log", srv->dir.path() / "log", fs::copy_options::recursive);
  auto o = options(srv->dir.path(), kind, encrypted);
  if (kind == transactor::StorageKind::Postgres) {
    auto& pg = store::testing::PgServer::instance();
    o.pg_url = srv->pg_url = pg.url(pg.create_database());
  }
  srv->server = start_server(std::move(o));
  if (!srv->server || !srv->server->publish_now()) std::abort();
  return *srv;
}

std::shared_ptr<const peer::PeerStorage> open_storage(const Server& s) {
  const auto spec =
      s.kind == transactor::StorageKind::Fs
          ? store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::Filesystem{s.dir.path() / "store"}}
      : s.kind == transactor::StorageKind::Postgres
          ? store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::PostgreSql{s.pg_url}}
          : store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::Tabul{s.dir.path() / "storage.db"}};
  auto opened = spec.open_existing_now();
  if (!opened) std::abort();
  return std::make_shared<const peer::DiscoveredPeerStorage>(std::move(*opened));
}

edn::Edn q2() { return bench::q2_people_named_ivan(); }

struct Start {
  double connect_s = 0;
  double first_query_s = 0;
  std::uint64_t store_reads = 0;
  std::uint64_t disk_hits = 0;
  std::uint64_t rows = 0;  // datoms the query examined
};

// One start-up, timed from opening the storage (and the cache in
// `cache_dir`, when given).
Start start(const Server& s, const fs::path* cache_dir) {
  peer::ConnectConfig c = peer::ConnectConfig::make(s.server->endpoints()[0], "test");
  if (s.encrypted) {
    auto keyring = std::make_shared<db::InMemoryKeyring>();
    keyring->add(kek().id, 1, kek().key);
    c.key_source = keyring;
  }
  Clock::time_point t0;
  for (;;) {  // a cache dropped by the previous start releases its directory shortly after
    t0 = Clock::now();
    auto storage = open_storage(s);
    if (!cache_dir) {
      c.with_storage(storage);
      break;
    }
    if (c.with_storage_cache(storage, {*cache_dir, 1ull << 30, 256ull << 20})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto conn = runtime::block_on(peer::Connection::connect(c));
  if (!conn || !*conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn ? conn->error().message().c_str() : "task failed");
    std::abort();
  }
  Start out;
  out.connect_s = seconds_since(t0);
  auto rows = query::query_db((*conn)->db(), q2(), {}, query::ExecOptions{});
  out.first_query_s = seconds_since(t0);
  if (!rows) std::abort();
  out.rows = rows->scanned;
  if (c.cache_metrics) {
    out.store_reads = c.cache_metrics->store_fetches.load();
    out.disk_hits = c.cache_metrics->disk_hits.load();
  }
  return out;
}

void Startup(benchmark::State& state, transactor::StorageKind kind, Cache cache, bool encrypted) {
  Server& s = server(kind, encrypted);
  if (cache == Cache::Warm && !s.warmed) {
    start(s, &s.warm_cache.path());
    s.warmed = true;
  }
  Start last;
  for (auto _ : state) {
    std::optional<store::testing::TempDir> cold;
    if (cache == Cache::Cold) cold.emplace();
    const fs::path* dir = cache == Cache::None ? nullptr : cache == Cache::Cold ? &cold->path() : &s.warm_cache.path();
    last = start(s, dir);
    state.SetIterationTime(last.first_query_s);
  }
  // Where the time goes: the snapshot load alone (through the same layers,
  // without a cache), and the index and statistics build on its value.
  {
    auto storage = open_storage(s);
    std::shared_ptr<const db::Keyring> keyring;
    if (s.encrypted) {
      auto k = std::make_shared<db::InMemoryKeyring>();
      k->add(kek().id, 1, kek().key);
      keyring = k;
    }
    const auto t0 = Clock::now();
    auto opened = runtime::block_on(peer::open_encrypted_storage(storage, "test", keyring));
    auto loaded = runtime::block_on(peer::load_current_snapshot(**opened, "test"));
    state.counters["load_s"] = seconds_since(t0);
    if (!loaded || !*loaded || !**loaded) std::abort();
    const auto t1 = Clock::now();
    (void)runtime::block_on((***loaded).db.build_planner_stats_async());
    state.counters["index_stats_s"] = seconds_since(t1);
  }
  state.counters["connect_s"] = last.connect_s;
  state.counters["first_query_s"] = last.first_query_s;
  state.counters["store_reads"] = static_cast<double>(last.store_reads);
  state.counters["disk_hits"] = static_cast<double>(last.disk_hits);
  state.counters["q2_scanned"] = static_cast<double>(last.rows);
}

void register_all() {
  using transactor::StorageKind;
  for (auto kind : {StorageKind::Fs, StorageKind::Sqlite, StorageKind::Postgres}) {
    for (auto cache : {Cache::None, Cache::Cold, Cache::Warm}) {
      for (bool encrypted : {false, true}) {
        const char* store = kind == StorageKind::Fs ? "Fs" : kind == StorageKind::Sqlite ? "Sqlite" : "Pg";
        const std::string name = std::string("Startup/") + store +
                                 "/" + (cache == Cache::None ? "None" : cache == Cache::Cold ? "Cold" : "Warm") + "/" +
                                 (encrypted ? "Encrypted" : "Plain");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { Startup(st, kind, cache, encrypted); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace
}  // namespace zetrel::bench

int main(int argc, char** argv) {
  zetrel::bench::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
