/*
 * Runs a peer server in the test process next to the transactor of the client fixture and talks to
 * it over gRPC. The builders turn EDN forms and views into requests, a stub from the fixture sends
 * them, and read_all or call waits and keeps the status beside the data. The transactor has to be
 * up before the peer server starts, and the peer server is destroyed first.
 */
#pragma once

// A real transactor and a local client peer (from the client fixture) with
// our peer server beside them, and a PeerServer stub to talk to it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_server/peer_server.h"
#include "protocol/wire_clients.h"
#include "tests/client/client_fixture.h"

namespace zetrel::peer_server::testing {

using namespace client::testing;
using edn::Edn;
using edn::EdnVec;
using client::Db;
namespace v1 = protocol::v1;

// Keeps the chunks that arrived before a failure together with the status, so a test can check how
// far a broken stream came.
template <class M>
struct Streamed {
  std::vector<M> chunks;
  grpc::Status status;  // OK when the stream ended normally
};

// Reads a stream to its end.
template <class M>
runtime::Awaitable<Streamed<M>> read_all(protocol::Streaming<M> started) {
  // The status is OK by default and is replaced only on failure. A stream that cannot be opened
  // gives no chunks and the error.
  Streamed<M> out;
  auto stream = co_await std::move(started);
  if (!stream) {
    out.status = stream.error();
    co_return out;
  }
  for (;;) {
    auto item = co_await stream->next();
    if (item.kind == protocol::StreamItem<M>::Kind::Message) {
      out.chunks.push_back(std::move(item.message));
      continue;
    }
    if (item.kind != protocol::StreamItem<M>::Kind::End) out.status = item.status;
    co_return out;
  }
}

inline std::string payload(const Edn& value) { return transactor::testing::bytes_text(protocol::encode_edn(value)); }

// Throws on bad bytes instead of returning an error, so a broken payload fails the test at that
// point and callers can use the result directly.
inline Edn decoded(const std::string& bytes) {
  auto d = protocol::decode_edn(transactor::testing::text_bytes(bytes));
  if (!d) throw std::runtime_error("undecodable payload: " + d.error().message());
  return std::move(*d);
}

inline v1::DbViewSpec view_spec(client::View view, const std::string& db = "test") {
  v1::DbViewSpec s;
  s.set_db_name(db);
  // Fills at most one selector. The current view sets none, so its spec consists of the database
  // name alone.
  switch (view.kind) {
    case client::View::Kind::Current: break;
    case client::View::Kind::AsOf: s.set_as_of_t(view.t); break;
    case client::View::Kind::Since: s.set_since_t(view.t); break;
    case client::View::Kind::History: s.set_history(true); break;
    case client::View::Kind::AsOfInstant: s.set_as_of_instant(view.ms); break;
    case client::View::Kind::SinceInstant: s.set_since_instant(view.ms); break;
  }
  return s;
}

// Adds exactly one view, as a query requires. A fuel of 0 stands for no limit given.
inline v1::QueryRequest query_request(const Edn& query, EdnVec args = {}, client::View view = {},
                                      std::uint64_t fuel = 0) {
  v1::QueryRequest r;
  *r.add_views() = view_spec(view);
  r.set_query(payload(query));
  r.set_args(payload(Edn::vector(std::move(args))));
  r.set_fuel(fuel);
  return r;
}

// A limit of 0 leaves the scan uncut. The components are sent as one EDN vector, which may be
// empty.
inline v1::DatomsRequest datoms_request(const std::string& index, EdnVec components, std::uint64_t limit = 0,
                                        client::View view = {}) {
  v1::DatomsRequest r;
  *r.mutable_view() = view_spec(view);
  r.set_index(index);
  r.set_components(payload(Edn::vector(std::move(components))));
  r.set_limit(limit);
  return r;
}

inline v1::TransactRequest transact_request(EdnVec forms) {
  v1::TransactRequest r;
  r.set_db_name("test");
  // The version the server accepts. The test for old protocols overwrites it afterwards.
  r.set_protocol_version(3);
  r.set_tx_data(payload(Edn::vector(std::move(forms))));
  return r;
}

// The elements of every chunk of a relation or collection, in order.
inline Edn assembled(const std::vector<v1::QueryResultChunk>& chunks) {
  // Fits relations and collections, whose rows are vectors that can be joined. A tuple or scalar
  // answer is one bare value and has to be decoded directly.
  EdnVec out;
  for (const auto& c : chunks) {
    for (const auto& row : decoded(c.rows()).items()) out.push_back(row);
  }
  return Edn::vector(std::move(out));
}

// Waits for a unary call.
template <class M>
std::expected<M, grpc::Status> call(protocol::Unary<M> a) {
  auto r = runtime::block_on(std::move(a));
  // Two failures are folded into one: a call that could not be waited for becomes CANCELLED, while
  // an error from the server passes through unchanged.
  if (!r) return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, r.error().message()));
  return std::move(*r);
}

class PeerServerTest : public ClientTest {
 protected:
  void SetUp() override {
    // The transactor comes first, since the peer server connects to it while starting.
    ClientTest::SetUp();
    start_peer_server(options());
  }
  void TearDown() override {
    // The reverse of the set-up: the peer server goes while its transactor is still there.
    peer_server_.reset();
    ClientTest::TearDown();
  }

  // The common starting point. Tests copy it, change single fields and start again.
  PeerServerOptions options() const {
    PeerServerOptions o;
    o.transactors = {"http://" + endpoint()};
    o.db_name = "test";
    return o;
  }
  void start_peer_server(PeerServerOptions o) {
    auto started = PeerServer::start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error();
    // Assigned only after a successful start. Tests that need other options reset the running
    // server before they call this.
    peer_server_ = std::move(*started);
  }
  // The token belongs to the stub, so one test can call the same server with different tokens or
  // with none.
  protocol::PeerServerClient stub(std::optional<std::string> token = std::nullopt) const {
    return protocol::PeerServerClient(transactor::testing::connect(peer_server_->endpoints().at(0)),
                                      protocol::TokenInterceptor(std::move(token)));
  }
  Streamed<v1::QueryResultChunk> query(const v1::QueryRequest& r, const protocol::PeerServerClient& s) {
    return *runtime::block_on(read_all(s.query(r)));
  }
  Streamed<v1::QueryResultChunk> query(const v1::QueryRequest& r) { return query(r, stub()); }
  Streamed<v1::DatomChunk> datoms(const v1::DatomsRequest& r) { return *runtime::block_on(read_all(stub().datoms(r))); }

  std::unique_ptr<PeerServer> peer_server_;
};

}  // namespace zetrel::peer_server::testing
