/*
 * Checks the benchmark workload from the bottom up: raw random draws, generated people, their text
 * dump, then the transactions and schema that load them. The checksum suite compares whole
 * populations with fixed counts and hashes, while the dump, follows and loading tests derive what
 * they expect from the people just generated. A changed draw sequence therefore shows in the first
 * test, and a changed datom layout in the loading test. The tests share no state, so they can run
 * in any order.
 */
#include "bench/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/bench/sha256.h"

namespace zetrel::bench {
namespace {

using bench::testing::sha256_hex;

TEST(Mulberry32, FirstDrawsForTheWorkloadSeed) {
  Mulberry32 rng(kWorkloadSeed);
  EXPECT_EQ(rng.next(), 2581720956u);
  EXPECT_EQ(rng.next(), 1925393290u);
  EXPECT_EQ(rng.next(), 3661312704u);
}

// Both generators start from one seed and must stay in step, so rand_int has to consume exactly
// one draw per call. The product needs 64 bits before the shift: the largest draw, 4294967295,
// times 90001 and shifted right by 32 gives 90000, just below the bound.
TEST(Mulberry32, RandIntScalesTheDrawInto0ToK) {
  Mulberry32 a(7), b(7);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t draw = a.next();
    const std::uint64_t r = b.rand_int(90001);
    EXPECT_EQ(r, draw * 90001 >> 32);
    EXPECT_LT(r, 90001u);
  }
}

struct Published {
  std::size_t n;
  std::size_t datoms;
  std::size_t ivans;
  std::size_t male_ivans;
  std::size_t salary_over_50000;
  const char* sha256;
};

class PublishedChecksums : public ::testing::TestWithParam<Published> {};

TEST_P(PublishedChecksums, GeneratorMatches) {
  const Published& want = GetParam();
  const auto people = generate_people(want.n);
  ASSERT_EQ(people.size(), want.n);

  std::size_t datoms = 0, ivans = 0, male_ivans = 0, rich = 0;
  for (const Person& p : people) {
    // Five single facts plus one per follow: with five follows each, 1000 people make the 10000
    // datoms of the first row.
    datoms += 5 + p.follows.size();
    if (p.name() == "Ivan") {
      ++ivans;
      if (p.male) ++male_ivans;
    }
    if (p.salary > 50000) ++rich;
  }
  EXPECT_EQ(datoms, want.datoms);
  EXPECT_EQ(ivans, want.ivans);
  EXPECT_EQ(male_ivans, want.male_ivans);
  EXPECT_EQ(rich, want.salary_over_50000);
  // The hash covers every byte of the dump, so it also catches changes in order or formatting that
  // leave the four counts above intact.
  EXPECT_EQ(sha256_hex(canonical_dump(people)), want.sha256);
}

// The last argument names each case after its population, such as N1000, so two rows must not
// share an n.
INSTANTIATE_TEST_SUITE_P(
    Workload, PublishedChecksums,
    ::testing::Values(
        Published{1000, 10000, 7, 4, 550,
                  "02034cc52041a9a30376d6fe29d36050112dc2669919b8a2363ee8888a8c04dc"},
        Published{20000, 200000, 190, 89, 11049,
                  "24af58437e1cd33941bcc5d05e6ec68c0cf8db19008cc5231ac0a109fa34a1b1"},
        Published{100000, 1000000, 1032, 526, 55250,
                  "af1f7f1e9e64381934e5af75a61e770e2c2c03d881b9015fe9f0d891e2a73edb"}),
    [](const auto& info) { return "N" + std::to_string(info.param.n); });

TEST(Generator, DumpLinesOfTheFirstPerson) {
  const auto people = generate_people(1000);
  const std::string dump = canonical_dump(people);
  const Person& p = people[0];
  std::string want = "1\tperson/name\t" + std::string(p.name()) + "\n1\tperson/last-name\t" +
                     std::string(p.last_name()) + "\n1\tperson/sex\t" + (p.male ? ":male" : ":female") +
                     "\n1\tperson/age\t" + std::to_string(p.age) + "\n1\tperson/salary\t" +
                     std::to_string(p.salary) + "\n";
  // Follows come last, in stored order, and only this person's lines are compared, as a prefix of
  // the dump.
  for (auto f : p.follows) want += "1\tperson/follows\t" + std::to_string(f) + "\n";
  EXPECT_EQ(dump.substr(0, want.size()), want);
}

TEST(Generator, FollowsAreDistinctOthersEvenForTinyPopulations) {
  // The sizes straddle the limit of five: 1 person follows nobody, 2 follow one each, 6 follow all
  // five others, and 50 still follow five.
  for (std::size_t n : {1u, 2u, 6u, 50u}) {
    const auto people = generate_people(n);
    for (const Person& p : people) {
      EXPECT_EQ(p.follows.size(), std::min<std::size_t>(5, n - 1)) << n;
      std::set<std::uint64_t> distinct(p.follows.begin(), p.follows.end());
      EXPECT_EQ(distinct.size(), p.follows.size());
      EXPECT_FALSE(distinct.contains(p.number));
      for (auto f : p.follows) EXPECT_TRUE(f >= 1 && f <= n);
    }
  }
}

// At ten datoms a person, 250 people fill batches of 1000, 1000 and 500.
TEST(LoadTransactions, DatomsFollowTheDumpInBatchesOfAHundredPeople) {
  const auto people = generate_people(250);
  core::KeywordInterner interner;
  const PeopleAttrs attrs;
  const auto txs = load_transactions(people, attrs, interner);
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].size(), 1000u);
  EXPECT_EQ(txs[2].size(), 500u);

  const auto male = interner.get(core::Keyword(std::nullopt, "male"));
  const auto female = interner.get(core::Keyword(std::nullopt, "female"));
  // The switch below dereferences both keywords, so a missing one must end the test here.
  ASSERT_TRUE(male && female);

  // k runs on across batches while j restarts. For example k = 1234 is t = 1, j = 234:
  // people[123], slot 4, the salary, in transaction 2.
  std::size_t k = 0;
  for (std::size_t t = 0; t < txs.size(); ++t) {
    for (std::size_t j = 0; j < txs[t].size(); ++j, ++k) {
      const core::Datom& d = txs[t][j];
      const Person& p = people[k / 10];
      const std::size_t slot = k % 10;
      EXPECT_EQ(d.tx(), core::EntityId::tx(t + 1));
      // The id is spelled out as partition 2 plus the person's number, so number 1 is
      // 8796093022209.
      EXPECT_EQ(d.e(), core::EntityId(2 * (std::uint64_t{1} << 42) + p.number));
      EXPECT_TRUE(d.added());
      switch (slot) {
        case 0:
          EXPECT_EQ(d.a(), attrs.name);
          EXPECT_EQ(d.v(), core::Value::str(p.name()));
          break;
        case 1:
          EXPECT_EQ(d.a(), attrs.last_name);
          EXPECT_EQ(d.v(), core::Value::str(p.last_name()));
          break;
        case 2:
          EXPECT_EQ(d.a(), attrs.sex);
          EXPECT_EQ(d.v(), core::Value::keyword(p.male ? *male : *female));
          break;
        case 3:
          EXPECT_EQ(d.a(), attrs.age);
          EXPECT_EQ(d.v(), core::Value::long_(p.age));
          break;
        case 4:
          EXPECT_EQ(d.a(), attrs.salary);
          EXPECT_EQ(d.v(), core::Value::long_(p.salary));
          break;
        default:
          EXPECT_EQ(d.a(), attrs.follows);
          EXPECT_EQ(d.v(), core::Value::ref(person_entity(p.follows[slot - 5])));
      }
    }
  }
  // With the first and last batch sizes fixed above, this total also fixes the middle one at 1000.
  EXPECT_EQ(k, 2500u);
}

TEST(PeopleSchema, SixAttributesWithTheirIdents) {
  core::Schema schema;
  core::Idents idents;
  const PeopleAttrs attrs;
  add_people_schema(attrs, schema, idents);
  EXPECT_EQ(schema.attrs.size(), 6u);
  // A null result has to stop the test, because the next lines dereference the same lookup.
  ASSERT_NE(schema.get(attrs.follows), nullptr);
  EXPECT_EQ(schema.get(attrs.follows)->cardinality, core::Cardinality::Many);
  EXPECT_EQ(schema.get(attrs.follows)->value_type, core::ValueType::Ref);
  ASSERT_NE(schema.get(attrs.name), nullptr);
  EXPECT_TRUE(schema.get(attrs.name)->indexed);
  EXPECT_EQ(schema.get(attrs.sex)->value_type, core::ValueType::Keyword);
  EXPECT_EQ(idents.entid(core::Keyword::parse("person/last-name")), attrs.last_name);
}

}  // namespace
}  // namespace zetrel::bench
