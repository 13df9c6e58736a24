#pragma once

// The people workload shared by every benchmark: a deterministic generator of
// people with names, sex, age, salary and five follows each, the canonical
// text dump that checks the generator against the published checksums, and
// the load transactions as datoms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.h"
#include "core/entity_id.h"
#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/schema.h"

namespace zetrel::bench {

// mulberry32: a 32-bit PRNG whose draws every workload generator reproduces
// bit for bit.
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) noexcept : state_(seed) {}

  std::uint32_t next() noexcept {
    state_ += 0x6D2B79F5u;
    std::uint32_t t = (state_ ^ (state_ >> 15)) * (state_ | 1u);
    t = (t + ((t ^ (t >> 7)) * (t | 61u))) ^ t;
    return t ^ (t >> 14);
  }

  // A number in [0, k): (draw * k) >> 32.
  std::uint64_t rand_int(std::uint64_t k) noexcept {
    return (static_cast<std::uint64_t>(next()) * k) >> 32;
  }

 private:
  std::uint32_t state_;
};

inline constexpr std::uint32_t kWorkloadSeed = 42;
inline constexpr std::size_t kFollowsPerPerson = 5;
inline constexpr std::size_t kPeoplePerTransaction = 100;

extern const std::array<std::string_view, 100> kFirstNames;
extern const std::array<std::string_view, 100> kLastNames;

struct Person {
  std::uint64_t number = 0;  // 1-based
  std::size_t first = 0;  // index into kFirstNames
  std::size_t last = 0;   // index into kLastNames
  bool male = false;
  std::int64_t age = 0;
  std::int64_t salary = 0;
  std::vector<std::uint64_t> follows;  // 1-based numbers, in draw order

  std::string_view name() const noexcept { return kFirstNames[first]; }
  std::string_view last_name() const noexcept { return kLastNames[last]; }
};

// People 1..n. Each follows min(5, n - 1) distinct others, so that the draw
// loop ends for tiny n as well.
std::vector<Person> generate_people(std::size_t n, std::uint32_t seed = kWorkloadSeed);

// One line per datom: number, attribute without colon, value, tab-separated,
// each ending in a line feed; per person the five attributes, then the follows.
std::string canonical_dump(const std::vector<Person>& people);

// Partition 2 holds the people: person n is 2 * 2^42 + n.
constexpr core::EntityId person_entity(std::uint64_t number) noexcept {
  return core::EntityId(2 * core::EntityId::kTxBase + number);
}

// The entity ids of the six attributes (partition 0).
struct PeopleAttrs {
  core::EntityId name{1001};
  core::EntityId last_name{1002};
  core::EntityId sex{1003};
  core::EntityId age{1004};
  core::EntityId salary{1005};
  core::EntityId follows{1006};
};

// The attribute definitions and idents (:person/name, ...) under `attrs`.
void add_people_schema(const PeopleAttrs& attrs, core::Schema& schema, core::Idents& idents);

// The load transactions: 100 people each (the last may hold fewer), basis
// t = 1, 2, ... (tx = 2^42 + t); per person its five attribute datoms, then
// its follows, all assertions. The sex keywords :male and :female are interned
// into `interner`.
std::vector<std::vector<core::Datom>> load_transactions(const std::vector<Person>& people,
                                                        const PeopleAttrs& attrs,
                                                        core::KeywordInterner& interner);

}  // namespace zetrel::bench
