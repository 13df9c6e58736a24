// How every client error is folded into the facade's one error: the table of
// gRPC status codes and of the other client and peer errors, then the same
// mapping on failures that real servers and the real query engine produce.

#include <gtest/gtest.h>

#include "tests/ffi/ffi_fixture.h"
#include "tests/peer_server/peer_server_fixture.h"

namespace zetrel::ffi::testing {
namespace {

using Kind = FfiErrorKind;

TEST(FfiErrorFromClient, EveryStatusCodeMapsToItsKindAndKeepsCodeAndMessage) {
  // Indexed by the numeric status code, so the order of the rows is the mapping. Codes without a
  // closer kind fall to Protocol, even Ok, while DeadlineExceeded and Unavailable both count as
  // ConnectionFailed.
  const Kind by_code[] = {
      Kind::Protocol,          // 0 Ok
      Kind::Protocol,          // 1 Cancelled
      Kind::Protocol,          // 2 Unknown
      Kind::Query,             // 3 InvalidArgument
      Kind::ConnectionFailed,  // 4 DeadlineExceeded
      Kind::Protocol,          // 5 NotFound
      Kind::Protocol,          // 6 AlreadyExists
      Kind::PermissionDenied,  // 7 PermissionDenied
      Kind::FuelExhausted,     // 8 ResourceExhausted
      Kind::Transaction,       // 9 FailedPrecondition
      Kind::Transaction,       // 10 Aborted
      Kind::Protocol,          // 11 OutOfRange
      Kind::Protocol,          // 12 Unimplemented
      Kind::Protocol,          // 13 Internal
      Kind::ConnectionFailed,  // 14 Unavailable
      Kind::Protocol,          // 15 DataLoss
      Kind::Authentication,    // 16 Unauthenticated
  };
  // The bound is inclusive and matches the 17 rows of by_code; a higher one would read past the
  // array.
  for (std::int32_t code = 0; code <= 16; ++code) {
    SCOPED_TRACE(code);
    const auto status = static_cast<grpc::StatusCode>(code);
    // Kind, message and code go into one string, so a single comparison covers all three. The
    // number in the message makes each text different, which shows that it is passed on unchanged.
    const std::string expected = describe(by_code[code], "status text " + std::to_string(code), code);
    EXPECT_EQ(FfiError::kind_of_status(code), by_code[code]);
    EXPECT_EQ(describe(FfiError::from_client(client::ClientError::status(status, "status text " + std::to_string(code)))),
              expected);
    // A status inside a peer error maps the same way.
    EXPECT_EQ(describe(peer_error(peer::PeerError::status(status, "status text " + std::to_string(code)))), expected);
  }
}

// None of these errors is a gRPC status, so the expected strings are built without a code.
TEST(FfiErrorFromClient, EveryOtherClientErrorMapsToItsKindAndText) {
  using client::ClientError;
  using peer::PeerError;
  // These three serve both the error and the expected text, so their rows check that the wording
  // is passed on, not what it says.
  const auto codec = protocol::CodecError::truncated();
  const auto snapshot = peer::SnapshotError::malformed_root("test");
  const auto tx_form = forms::TxFormError::unknown_op(":db/frob");
  struct Case {
    const char* name;
    ClientError error;
    std::string expected;
  };
  // Running out of fuel has its own kind, apart from other query errors. Transport and codec
  // errors get the same kind whether they come directly or inside a peer error.
  const Case cases[] = {
      {"fuel", ClientError::query(query::QueryError::fuel_exhausted()),
       describe(Kind::FuelExhausted, "query fuel exhausted")},
      {"query", ClientError::query(query::QueryError::parse("no :find")),
       describe(Kind::Query, query::QueryError::parse("no :find").message())},
      {"transport", ClientError::transport("connection refused"), describe(Kind::ConnectionFailed, "connection refused")},
      {"codec", ClientError::codec(codec), describe(Kind::Decode, codec.message())},
      {"invalid", ClientError::invalid("entity must be an id"), describe(Kind::Decode, "entity must be an id")},
      {"protocol", ClientError::protocol("odd answer"), describe(Kind::Protocol, "odd answer")},
      {"peer transport", ClientError::peer(PeerError::transport("reset")), describe(Kind::ConnectionFailed, "reset")},
      {"peer codec", ClientError::peer(PeerError::codec(codec)), describe(Kind::Decode, codec.message())},
      // The text alone, without the peer error's "protocol error: " prefix.
      {"peer protocol", ClientError::peer(PeerError::protocol("odd stream")), describe(Kind::Protocol, "odd stream")},
      {"peer snapshot", ClientError::peer(PeerError::snapshot(snapshot)),
       describe(Kind::Storage, PeerError::snapshot(snapshot).message())},
      {"peer closed", ClientError::peer(PeerError::closed()), describe(Kind::Closed, "connection closed")},
      {"peer tx form", ClientError::peer(PeerError::tx_form(tx_form)),
       describe(Kind::Transaction, PeerError::tx_form(tx_form).message())},
      {"peer no class key", ClientError::peer(PeerError::no_class_key(core::EntityId(42))),
       describe(Kind::Transaction, "cannot seal for protection class 42: this peer holds no key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(FfiError::from_client(c.error)), c.expected);
  }
  EXPECT_EQ(describe(peer_error(PeerError::closed())), describe(Kind::Closed, "connection closed"));
}

// ---- real failures ----

TEST_F(FacadeTest, RealFailuresOfALocalPeerCarryTheirKinds) {
  // Gives the names query further down enough data to run out of a fuel of 10.
  for (const Edn& tx : people_forms(bench::generate_people(300))) commit(tx);
  PeerHandle peer = connect_facade();
  DbHandle db = value_of(peer.db(true));

  // The query engine's own errors, with its display text.
  const Edn unknown_aggregate =
      V({K("find"), Edn::list({Y("frobnicate"), Y("?n")}), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  // No code is expected from a local peer; RemoteFacadeErrors expects the same text with code 3.
  EXPECT_EQ(describe(error_of(db.query(cv(unknown_aggregate), {}, std::nullopt))),
            describe(Kind::Query, "unsupported: unknown aggregate (frobnicate \u2026)"));
  const FfiError no_find = error_of(db.query(cv(V({K("where"), V({Y("?e"), K("person/name"), Y("?n")})})), {}, std::nullopt));
  EXPECT_EQ(no_find.kind(), Kind::Query) << describe(no_find);
  EXPECT_TRUE(no_find.message().starts_with("query parse error: ")) << describe(no_find);
  // Without a :where clause nothing binds ?e.
  EXPECT_EQ(describe(error_of(db.query(cv(V({K("find"), Y("?e")})), {}, std::nullopt))),
            describe(Kind::Query, "unbound variable ?e"));
  EXPECT_EQ(describe(error_of(db.query(cv(names_query()), {}, 10))), describe(Kind::FuelExhausted, "query fuel exhausted"));
  // The same query succeeds with more fuel, so the failure above comes from the limit of 10 and
  // not from the query.
  EXPECT_TRUE(value_of(db.query(cv(names_query()), {}, 1'000'000)).edn().items().size() > 0);

  // Transactions the transactor rejects.
  EXPECT_EQ(describe(error_of(peer.transact(cv(V({V({K("db/frob"), L(1), K("person/name"), S("x")})}))))),
            describe(Kind::Transaction,
                     "transaction rejected: unknown operation :db/frob in form [:db/frob 1 :person/name \"x\"]", 10));
  // person/age is given a string here. The checks pin the kind, code 10 (Aborted) and the start of
  // the message, but not the rest of its wording.
  const FfiError wrong_type = error_of(peer.transact(cv(V({add(S("x"), "person/age", S("old"))}))));
  EXPECT_EQ(wrong_type.kind(), Kind::Transaction) << describe(wrong_type);
  EXPECT_EQ(wrong_type.grpc_code(), 10) << describe(wrong_type);
  EXPECT_TRUE(wrong_type.message().starts_with("transaction rejected: ")) << describe(wrong_type);

  // A server that is gone.
  const std::string gone = endpoint();
  // The address is taken before the stop, and the handles above are not used after it.
  server_->stop();
  const FfiError stopped = error_of(PeerHandle::connect_local(local_options(gone)));
  EXPECT_EQ(stopped.kind(), Kind::ConnectionFailed) << describe(stopped);
  // substr drops the first seven characters and throws on a shorter string, so closed_endpoint()
  // has to return at least that many.
  const FfiError refused = error_of(PeerHandle::connect_local(local_options(closed_endpoint().substr(7))));
  EXPECT_EQ(refused.kind(), Kind::ConnectionFailed) << describe(refused);
}

TEST(FacadeAuthentication, AWrongOrMissingTransactorTokenIsAnAuthenticationError) {
  // Declared before the server, so it is destroyed after it and the directory outlives its user.
  store::testing::TempDir dir;
  auto o = test_options(dir.path());
  o.token = "s3cret";
  auto server = start_server(std::move(o));
  ASSERT_TRUE(server);
  LocalConnectOptions options = local_options(server->endpoints().at(0));
  const std::string unauthenticated = describe(Kind::Authentication, "missing or invalid bearer token", 16);
  // A local peer is refused while connecting, before there is a handle. The missing token and the
  // wrong one must give the same text, so the error does not tell which it was.
  EXPECT_EQ(describe(error_of(PeerHandle::connect_local(options))), unauthenticated);
  options.token = "guess";
  EXPECT_EQ(describe(error_of(PeerHandle::connect_local(options))), unauthenticated);
  options.token = "s3cret";
  PeerHandle peer = value_of(PeerHandle::connect_local(options));
  // Nothing has been committed here, so the basis is 0. The call also shows that the right token
  // gives a working connection.
  EXPECT_EQ(value_of(value_of(peer.db(true)).stats()).basis_t, 0u);
}

// Adds nothing to the fixture, but gtest names a suite after its fixture class, so the test below
// gets a suite of its own.
class RemoteFacadeErrors : public peer_server::testing::PeerServerTest {};

TEST_F(RemoteFacadeErrors, PeerServerStatusesCarryTheirKindsAndCodes) {
  for (const Edn& tx : people_forms(bench::generate_people(300))) commit(tx);
  // The peer server may lag behind the transactor. Without this wait, the queries below could run
  // before all the people have arrived.
  ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() == *server_->basis_t("test"); }));
  const std::string endpoint = peer_server_->endpoints().at(0);
  PeerHandle peer = value_of(PeerHandle::connect_remote(endpoint, "test", std::nullopt, std::nullopt));
  DbHandle db = value_of(peer.db(false));

  const Edn unknown_aggregate =
      V({K("find"), Edn::list({Y("frobnicate"), Y("?n")}), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  // Through the peer server the failure arrives as a gRPC status, so the text known from the local
  // peer now carries code 3 (InvalidArgument), and the fuel error below carries 8
  // (ResourceExhausted).
  EXPECT_EQ(describe(error_of(db.query(cv(unknown_aggregate), {}, std::nullopt))),
            describe(Kind::Query, "unsupported: unknown aggregate (frobnicate \u2026)", 3));
  EXPECT_EQ(describe(error_of(db.query(cv(names_query()), {}, 10))),
            describe(Kind::FuelExhausted, "query fuel exhausted", 8));
  const FfiError wrong_type = error_of(peer.transact(cv(V({add(S("x"), "person/age", S("old"))}))));
  EXPECT_EQ(wrong_type.kind(), Kind::Transaction) << describe(wrong_type);
  EXPECT_EQ(wrong_type.grpc_code(), 10) << describe(wrong_type);

  // Connecting to an unknown database succeeds, and so does db(false); the error comes from
  // stats(). Its code 5 is NotFound, which the table maps to Protocol.
  PeerHandle elsewhere = value_of(PeerHandle::connect_remote(endpoint, "nope", std::nullopt, std::nullopt));
  EXPECT_EQ(describe(error_of(value_of(elsewhere.db(false)).stats())),
            describe(Kind::Protocol, "unknown database \"nope\"", 5));

  auto o = options();
  o.token = "s3cret";
  // The old server is gone before the new one starts. The handles made above belong to the old one
  // and are not used again.
  peer_server_.reset();
  start_peer_server(o);
  // Read again, because the new server need not have the old address.
  const std::string guarded = peer_server_->endpoints().at(0);
  // The optional type is spelled out because a braced list in a range for needs elements of one
  // type.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("guess")}) {
    // Unlike connect_local, connect_remote succeeds without a valid token, and the refusal shows
    // up in stats().
    PeerHandle p = value_of(PeerHandle::connect_remote(guarded, "test", token, std::nullopt));
    EXPECT_EQ(describe(error_of(value_of(p.db(false)).stats())),
              describe(Kind::Authentication, "missing or invalid bearer token", 16));
  }
  PeerHandle admitted = value_of(PeerHandle::connect_remote(guarded, "test", "s3cret", std::nullopt));
  EXPECT_EQ(value_of(value_of(admitted.db(false)).stats()).basis_t, *server_->basis_t("test"));

  // The admitted handle has just worked, so this covers a server that goes away during use rather
  // than a failed connect.
  peer_server_->stop();
  const FfiError stopped = error_of(value_of(admitted.db(false)).stats());
  EXPECT_EQ(stopped.kind(), Kind::ConnectionFailed) << describe(stopped);
}

}  // namespace
}  // namespace zetrel::ffi::testing
