#pragma once

// The people workload as transaction forms, for the transaction processor's
// benchmark and tests: the schema as attribute maps, and each load
// transaction as one map per person whose datoms, in order, are those of
// load_transactions (five attributes, then the follows).

#include <cstddef>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "edn/edn.h"

namespace zetrel::bench {

// The six attributes of add_people_schema, as maps with :db/ident: a new
// database gives them the ids 1001..1006 in this order.
inline edn::Edn people_schema_forms() {
  using edn::Edn;
  struct Def {
    const char* ident;
    const char* type;
    const char* cardinality;
    bool indexed;
  };
  const Def defs[] = {
      {"person/name", "db.type/string", "db.cardinality/one", true},
      {"person/last-name", "db.type/string", "db.cardinality/one", false},
      {"person/sex", "db.type/keyword", "db.cardinality/one", false},
      {"person/age", "db.type/long", "db.cardinality/one", false},
      {"person/salary", "db.type/long", "db.cardinality/one", false},
      {"person/follows", "db.type/ref", "db.cardinality/many", false},
  };
  edn::EdnVec forms;
  for (const Def& d : defs) {
    edn::EdnMap pairs;
    pairs.emplace_back(Edn::keyword("db/ident"), Edn::keyword(d.ident));
    pairs.emplace_back(Edn::keyword("db/valueType"), Edn::keyword(d.type));
    pairs.emplace_back(Edn::keyword("db/cardinality"), Edn::keyword(d.cardinality));
    if (d.indexed) pairs.emplace_back(Edn::keyword("db/index"), Edn::boolean(true));
    forms.push_back(Edn::map(std::move(pairs)));
  }
  return Edn::vector(std::move(forms));
}

// How a load transaction names its people.
enum class PeopleIds {
  Explicit,  // every person and follow by its entity id
  Tempids,   // each person by the tempid "p<n>", a follow within the same
             // transaction by tempid, an earlier or later person by entity id
};

// The forms of people [begin, end): one map each.
inline edn::Edn people_forms(const std::vector<Person>& people, std::size_t begin, std::size_t end, PeopleIds ids) {
  using edn::Edn;
  const Edn name = Edn::keyword("person/name");
  const Edn last_name = Edn::keyword("person/last-name");
  const Edn sex = Edn::keyword("person/sex");
  const Edn age = Edn::keyword("person/age");
  const Edn salary = Edn::keyword("person/salary");
  const Edn follows = Edn::keyword("person/follows");
  const Edn db_id = Edn::keyword("db/id");
  const Edn male = Edn::keyword("male");
  const Edn female = Edn::keyword("female");
  auto entity = [&](std::uint64_t number) {
    const bool here = number > begin && number <= end;
    if (ids == PeopleIds::Tempids && here) return Edn::str("p" + std::to_string(number));
    return Edn::long_(static_cast<std::int64_t>(person_entity(number).value()));
  };
  edn::EdnVec forms;
  forms.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const Person& p = people[i];
    edn::EdnVec followed;
    for (std::uint64_t f : p.follows) followed.push_back(entity(f));
    edn::EdnMap pairs;
    pairs.reserve(7);
    pairs.emplace_back(db_id, entity(p.number));
    pairs.emplace_back(name, Edn::str(std::string(p.name())));
    pairs.emplace_back(last_name, Edn::str(std::string(p.last_name())));
    pairs.emplace_back(sex, p.male ? male : female);
    pairs.emplace_back(age, Edn::long_(p.age));
    pairs.emplace_back(salary, Edn::long_(p.salary));
    pairs.emplace_back(follows, Edn::vector(std::move(followed)));
    forms.push_back(Edn::map(std::move(pairs)));
  }
  return Edn::vector(std::move(forms));
}

}  // namespace zetrel::bench
