#pragma once

// Queries over the people workload that several benchmarks run.

#include "edn/edn.h"

namespace zetrel::bench {

// q2: the people named "Ivan" with their ages (an indexed lookup and a join).
inline edn::Edn q2_people_named_ivan() {
  using edn::Edn;
  const Edn e = Edn::symbol("?e");
  return Edn::vector({Edn::keyword("find"), e, Edn::symbol("?a"), Edn::keyword("where"),
                      Edn::vector({e, Edn::keyword("person/name"), Edn::str("Ivan")}),
                      Edn::vector({e, Edn::keyword("person/age"), Edn::symbol("?a")})});
}

}  // namespace zetrel::bench
