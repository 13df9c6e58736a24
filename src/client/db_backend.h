#pragma once

// The interface every client database reference reads through: a local
// backend answers from a database value held in this process, a remote one
// forwards each call to a peer server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/view.h"
#include "core/datom.h"
#include "core/entity_id.h"
#include "edn/edn.h"
#include "runtime/runtime.h"

namespace zetrel::client {

// The shape of a query's :find. The numbers are shared with the outside
// world: DO NOT CHANGE.
enum class FindShape : std::uint8_t { Relation = 0, Collection = 1, Tuple = 2, Scalar = 3 };

// A query's result value and the shape of its :find.
struct QueryAnswer {
  edn::Edn value;
  FindShape shape = FindShape::Relation;
};

// One datom of an index scan, its value as a boundary EDN value.
struct DatomRow {
  core::EntityId e;
  core::EntityId a;
  edn::Edn v;
  std::uint64_t tx = 0;
  bool added = false;

  bool operator==(const DatomRow&) const = default;
};

// The statistics of a view.
struct Stats {
  std::uint64_t basis_t = 0;
  std::uint64_t total_datoms = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;

  bool operator==(const Stats&) const = default;
};

// What DbBackend::insight reports about a query.
enum class Insight : std::uint8_t { Explain, Profile };

// Every operation reads through `view`. The awaitables own what they use,
// the backend included, so the caller may drop its reference while a call is
// in flight. Backends are shared between tasks and called concurrently.
class DbBackend {
 public:
  virtual ~DbBackend() = default;

  virtual const std::string& db_name() const noexcept = 0;
  // `fuel`: nothing is unlimited.
  virtual runtime::Awaitable<ClientResult<QueryAnswer>> query(View view, edn::Edn query, std::vector<edn::Edn> args,
                                                              std::optional<std::uint64_t> fuel) const = 0;
  // The query's explain or profile, as the EDN of query/insight.h's to_edn,
  // for the query and inputs query() takes; a profile runs the query with
  // the fuel and adds :result, what query() would return. Fails as query()
  // fails.
  virtual runtime::Awaitable<ClientResult<edn::Edn>> insight(View view, Insight kind, edn::Edn query,
                                                             std::vector<edn::Edn> args,
                                                             std::optional<std::uint64_t> fuel) const = 0;
  virtual runtime::Awaitable<ClientResult<edn::Edn>> pull(View view, edn::Edn pattern, edn::Edn entity) const = 0;
  // `components` fill the index's positions in its own order; `limit` 0 is
  // no limit.
  virtual runtime::Awaitable<ClientResult<std::vector<DatomRow>>> datoms(View view, core::IndexOrder index,
                                                                         std::vector<edn::Edn> components,
                                                                         std::uint64_t limit) const = 0;
  virtual runtime::Awaitable<ClientResult<Stats>> stats(View view) const = 0;
};

}  // namespace zetrel::client
