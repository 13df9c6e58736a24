// Start-up: endpoint selection, the handshake and backfill.

#include <gtest/gtest.h>

#include "peer/inner.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::peer::testing {
namespace {

// Drives try_connect through its stages: going down the endpoint list, taking a handshake as the
// first message, then reading reports until the basis it announced is reached. ScriptedTransactor
// plays fixed streams for failures and silence, while ConnectReal runs against a server with real
// commits. A failed stage comes back as a PeerError whose kind tells what went wrong: Protocol,
// Transport, Status or Codec. A silence limit bounds the waiting when the other side stops
// talking.
TEST(Connect, NoEndpointsFailsAtOnce) {
  ConnectConfig c = ConnectConfig::make("http://127.0.0.1:1", "test");
  c.endpoints.clear();
  auto r = try_connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Protocol);
  EXPECT_EQ(r.error().message(), "protocol error: no endpoints configured");
}

TEST(Connect, ConfigDefaults) {
  const ConnectConfig c = ConnectConfig::make("http://h:1", "db");
  EXPECT_EQ(c.endpoints, std::vector<std::string>{"http://h:1"});
  EXPECT_EQ(c.db_name, "db");
  EXPECT_EQ(c.retry_delay, 100ms);
  EXPECT_EQ(c.max_backoff, 5000ms);
  EXPECT_EQ(c.transact_timeout, 30000ms);
  EXPECT_FALSE(c.heartbeat_timeout || c.token || c.tls || c.storage || c.key_source || c.cache_metrics);
}

TEST(Connect, ABadEndpointIsAProtocolError) {
  auto r = try_connect(fast_config({"http://bad host:1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Protocol);
  EXPECT_TRUE(r.error().message().starts_with("protocol error: bad endpoint: ")) << r.error().message();
}

class ConnectReal : public RealServerTest {};

TEST_F(ConnectReal, RefusedThenStatusThenTheThirdEndpointServes) {
  commit_schema();
  ScriptedTransactor refusing;  // answers Subscribe with a status
  const std::string dead = closed_endpoint();
  // The list is tried in order: nothing listens at the first, the second answers with a status,
  // and neither ends the attempt. endpoint_index counts from 0, so the third is 2.
  auto conn = connect_ok(fast_config({dead, refusing.endpoint(), endpoint()}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(refusing.calls().size(), 1u);
  EXPECT_EQ(conn->diagnostics().endpoint_index, 2u);
  EXPECT_TRUE(conn->diagnostics().connected);
  // Sync and Transact go to the endpoint that serves the subscription.
  auto r = await_ok(conn->transact({named("a", "Ann")}));
  EXPECT_EQ(r.basis_t, server_->basis_t("test"));
}

TEST(Connect, WhenEveryEndpointFailsTheLastErrorIsReturned) {
  ScriptedTransactor refusing;
  refusing.set_fallback({{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "third says no"), false});
  ScriptedTransactor second;
  // Three different failures in a row: no connection, the script's default status, then
  // PERMISSION_DENIED. Only the error of the endpoint tried last reaches the caller, so the order
  // of this list decides the outcome.
  auto r = try_connect(fast_config({closed_endpoint(), second.endpoint(), refusing.endpoint()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Status);
  EXPECT_EQ(r.error().message(), "third says no");
  ASSERT_NE(r.error().as_status(), nullptr);
  EXPECT_EQ(r.error().as_status()->code, grpc::StatusCode::PERMISSION_DENIED);

  auto dead = try_connect(fast_config({closed_endpoint()}));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind(), PeerError::Kind::Transport);
}

TEST(Connect, HandshakeFaultsEndTheStart) {
  v1::SubscribeItem empty;
  v1::SubscribeItem heartbeat;
  heartbeat.mutable_heartbeat()->set_basis_t(0);
  v1::SubscribeItem bad_schema = handshake_item(0);
  bad_schema.mutable_handshake()->set_schema("\xff\xff");
  struct Case {
    const char* what;
    StreamScript script;
    PeerError::Kind kind;
    std::string message;
  };
  // A script holds the items to send, the final status and whether the stream stays open after
  // them. The rows that stay open show that the fault is found in the item itself and not in the
  // end of the stream. In the backfill rows the handshake announces basis 3, so a stream that
  // stops after one report or none ends too early.
  const Case cases[] = {
      {"end before handshake", {{}, grpc::Status::OK, false}, PeerError::Kind::Protocol,
       "protocol error: subscription ended before handshake"},
      {"empty item", {{empty}, grpc::Status::OK, true}, PeerError::Kind::Protocol,
       "protocol error: subscription ended before handshake"},
      {"first item not a handshake", {{heartbeat}, grpc::Status::OK, true}, PeerError::Kind::Protocol,
       "protocol error: subscription must begin with a handshake"},
      {"status instead of a stream", {{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), false},
       PeerError::Kind::Status, "boom"},
      {"schema that does not decode", {{bad_schema}, grpc::Status::OK, true}, PeerError::Kind::Codec, ""},
      {"end during backfill", {{handshake_item(3), report_item(1, 1000, {})}, grpc::Status::OK, false},
       PeerError::Kind::Protocol, "protocol error: subscription ended during backfill"},
      {"status during backfill",
       {{handshake_item(3)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), false},
       PeerError::Kind::Status, "gone"},
  };
  for (const auto& c : cases) {
    ScriptedTransactor server;
    server.push(c.script);
    auto r = try_connect(fast_config({server.endpoint()}));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().message();
    // An empty message marks the decode error, where only the kind is compared.
    if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(Connect, SilenceDuringBackfillDoesNotHangConnect) {
  ScriptedTransactor server;
  // Announces basis 5 and heartbeats every 50 ms, then says nothing.
  server.push({{handshake_item(5, 50)}, grpc::Status::OK, true});
  const auto start = std::chrono::steady_clock::now();
  auto r = try_connect(fast_config({server.endpoint()}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Transport);
  // The handshake announced a heartbeat every 50 ms, and the limit here is three of them, 150 ms.
  EXPECT_EQ(r.error().message(), "no message from the transactor within 150 ms");
  // Giving up before the limit would be as wrong as hanging, so the time is bounded on both sides.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(eventually([&] { return server.open_streams() == 0; }));  // the stream was released
}

TEST(Connect, AConfiguredSilenceLimitAlsoBoundsTheHandshakeWait) {
  ScriptedTransactor server;
  server.push({{}, grpc::Status::OK, true});  // headers, then nothing
  ConnectConfig c = fast_config({server.endpoint()});
  // No handshake arrives, so no heartbeat interval is known and the limit must come from the
  // configuration.
  c.heartbeat_timeout = 100ms;
  auto r = try_connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no message from the transactor within 100 ms");
}

TEST(Connect, AHandshakeAtBasisZeroReturnsWithoutReadingFurther) {
  ScriptedTransactor server;
  // Basis 0 leaves nothing to backfill, so connect returns with the empty second item unread.
  server.push({{handshake_item(0), v1::SubscribeItem()}, grpc::Status::OK, true});
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->basis_t(), 0u);
  EXPECT_EQ(server.calls().at(0).from_t, 0u);
}

TEST_F(ConnectReal, BackfillReachesTheHandshakeBasis) {
  commit_schema();
  const auto people = bench::generate_people(500);
  for (const Edn& tx : people_forms(people)) commit(tx);
  // Read after the last commit and before connecting, because this is the basis the handshake will
  // announce.
  const std::uint64_t basis = *server_->basis_t("test");
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->basis_t(), basis);
  const db::Db db = conn->db();
  EXPECT_EQ(db.basis_t(), basis);
  EXPECT_TRUE(db.indexes_built());  // built during connect, off the I/O threads
  EXPECT_EQ(count_attr(db, "person/name"), 500u);
  EXPECT_EQ(count_attr(db, "person/follows"), 500u * bench::kFollowsPerPerson);
  // The connection can update state as messages arrive, so it is read under state_mutex.
  core::ReaderLock lock(conn->inner()->state_mutex);
  // One instant is kept per transaction and t counts them from 1, so their number equals the
  // basis.
  EXPECT_EQ(conn->inner()->state->tx_instants.size(), basis);
}

TEST_F(ConnectReal, HydratorIsBuiltOnceAndHoldsNoKeysWithoutAKeyring) {
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  auto a = await_ok(conn->hydrator());
  auto b = await_ok(conn->hydrator());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(a->keys().empty());
}

}  // namespace
}  // namespace zetrel::peer::testing
