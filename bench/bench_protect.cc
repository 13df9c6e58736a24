// Value protection on the people workload: :person/name sealed under class
// "pii" (padding bucket 16), keys resolved once through an in-memory keyring.
//
//   SealValue_Str32          seal_value of a 32-byte Str (a workload person's
//                            full name, dot-filled to 32 bytes).
//   OpenValue_Str32          open_value of that sealed value.
//   HydratorMemoHit          Hydrator::hydrate of a sealed value already in
//                            the memo: digest, lock, lookup.
//   Hydrate10kRowsOneValue   a fresh hydrator over 10,000 rows (one per
//                            person) holding the same sealed name; the
//                            counter `opens` is the number of decryptions of
//                            the last pass, `keyring_resolves` the keyring
//                            calls behind the class keys.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <expected>
#include <iostream>
#include <string>

#include "bench/workload.h"
#include "core/value.h"
#include "db/hydrator.h"
#include "db/keyring.h"
#include "db/protect.h"

namespace zetrel::bench {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

constexpr core::EntityId kPii{3001};
const PeopleAttrs kAttrs;

struct Setup {
  core::Schema schema;
  core::KeywordInterner interner;
  db::ClassKeys keys;
  std::uint64_t keyring_resolves = 0;
  core::Value name;    // the 32-byte Str
  core::Value sealed;  // its sealed form
};

core::Value thirty_two_byte_name() {
  const Person person = generate_people(1).front();
  std::string full = std::string(person.name()) + " " + std::string(person.last_name());
  if (full.size() > 32) fail("workload name longer than 32 bytes");
  full.resize(32, '.');
  return core::Value::str(full);
}

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    core::Idents idents;
    add_people_schema(kAttrs, out.schema, idents);
    core::ProtectionClass pii;
    pii.id = kPii;
    pii.key_id = "pii";
    pii.current_epoch = 1;
    pii.padding = 16;
    out.schema.insert_class(pii);
    out.schema.set_protection(kAttrs.name, core::ProtectionTimeline{{{1, kPii}}});

    db::InMemoryKeyring keyring;
    auto key = crypt::SecretKey::random();
    if (!key) fail(key.error().message());
    keyring.add(crypt::KeyId::make("pii").value(), 1, *key);
    asio::io_context io;
    asio::co_spawn(io, db::ClassKeys::resolve(keyring, out.schema),
                   [&](std::exception_ptr error, std::expected<db::ClassKeys, crypt::KeyError> resolved) {
                     if (error) fail("resolving class keys threw");
                     if (!resolved) fail(resolved.error().message());
                     out.keys = std::move(*resolved);
                   });
    io.run();
    out.keyring_resolves = keyring.resolve_calls();

    out.name = thirty_two_byte_name();
    auto sealed = db::protect::seal_value(out.schema, out.keys, kAttrs.name, out.name, out.interner);
    if (!sealed) fail(sealed.error().message());
    out.sealed = core::Value::sealed(std::move(*sealed));
    return out;
  }();
  return s;
}

void SealValue_Str32(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto sealed = db::protect::seal_value(s.schema, s.keys, kAttrs.name, s.name, s.interner);
    if (!sealed) fail(sealed.error().message());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(SealValue_Str32);

void OpenValue_Str32(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto opened = db::protect::open_value(s.schema, s.keys, kAttrs.name, s.sealed.as_sealed(), s.interner);
    if (!opened) fail(opened.error().message());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(OpenValue_Str32);

void HydratorMemoHit(benchmark::State& state) {
  const Setup& s = setup();
  const db::Hydrator hydrator(s.keys);
  if (!hydrator.hydrate(s.schema, s.interner, person_entity(1), kAttrs.name, s.sealed)) fail("first open failed");
  for (auto _ : state) {
    auto shown = hydrator.hydrate(s.schema, s.interner, person_entity(1), kAttrs.name, s.sealed);
    benchmark::DoNotOptimize(shown);
  }
  if (hydrator.opens() != 1) fail("memo hits decrypted again");
}
BENCHMARK(HydratorMemoHit);

void Hydrate10kRowsOneValue(benchmark::State& state) {
  constexpr std::uint64_t kRows = 10000;
  const Setup& s = setup();
  std::uint64_t opens = 0;
  for (auto _ : state) {
    const db::Hydrator hydrator(s.keys);
    for (std::uint64_t row = 1; row <= kRows; ++row) {
      auto shown = hydrator.hydrate(s.schema, s.interner, person_entity(row), kAttrs.name, s.sealed);
      if (!shown || shown->value() != s.name) fail("row did not open to the name");
      benchmark::DoNotOptimize(shown);
    }
    opens = hydrator.opens();
  }
  state.counters["opens"] = static_cast<double>(opens);
  state.counters["keyring_resolves"] = static_cast<double>(s.keyring_resolves);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(Hydrate10kRowsOneValue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
