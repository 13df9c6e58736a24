/*
 * Builds the pieces of a round trip in the order a test uses them: options for a data directory, a
 * started server, a channel to one of its endpoints and a client over that channel. Forms are
 * composed as EDN values, encoded by transact_request and sent by transact, which blocks until the
 * answer is in. Failures to start or to connect are recorded as test failures and come back as
 * null pointers.
 */
#pragma once

// A transactor on a free loopback port over a temporary data directory, our
// own client stub to talk to it, and the people workload as transaction
// forms. Shared by the server tests and the transactor benchmark.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/tx_workload_forms.h"
#include "bench/workload.h"
#include "edn/edn.h"
#include "protocol/channel.h"
#include "protocol/payload_codec.h"
#include "protocol/wire_clients.h"
#include "runtime/runtime.h"
#include "tests/store/store_fixture.h"
#include "transactor/server.h"

namespace zetrel::transactor::testing {

using edn::Edn;
using edn::EdnVec;

inline Edn L(std::int64_t v) { return Edn::long_(v); }
inline Edn S(std::string s) { return Edn::str(std::move(s)); }
inline Edn K(std::string_view text) { return Edn::keyword(text); }
inline Edn V(EdnVec items) { return Edn::vector(std::move(items)); }
inline Edn M(edn::EdnMap pairs) { return Edn::map_sorted(std::move(pairs)); }
inline Edn add(Edn e, std::string_view attr, Edn v) { return V({K("db/add"), std::move(e), K(attr), std::move(v)}); }

inline std::string bytes_text(const core::ByteVec& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// The span points into `text` without copying it, so the string must outlive every use of the
// span.
inline core::ByteSpan text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline TransactorOptions test_options(const std::filesystem::path& dir) {
  TransactorOptions o;
  // Port 0 lets the system pick a free port, so servers can run side by side; the real address is
  // read back from endpoints().
  o.listen = {"127.0.0.1:0"};
  o.data_dir = dir;
  o.databases = {"test"};
  o.heartbeat_ms = 1000;
  o.publish_every = 0;
  return o;
}

inline std::unique_ptr<TransactorServer> start_server(TransactorOptions options) {
  auto server = TransactorServer::start(std::move(options));
  // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void.
  if (!server) ADD_FAILURE() << server.error().message;
  return server ? std::move(*server) : nullptr;
}

inline protocol::ChannelPtr connect(const std::string& endpoint) {
  auto channel = runtime::block_on(protocol::open_channel(endpoint, std::nullopt));
  // The outer result belongs to the blocking call, the inner one to opening the channel; either
  // can fail.
  if (!channel || !*channel) {
    ADD_FAILURE() << "cannot connect to " << endpoint;
    return nullptr;
  }
  return **channel;
}

inline protocol::TransactorClient client_for(const std::string& endpoint,
                                             std::optional<std::string> token = std::nullopt) {
  return protocol::make_client(connect(endpoint), std::move(token));
}

inline v1::TransactRequest transact_request(const Edn& forms, const std::string& db = "test") {
  v1::TransactRequest r;
  r.set_db_name(db);
  r.set_protocol_version(3);
  r.set_tx_data(bytes_text(protocol::encode_edn(forms)));
  return r;
}

inline std::expected<v1::TransactResponse, grpc::Status> transact(const protocol::TransactorClient& client,
                                                                  const Edn& forms) {
  auto r = runtime::block_on(client.transact(transact_request(forms)));
  // A failure of the blocking call carries no gRPC status, so it is wrapped as CANCELLED; the
  // server's own refusals pass through unchanged in `*r`.
  if (!r) return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, r.error().message()));
  return std::move(*r);
}

using bench::people_schema_forms;

// The load transactions of the workload (100 people each) with explicit
// entity ids.
inline std::vector<Edn> people_forms(const std::vector<bench::Person>& people) {
  std::vector<Edn> txs;
  for (std::size_t start = 0; start < people.size(); start += bench::kPeoplePerTransaction) {
    // The last range may be short: 250 people give 0-100, 100-200 and 200-250.
    const std::size_t end = std::min(people.size(), start + bench::kPeoplePerTransaction);
    txs.push_back(bench::people_forms(people, start, end, bench::PeopleIds::Explicit));
  }
  return txs;
}

}  // namespace zetrel::transactor::testing
