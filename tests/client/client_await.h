#pragma once

// Awaiting a client call from a test thread: the value, or the client error.

#include <stdexcept>
#include <utility>

#include "client/client_error.h"
#include "runtime/runtime.h"

namespace zetrel::client::testing {

template <class T>
T ok(runtime::Awaitable<ClientResult<T>> a) {
  auto r = runtime::block_on(std::move(a));
  if (!r) throw std::runtime_error("task failed: " + r.error().message());
  if (!*r) throw std::runtime_error("client error: " + r->error().message());
  return std::move(**r);
}

template <class T>
ClientError fails(runtime::Awaitable<ClientResult<T>> a) {
  auto r = runtime::block_on(std::move(a));
  if (!r) return ClientError::protocol("task failed: " + r.error().message());
  if (*r) return ClientError::protocol("unexpected success");
  return std::move(r->error());
}

}  // namespace zetrel::client::testing
