// The transactor end to end on loopback, through our own client stub, with
// durable commits (every acknowledged transaction fsynced):
//
//   LoadPeople/clients:N   the people workload at 100,000 people (schema, then
//                          1,000 transactions of 100 people, 1 M datoms) into
//                          a fresh server, N clients sending in turn; reports
//                          total seconds and datoms/s.
//   SingleTxLatency        one person (10 datoms) per transaction, one client,
//                          2,000 transactions; p50 and p99 in microseconds.
//   Replay                 a subscriber from t = 0 reading the 1,000 loaded
//                          transactions to the end; datoms/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/transactor/server_fixture.h"

namespace zetrel::bench {
namespace {

using namespace transactor::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPeople = 100'000;

const std::vector<edn::Edn>& load_forms() {
  static const auto* forms = new std::vector<edn::Edn>(transactor::testing::people_forms(generate_people(kPeople)));
  return *forms;
}

void LoadPeople(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const auto& forms = load_forms();
  double seconds = 0;
  for (auto _ : state) {
    store::testing::TempDir dir;
    auto server = start_server(test_options(dir.path()));
    const std::string endpoint = server->endpoints()[0];
    if (!transact(client_for(endpoint), people_schema_forms())) state.SkipWithError("schema refused");
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        auto client = client_for(endpoint);
        for (std::size_t i = next++; i < forms.size(); i = next++) {
          if (!transact(client, forms[i])) failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed) state.SkipWithError("a transaction failed");
  }
  state.counters["seconds"] = seconds;
  state.counters["datoms/s"] = static_cast<double>(kPeople * 10) / seconds;
}
BENCHMARK(LoadPeople)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void SingleTxLatency(benchmark::State& state) {
  store::testing::TempDir dir;
  auto server = start_server(test_options(dir.path()));
  auto client = client_for(server->endpoints()[0]);
  transact(client, people_schema_forms());
  const auto people = generate_people(2'000);
  std::vector<edn::Edn> single;
  for (const auto& p : people) single.push_back(transactor::testing::people_forms({p})[0]);
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (const auto& forms : single) {
      const auto start = Clock::now();
      if (!transact(client, forms)) state.SkipWithError("a transaction failed");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(SingleTxLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Replay(benchmark::State& state) {
  store::testing::TempDir dir;
  auto server = start_server(test_options(dir.path()));
  const std::string endpoint = server->endpoints()[0];
  auto client = client_for(endpoint);
  transact(client, people_schema_forms());
  for (const auto& forms : load_forms()) transact(client, forms);
  const std::uint64_t basis = *server->basis_t("test");
  std::uint64_t datoms = 0;
  for (auto _ : state) {
    datoms = 0;
    v1::SubscribeRequest request;
    request.set_db_name("test");
    request.set_protocol_version(3);
    auto stream = runtime::block_on(client.subscribe(request));
    if (!stream || !*stream) {
      state.SkipWithError("subscribe failed");
      break;
    }
    core::KeywordInterner interner;
    for (std::uint64_t seen = 0; seen < basis;) {
      auto item = runtime::block_on((*stream)->next());
      if (!item || item->kind != protocol::StreamItem<v1::SubscribeItem>::Kind::Message) {
        state.SkipWithError("stream ended early");
        break;
      }
      if (!item->message.has_tx_report()) continue;
      seen = item->message.tx_report().t();
      // Decode as a peer would, so the figure is datoms a subscriber can use.
      auto decoded = protocol::decode_datoms(text_bytes(item->message.tx_report().datoms()), interner);
      datoms += decoded ? decoded->size() : 0;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(datoms * state.iterations()));
}
BENCHMARK(Replay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
