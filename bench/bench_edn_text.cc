// EDN text reading and writing on the people workload.
//
// The document is the load transaction data of the first 20,000 people as
// one vector of 200 transactions, each a vector of 100 person maps (tempids
// within a transaction, entity ids across): about 4.3 MB of text.
//
//   ReadEdnText    read_edn of the whole document; bytes = text bytes.
//   WriteEdnText   write_edn of the tree read from it.
//   ReadEdnStrings a vector of 100,000 strings with escapes and non-ASCII
//                  text, the reader's slowest common path.
//
// Figures: MB/s (bytes_per_second) and people per second (items).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/tx_workload_forms.h"
#include "bench/workload.h"
#include "edn/edn_reader.h"
#include "edn/edn_writer.h"

namespace zetrel::bench {
namespace {

constexpr std::size_t kPeople = 20'000;

std::string must_write(const edn::Edn& value) {
  auto text = edn::write_edn(value);
  if (!text) {
    std::cerr << "write_edn: " << text.error().message() << "\n";
    std::abort();
  }
  return std::move(*text);
}

const std::string& people_text() {
  static const std::string text = [] {
    const auto people = generate_people(kPeople);
    edn::EdnVec transactions;
    for (std::size_t begin = 0; begin < people.size(); begin += kPeoplePerTransaction) {
      const std::size_t end = std::min(people.size(), begin + kPeoplePerTransaction);
      transactions.push_back(people_forms(people, begin, end, PeopleIds::Tempids));
    }
    return must_write(edn::Edn::vector(std::move(transactions)));
  }();
  return text;
}

const std::string& strings_text() {
  static const std::string text = [] {
    const auto people = generate_people(1000);
    edn::EdnVec items;
    for (std::size_t i = 0; i < 100'000; ++i) {
      const Person& p = people[i % people.size()];
      std::string s(p.name());
      s += " \"";
      s += p.last_name();
      s += "\"\n\xC3\xA9t\xC3\xA9 \xE2\x84\x96";
      s += std::to_string(i);
      items.push_back(edn::Edn::str(std::move(s)));
    }
    return must_write(edn::Edn::vector(std::move(items)));
  }();
  return text;
}

void read_text(benchmark::State& state, const std::string& text, std::int64_t items) {
  for (auto _ : state) {
    auto value = edn::read_edn(text);
    if (!value) state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * items);
}

void ReadEdnText(benchmark::State& state) {
  read_text(state, people_text(), static_cast<std::int64_t>(kPeople));
  state.counters["text_bytes"] = static_cast<double>(people_text().size());
}
BENCHMARK(ReadEdnText)->Unit(benchmark::kMillisecond);

void WriteEdnText(benchmark::State& state) {
  const std::string& text = people_text();
  auto value = edn::read_edn(text);
  if (!value) {
    state.SkipWithError(value.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    auto done = edn::write_edn(*value, out);
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPeople));
}
BENCHMARK(WriteEdnText)->Unit(benchmark::kMillisecond);

void ReadEdnStrings(benchmark::State& state) { read_text(state, strings_text(), 100'000); }
BENCHMARK(ReadEdnStrings)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
