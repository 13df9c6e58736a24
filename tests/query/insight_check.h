#pragma once

// Checks that profiling and explaining agree with a plain run. The query test
// helpers call these on every query they run, so every fixture query is also
// a test of the profile: the same result, rows and fuel, figures that add up
// to the run's own counters, and a top-level order that is the explained one.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "query/insight.h"
#include "query/run.h"

namespace zetrel::query::testing {

inline std::uint64_t datoms_of(const Profile& p) {
  std::uint64_t sum = 0;
  for (const ClauseProfile& c : p.clauses) sum += c.datoms;
  return sum;
}

inline std::uint64_t fuel_of(const Profile& p) {
  std::uint64_t sum = 0;
  for (const ClauseProfile& c : p.clauses) sum += c.fuel;
  return sum;
}

// The :where clauses the profile saw run, in order.
inline std::vector<edn::Edn> top_level_order(const Profile& p) {
  std::vector<edn::Edn> out;
  for (const ClauseProfile& c : p.clauses) {
    if (!c.parent) out.push_back(c.clause);
  }
  return out;
}

// The profile's own consistency, given the run's datoms and fuel: every
// datom and unit of fuel is someone's, and the fuel beyond the datoms is the
// fixpoint passes charged.
inline void expect_profile_adds_up(const Profile& p, std::uint64_t datoms, std::uint64_t fuel) {
  EXPECT_EQ(p.datoms, datoms);
  EXPECT_EQ(p.fuel, fuel);
  EXPECT_EQ(datoms_of(p), datoms);
  EXPECT_EQ(fuel_of(p), fuel);
  std::uint64_t passes = 0;
  for (const RuleKeyProfile& k : p.rule_keys) passes += k.fuel;
  EXPECT_EQ(datoms + passes, fuel);
}

// The explained :where order, as far as the run went: all of it unless a
// clause left no rows.
inline void expect_explained_order(const Explain& ex, const Profile& p) {
  const std::vector<edn::Edn> ran = top_level_order(p);
  const auto& planned = ex.where.clauses;
  ASSERT_LE(ran.size(), planned.size());
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i], planned[i].clause) << "clause " << i << ": ran " << ran[i].to_string() << ", explained "
                                         << planned[i].clause.to_string();
  }
  if (p.rows > 0) EXPECT_EQ(ran.size(), planned.size());
}

// profile_run and explain_run beside a plain run of the same query.
inline void check_insight(const Query& query, std::span<const QInput> inputs, const ExecOptions& options,
                          const QueryResult<RunOutput>& plain) {
  auto profiled = profile_run(query, inputs, options);
  ASSERT_EQ(profiled.has_value(), plain.has_value());
  if (!plain) {
    EXPECT_EQ(profiled.error().message(), plain.error().message());
    return;
  }
  EXPECT_EQ(profiled->output.result, plain->result);
  EXPECT_EQ(profiled->output.scanned, plain->scanned);
  const Profile& p = profiled->profile;
  expect_profile_adds_up(p, plain->scanned, p.fuel);
  // The fuel the profile reports is exactly what the run needs: enough, and
  // one unit less is not.
  if (!options.fuel) {
    ExecOptions limited = options;
    limited.fuel = p.fuel;
    auto enough = run(query, inputs, limited);
    EXPECT_TRUE(enough.has_value()) << "fuel " << p.fuel << ": " << enough.error().message();
    if (p.fuel > 0) {
      limited.fuel = p.fuel - 1;
      auto short_by_one = run(query, inputs, limited);
      ASSERT_FALSE(short_by_one.has_value()) << "fuel " << p.fuel - 1;
      EXPECT_EQ(short_by_one.error().kind(), QueryError::Kind::FuelExhausted);
    }
  }
  auto explained = explain_run(query, inputs, options);
  ASSERT_TRUE(explained.has_value()) << explained.error().message();
  expect_explained_order(*explained, p);
}

}  // namespace zetrel::query::testing
