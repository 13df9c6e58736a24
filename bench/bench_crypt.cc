// The symmetric primitives behind value protection and encrypted storage.
//
//   SealDeterministic  AES-256-GCM-SIV seal of a 32-byte plaintext: the seal
//                      plaintext of a workload person's full name, zero-padded
//                      to a 32-byte bucket, under a 30-byte associated data
//                      (the size a seal of class key "pii" uses).
//   OpenDeterministic  opening that sealed value.
//   Blake3_64          BLAKE3 of 64 bytes (a memo key or a short blob id).
//   DecryptBlob_64KiB  authenticated decryption of an encrypted 64 KiB blob.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/workload.h"
#include "core/keyword_interner.h"
#include "core/seal_plaintext.h"
#include "core/value.h"
#include "crypt/blake3_digest.h"
#include "crypt/blob.h"
#include "crypt/seal.h"

namespace zetrel::bench {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

const crypt::SecretKey& key() {
  static const crypt::SharedSecretKey k = [] {
    auto made = crypt::SecretKey::random();
    if (!made) fail(made.error().message());
    return *made;
  }();
  return *k;
}

core::ByteVec person_plaintext() {
  const Person person = generate_people(1).front();
  const std::string full = std::string(person.name()) + " " + std::string(person.last_name());
  core::KeywordInterner interner;
  auto plaintext = core::encode_seal_plaintext(core::Value::str(full), interner);
  if (!plaintext) fail(plaintext.error().message());
  if (plaintext->size() > 32) fail("workload name longer than the 32-byte bucket");
  plaintext->resize(32, 0);
  return *plaintext;
}

const core::ByteVec kAad(30, 0x5A);

void SealDeterministic(benchmark::State& state) {
  const core::ByteVec plaintext = person_plaintext();
  for (auto _ : state) {
    auto sealed = crypt::seal_deterministic(key(), kAad, plaintext);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(SealDeterministic);

void OpenDeterministic(benchmark::State& state) {
  const auto sealed = crypt::seal_deterministic(key(), kAad, person_plaintext());
  if (!sealed) fail(sealed.error().message());
  for (auto _ : state) {
    auto opened = crypt::open_deterministic(key(), kAad, *sealed);
    if (!opened) fail(opened.error().message());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(OpenDeterministic);

void Blake3_64(benchmark::State& state) {
  core::ByteVec input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  for (auto _ : state) {
    auto digest = crypt::blake3(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(Blake3_64);

void DecryptBlob_64KiB(benchmark::State& state) {
  core::ByteVec plaintext(64 * 1024);
  Mulberry32 rng(kWorkloadSeed);
  for (auto& b : plaintext) b = static_cast<std::uint8_t>(rng.next());
  const auto blob = crypt::encrypt_blob(key(), 1, plaintext);
  if (!blob) fail(blob.error().message());
  for (auto _ : state) {
    auto opened = crypt::decrypt_blob(key(), *blob);
    if (!opened) fail(opened.error().message());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(DecryptBlob_64KiB);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
