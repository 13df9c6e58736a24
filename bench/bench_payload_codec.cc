// Payload codec throughput on the people workload.
//
//   DecodeDatoms   one batch of the first 100,000 load datoms (10,000 people
//                  of the 100,000-person workload), decoded into a fresh
//                  keyword interner each time; items = datoms.
//   EncodeDatoms   the same batch written back.
//   EncodeEdn / DecodeEdn
//                  a vector of 20,000 person maps of 5 entries each, the
//                  100,000 scalar values; items = scalars.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "bench/workload.h"
#include "protocol/payload_codec.h"

namespace zetrel::bench {
namespace {

// Times the payload codec in both directions on two fixed inputs, a run of datoms and a tree of
// person maps. Each input is built once, on the first call of its accessor, and shared read-only
// by an encode and a decode benchmark. Every benchmark fetches its input before its timing loop,
// so generating people and preparing payloads stays out of the figures.
constexpr std::size_t kBatchDatoms = 100'000;
constexpr std::size_t kEdnPeople = 20'000;

// Keyword values in the datoms are ids that only this interner resolves, so the three members
// belong together: encoding the datoms needs the interner they were made with.
struct DatomBatch {
  core::KeywordInterner interner;
  std::vector<core::Datom> datoms;
  core::ByteVec bytes;
};

const DatomBatch& datom_batch() {
  static const DatomBatch batch = [] {
    DatomBatch b;
    const auto people = generate_people(100'000);
    for (auto& tx : load_transactions(people, PeopleAttrs{}, b.interner)) {
      for (auto& d : tx) {
        // Leaves only the inner loop; each later transaction then stops at its first datom, so the
        // size stays at exactly kBatchDatoms. At 10 datoms a person that is 10,000 people.
        if (b.datoms.size() == kBatchDatoms) break;
        b.datoms.push_back(std::move(d));
      }
    }
    auto bytes = protocol::encode_datoms(b.datoms, b.interner);
    if (!bytes) {
      std::cerr << bytes.error().message() << "\n";
      std::abort();
    }
    b.bytes = std::move(*bytes);
    return b;
  }();
  return batch;
}

// Person maps keyed by attribute keywords, as a query or pull result would
// carry them.
const edn::Edn& people_edn() {
  static const edn::Edn value = [] {
    const auto people = generate_people(kEdnPeople);
    edn::EdnVec rows;
    rows.reserve(people.size());
    for (const Person& p : people) {
      rows.push_back(edn::Edn::map_sorted({
          {edn::Edn::keyword("person/name"), edn::Edn::str(std::string(p.name()))},
          {edn::Edn::keyword("person/last-name"), edn::Edn::str(std::string(p.last_name()))},
          {edn::Edn::keyword("person/sex"), edn::Edn::keyword(p.male ? "male" : "female")},
          {edn::Edn::keyword("person/age"), edn::Edn::long_(p.age)},
          {edn::Edn::keyword("person/salary"), edn::Edn::double_(static_cast<double>(p.salary))},
      }));
    }
    return edn::Edn::vector(std::move(rows));
  }();
  return value;
}

void DecodeDatoms(benchmark::State& state) {
  const DatomBatch& batch = datom_batch();
  for (auto _ : state) {
    // A new interner per iteration makes every decode intern its keywords from nothing; a reused
    // one would already hold them after the first pass. Its construction and destruction fall
    // inside the timing.
    core::KeywordInterner interner;
    auto datoms = protocol::decode_datoms(batch.bytes, interner);
    if (!datoms || datoms->size() != kBatchDatoms) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(datoms);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchDatoms));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.bytes.size()));
  // A plain counter, not a rate: it depends on the batch alone, not on the iteration count.
  state.counters["payload_bytes_per_datom"] =
      static_cast<double>(batch.bytes.size()) / static_cast<double>(kBatchDatoms);
}
BENCHMARK(DecodeDatoms)->Unit(benchmark::kMillisecond);

void EncodeDatoms(benchmark::State& state) {
  const DatomBatch& batch = datom_batch();
  for (auto _ : state) {
    // The same input was already encoded once in datom_batch(), which aborts on failure.
    auto bytes = protocol::encode_datoms(batch.datoms, batch.interner);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchDatoms));
}
BENCHMARK(EncodeDatoms)->Unit(benchmark::kMillisecond);

// Must follow the entry count of the maps in people_edn(): 20,000 maps * 5 values = 100,000. Keys
// are not counted.
constexpr std::int64_t kEdnScalars = kEdnPeople * 5;

void EncodeEdn(benchmark::State& state) {
  const edn::Edn& value = people_edn();
  for (auto _ : state) {
    auto bytes = protocol::encode_edn(value);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEdnScalars);
}
BENCHMARK(EncodeEdn)->Unit(benchmark::kMillisecond);

void DecodeEdn(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const core::ByteVec bytes = protocol::encode_edn(people_edn());
  for (auto _ : state) {
    auto value = protocol::decode_edn(bytes);
    if (!value) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kEdnScalars);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeEdn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
