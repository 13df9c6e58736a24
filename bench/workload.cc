/*
 * Builds the benchmark data set from a seed and gives it two renderings, a text dump and batches
 * of datoms. Random draws happen in generate_people alone; the dump and the datom builder both
 * read the resulting vector in order, so they describe the same facts in the same sequence. Names
 * travel as indexes into the two tables here and become text or shared values only on output. The
 * schema and the datoms must be built from the same PeopleAttrs, since the ids in it are what link
 * a datom to its attribute definition.
 */
#include "bench/workload.h"

#include <algorithm>

namespace zetrel::bench {

// Draws select names by position, so reordering or replacing entries changes the output for an
// unchanged seed. The array type fixes the size at 100, and a shorter list would still compile,
// leaving empty names at the end.
const std::array<std::string_view, 100> kFirstNames = {
    "Ivan",     "Petr",     "Sergei",   "Oleg",      "Yuri",      "Dmitry",    "Fedor",   "Denis",
    "Anton",    "Boris",    "Alexei",   "Nikolai",   "Pavel",     "Roman",     "Viktor",  "Andrei",
    "Mikhail",  "Konstantin", "Grigory", "Leonid",   "Anna",      "Maria",     "Olga",    "Elena",
    "Tatiana",  "Natalia",  "Irina",    "Svetlana",  "Ekaterina", "Daria",     "John",    "James",
    "Robert",   "Michael",  "William",  "David",     "Richard",   "Joseph",    "Thomas",  "Charles",
    "Mary",     "Patricia", "Jennifer", "Linda",     "Elizabeth", "Barbara",   "Susan",   "Jessica",
    "Sarah",    "Karen",    "Hans",     "Klaus",     "Jurgen",    "Stefan",    "Wolfgang", "Helga",
    "Ursula",   "Monika",   "Petra",    "Sabine",    "Pierre",    "Jean",      "Michel",  "Louis",
    "Antoine",  "Claire",   "Sophie",   "Camille",   "Chloe",     "Manon",     "Marco",   "Luca",
    "Giuseppe", "Giovanni", "Francesco", "Giulia",   "Chiara",    "Francesca", "Sara",    "Valentina",
    "Carlos",   "Javier",   "Miguel",   "Alejandro", "Pablo",     "Lucia",     "Carmen",  "Isabel",
    "Pilar",    "Rosa",     "Kenji",    "Hiroshi",   "Takeshi",   "Yuki",      "Akira",   "Li",
    "Wei",      "Mei",      "Jing",     "Chen",
};

// Some entries, such as Thomas and Michel, also occur in kFirstNames. The tables are indexed and
// converted separately, so the overlap is harmless.
const std::array<std::string_view, 100> kLastNames = {
    "Ivanov",   "Petrov",   "Sidorov",   "Smirnov",  "Kuznetsov", "Popov",    "Vasiliev",  "Sokolov",
    "Mikhailov", "Novikov", "Fedorov",   "Morozov",  "Volkov",    "Alekseev", "Lebedev",   "Semenov",
    "Egorov",   "Pavlov",   "Kozlov",    "Stepanov", "Smith",     "Johnson",  "Williams",  "Brown",
    "Jones",    "Garcia",   "Miller",    "Davis",    "Rodriguez", "Martinez", "Hernandez", "Lopez",
    "Gonzalez", "Wilson",   "Anderson",  "Thomas",   "Taylor",    "Moore",    "Jackson",   "Martin",
    "Lee",      "Perez",    "Thompson",  "White",    "Harris",    "Sanchez",  "Clark",     "Ramirez",
    "Lewis",    "Robinson", "Muller",    "Schmidt",  "Schneider", "Fischer",  "Weber",     "Meyer",
    "Wagner",   "Becker",   "Schulz",    "Hoffmann", "Bernard",   "Dubois",   "Durand",    "Lefebvre",
    "Moreau",   "Laurent",  "Simon",     "Michel",   "Leroy",     "Roux",     "Rossi",     "Russo",
    "Ferrari",  "Esposito", "Bianchi",   "Romano",   "Colombo",   "Ricci",    "Marino",    "Greco",
    "Tanaka",   "Suzuki",   "Takahashi", "Watanabe", "Ito",       "Yamamoto", "Nakamura",  "Kobayashi",
    "Kato",     "Yoshida",  "Wang",      "Zhang",    "Liu",       "Yang",     "Huang",     "Zhao",
    "Wu",       "Zhou",     "Xu",        "Sun",
};

// One generator runs through all people, so each person depends on every draw before it. A smaller
// n does not give a prefix of a larger run: follow targets are scaled by n, and rejected targets
// use up extra draws that shift everything after them.
std::vector<Person> generate_people(std::size_t n, std::uint32_t seed) {
  Mulberry32 rng(seed);
  // The zero check keeps the unsigned n - 1 from wrapping. With n = 3 each person gets 2 follows;
  // with n = 1 the loop below never draws.
  const std::size_t follows = std::min(kFollowsPerPerson, n == 0 ? 0 : n - 1);
  std::vector<Person> people(n);
  for (std::size_t i = 0; i < n; ++i) {
    Person& p = people[i];
    p.number = i + 1;
    // The order of these draws is part of the output: first name, last name, sex, age, salary,
    // then follows. Swapping two of them changes the data for the same seed.
    p.first = static_cast<std::size_t>(rng.rand_int(kFirstNames.size()));
    p.last = static_cast<std::size_t>(rng.rand_int(kLastNames.size()));
    p.male = rng.rand_int(2) == 0;
    p.age = static_cast<std::int64_t>(rng.rand_int(100));
    // The bound is exclusive, so the draw is 0 to 90000 and the salary 10000 to 100000, both ends
    // included.
    p.salary = 10000 + static_cast<std::int64_t>(rng.rand_int(90001));
    p.follows.reserve(follows);
    while (p.follows.size() < follows) {
      const std::uint64_t t = rng.rand_int(n);
      // t is zero-based like i, while the stored numbers start at 1, hence t + 1 in the search. A
      // self-follow or a repeat is dropped and drawn again.
      if (t == i || std::find(p.follows.begin(), p.follows.end(), t + 1) != p.follows.end()) continue;
      p.follows.push_back(t + 1);
    }
  }
  return people;
}

std::string canonical_dump(const std::vector<Person>& people) {
  std::string out;
  // Only a capacity hint, about ten lines of 20 bytes per person; longer output still grows the
  // string.
  out.reserve(people.size() * 200);
  auto line = [&out](std::uint64_t number, std::string_view attr, std::string_view value) {
    out.append(std::to_string(number)).push_back('\t');
    out.append(attr).push_back('\t');
    out.append(value).push_back('\n');
  };
  for (const Person& p : people) {
    line(p.number, "person/name", p.name());
    line(p.number, "person/last-name", p.last_name());
    line(p.number, "person/sex", p.male ? ":male" : ":female");
    line(p.number, "person/age", std::to_string(p.age));
    line(p.number, "person/salary", std::to_string(p.salary));
    // Follows stay in draw order; sorting them would alter the dump.
    for (std::uint64_t f : p.follows) line(p.number, "person/follows", std::to_string(f));
  }
  return out;
}

void add_people_schema(const PeopleAttrs& attrs, core::Schema& schema, core::Idents& idents) {
  struct Def {
    core::EntityId id;
    std::string_view name;
    core::ValueType type;
    core::Cardinality cardinality;
    bool indexed;
  };
  const Def defs[] = {
      {attrs.name, "name", core::ValueType::Str, core::Cardinality::One, true},
      {attrs.last_name, "last-name", core::ValueType::Str, core::Cardinality::One, false},
      {attrs.sex, "sex", core::ValueType::Keyword, core::Cardinality::One, false},
      {attrs.age, "age", core::ValueType::Long, core::Cardinality::One, false},
      {attrs.salary, "salary", core::ValueType::Long, core::Cardinality::One, false},
      {attrs.follows, "follows", core::ValueType::Ref, core::Cardinality::Many, false},
  };
  for (const Def& d : defs) {
    // Constructed afresh on each pass, so no setting carries over from the previous attribute.
    core::Attribute a;
    a.id = d.id;
    a.value_type = d.type;
    a.cardinality = d.cardinality;
    a.indexed = d.indexed;
    schema.insert(a);
    idents.insert(core::Keyword("person", d.name), d.id);
  }
}

std::vector<std::vector<core::Datom>> load_transactions(const std::vector<Person>& people,
                                                        const PeopleAttrs& attrs,
                                                        core::KeywordInterner& interner) {
  // Interned once up front, even when there are no people, and always male before female. The loop
  // then reuses the two ids.
  const std::uint64_t male = interner.intern(core::Keyword(std::nullopt, "male"));
  const std::uint64_t female = interner.intern(core::Keyword(std::nullopt, "female"));
  // One Str buffer per distinct name, shared by every datom that holds it.
  auto shared_names = [](const std::array<std::string_view, 100>& names) {
    std::array<core::Value, 100> values;
    for (std::size_t i = 0; i < names.size(); ++i) values[i] = core::Value::str(names[i]);
    return values;
  };
  const auto first_names = shared_names(kFirstNames);
  const auto last_names = shared_names(kLastNames);

  std::vector<std::vector<core::Datom>> txs;
  // Rounds up: 250 people give (250 + 99) / 100 = 3 transactions.
  txs.reserve((people.size() + kPeoplePerTransaction - 1) / kPeoplePerTransaction);
  for (std::size_t start = 0; start < people.size(); start += kPeoplePerTransaction) {
    // Must be read before emplace_back below, while size() still counts only the earlier
    // transactions; the first one therefore gets 1.
    const core::EntityId tx = core::EntityId::tx(txs.size() + 1);
    const std::size_t end = std::min(people.size(), start + kPeoplePerTransaction);
    std::vector<core::Datom>& datoms = txs.emplace_back();
    // Upper bound of ten datoms per person, 1000 for a full batch; tiny data sets have fewer
    // follows and use less.
    datoms.reserve((end - start) * (5 + kFollowsPerPerson));
    for (std::size_t i = start; i < end; ++i) {
      const Person& p = people[i];
      const core::EntityId e = person_entity(p.number);
      datoms.emplace_back(e, attrs.name, first_names[p.first], tx, true);
      datoms.emplace_back(e, attrs.last_name, last_names[p.last], tx, true);
      datoms.emplace_back(e, attrs.sex, core::Value::keyword(p.male ? male : female), tx, true);
      datoms.emplace_back(e, attrs.age, core::Value::long_(p.age), tx, true);
      datoms.emplace_back(e, attrs.salary, core::Value::long_(p.salary), tx, true);
      for (std::uint64_t f : p.follows) {
        // The target may belong to a later transaction: person 1 can follow person 250, whose own
        // datoms come in the third batch.
        datoms.emplace_back(e, attrs.follows, core::Value::ref(person_entity(f)), tx, true);
      }
    }
  }
  return txs;
}

}  // namespace zetrel::bench
