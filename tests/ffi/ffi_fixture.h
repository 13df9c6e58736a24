#pragma once

// Helpers of the facade tests: awaiting facade calls from a test thread,
// describing an error in one comparable line, and a real transactor (from the
// peer fixture) with a facade peer connected to it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/handles.h"
#include "ffi/storage_selection.h"
#include "tests/client/client_fixture.h"

namespace zetrel::ffi::testing {

using namespace client::testing;

// The task as one that yields a default-constructible value, as spawning
// requires (the handles have no empty state).
template <class T>
runtime::Awaitable<std::optional<std::expected<T, FfiError>>> settled(runtime::Awaitable<std::expected<T, FfiError>> a) {
  co_return co_await std::move(a);
}

// Awaits a facade call; a task that produced nothing fails the test by throwing.
template <class T>
std::expected<T, FfiError> finish(runtime::Awaitable<std::expected<T, FfiError>> a) {
  auto r = runtime::block_on(settled(std::move(a)));
  if (!r) throw std::runtime_error("task failed: " + r.error().message());
  return std::move(**r);
}

template <class T>
T value_of(runtime::Awaitable<std::expected<T, FfiError>> a) {
  auto r = finish(std::move(a));
  if (!r) throw std::runtime_error("facade error: " + r.error().message());
  return std::move(*r);
}

template <class T>
T value_of(std::expected<T, FfiError> r) {
  if (!r) throw std::runtime_error("facade error: " + r.error().message());
  return std::move(*r);
}

template <class T>
FfiError error_of(runtime::Awaitable<std::expected<T, FfiError>> a) {
  auto r = finish(std::move(a));
  if (r) return FfiError(FfiErrorKind::Protocol, "unexpected success");
  return std::move(r.error());
}

template <class T>
FfiError error_of(const std::expected<T, FfiError>& r) {
  if (r) return FfiError(FfiErrorKind::Protocol, "unexpected success");
  return r.error();
}

// Kind, message and status code in one line, so that a mismatch shows all three.
inline std::string describe(const FfiError& e) {
  std::string out = "kind " + std::to_string(static_cast<int>(e.kind())) + " \"" + e.message() + "\"";
  out += e.grpc_code() ? " code " + std::to_string(*e.grpc_code()) : " no code";
  return out;
}
inline std::string describe(FfiErrorKind kind, const std::string& message,
                            std::optional<std::int32_t> code = std::nullopt) {
  return describe(FfiError(kind, message, code));
}

inline const std::string kClosed = describe(FfiErrorKind::Closed, "peer is closed");

inline CompositeValue cv(Edn value) { return CompositeValue::from_edn(std::move(value)); }
inline std::string text(const CompositeValue& value) { return value.edn().to_string(); }

// [:find [?n ...] :where [?e :person/name ?n]]: every name, ascending.
inline Edn names_query() {
  return V({K("find"), V({Y("?n"), Y("...")}), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
}

inline LocalConnectOptions local_options(const std::string& endpoint) {
  LocalConnectOptions o;
  o.endpoints = {"http://" + endpoint};
  o.database = "test";
  return o;
}

// The real transactor with the people schema committed.
class FacadeTest : public RealServerTest {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    commit_schema();
  }
  PeerHandle connect_facade() { return value_of(PeerHandle::connect_local(local_options(endpoint()))); }
};

}  // namespace zetrel::ffi::testing
