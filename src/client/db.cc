/*
 * Forwards each read of a database reference to its shared backend, together with the reference's
 * own view. Only the query path adds a step, unwrapping the answer to its bare value.
 */
#include "client/db.h"

namespace zetrel::client {
namespace {

// `call` is taken by value so that it lives in the coroutine frame while awaited; a reference
// could dangle once the caller returns. An error is passed on unchanged.
runtime::Awaitable<ClientResult<edn::Edn>> answer_value(runtime::Awaitable<ClientResult<QueryAnswer>> call) {
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->value);
}

}  // namespace

runtime::Awaitable<ClientResult<edn::Edn>> Db::query_edn_with_fuel(edn::Edn query, std::vector<edn::Edn> args,
                                                                   std::optional<std::uint64_t> fuel) const {
  return answer_value(backend_->query(view_, std::move(query), std::move(args), fuel));
}

runtime::Awaitable<ClientResult<edn::Edn>> Db::pull_edn(edn::Edn pattern, edn::Edn entity) const {
  return backend_->pull(view_, std::move(pattern), std::move(entity));
}

runtime::Awaitable<ClientResult<std::vector<DatomRow>>> Db::datoms(core::IndexOrder index,
                                                                   std::vector<edn::Edn> components,
                                                                   std::uint64_t limit) const {
  return backend_->datoms(view_, index, std::move(components), limit);
}

runtime::Awaitable<ClientResult<Stats>> Db::stats() const { return backend_->stats(view_); }

}  // namespace zetrel::client
