#pragma once

// The client's database reference: a view and a shared backend. Copies share
// the backend; every read forwards to it with the reference's own view.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/client_error.h"
#include "client/db_backend.h"
#include "client/view.h"
#include "core/datom.h"
#include "edn/edn.h"
#include "runtime/runtime.h"

namespace zetrel::client {

class Db {
 public:
  // An empty reference, as a default-constructed result holds: only
  // assignment and destruction are valid on it.
  Db() = default;
  explicit Db(std::shared_ptr<const DbBackend> backend, View view = View::current())
      : backend_(std::move(backend)), view_(view) {}

  const View& view() const noexcept { return view_; }
  const std::shared_ptr<const DbBackend>& backend() const noexcept { return backend_; }

  // The same backend through another view.
  Db with_view(View view) const { return Db(backend_, view); }

  // The query's result value; the find shape is dropped.
  runtime::Awaitable<ClientResult<edn::Edn>> query_edn_with_fuel(edn::Edn query, std::vector<edn::Edn> args,
                                                                 std::optional<std::uint64_t> fuel) const;
  runtime::Awaitable<ClientResult<edn::Edn>> insight_edn(Insight kind, edn::Edn query, std::vector<edn::Edn> args,
                                                         std::optional<std::uint64_t> fuel) const {
    return backend_->insight(view_, kind, std::move(query), std::move(args), fuel);
  }
  runtime::Awaitable<ClientResult<edn::Edn>> pull_edn(edn::Edn pattern, edn::Edn entity) const;
  runtime::Awaitable<ClientResult<std::vector<DatomRow>>> datoms(core::IndexOrder index,
                                                                 std::vector<edn::Edn> components,
                                                                 std::uint64_t limit) const;
  runtime::Awaitable<ClientResult<Stats>> stats() const;

 private:
  std::shared_ptr<const DbBackend> backend_;
  View view_;
};

}  // namespace zetrel::client
