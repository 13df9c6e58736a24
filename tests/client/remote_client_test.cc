// The remote client against scripted PeerServer services on loopback: the
// requests it sends, how it assembles streamed answers, every malformed
// answer a real server would not give, and how failed calls are reported.

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/client/client_await.h"
#include "client/remote_peer.h"
#include "client/remote_wire.h"
#include "core/keyword_interner.h"
#include "protocol/payload_codec.h"
#include "runtime/handoff.h"
#include "runtime/unary_reactor.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::client {
namespace {

using namespace std::chrono_literals;
using testing::fails;
using testing::ok;
using core::EntityId;
using core::Value;
using edn::Edn;
using peer::testing::closed_endpoint;
using transactor::testing::K;
using transactor::testing::L;
using transactor::testing::M;
using transactor::testing::S;
using transactor::testing::V;
namespace v1 = protocol::v1;

// A gRPC server on loopback plays back answers that the test has put into a Script and records the
// requests it receives. The tests set the script, call the real RemotePeer or Db, and then check
// both the value or error returned and the request that was sent. Streamed methods are answered by
// a reactor that writes the scripted chunks in turn, unary ones by a copy of the scripted message.
// A second service replies with raw bytes, for messages that cannot be built from the generated
// types. Script is shared between the test thread and gRPC's threads, so its contents are changed
// and copied under its mutex.
std::string payload(const Edn& value) { return transactor::testing::bytes_text(protocol::encode_edn(value)); }

// A decoding failure is recorded and nil is returned, so the caller's comparison still runs and
// shows which field was wrong.
Edn decoded(const std::string& field) {
  auto value = protocol::decode_edn(transactor::testing::text_bytes(field));
  EXPECT_TRUE(value.has_value());
  return value ? *value : Edn::nil();
}

// ---- a scripted PeerServer ----

// Writes `items` one by one, then finishes with `final`. A write fails once
// the client has gone; the call is finished then too, or the server would
// wait for it forever on shutdown.
template <class M>
class ScriptedWriter : public grpc::ServerWriteReactor<M> {
 public:
  // The first write, or the finish when there are no items, is started right from the constructor.
  // The release stands before the first operation because the reactions that acquire may run on
  // other threads.
  ScriptedWriter(std::vector<M> items, grpc::Status final) : items_(std::move(items)), final_(std::move(final)) {
    runtime::handoff_release(this);
    this->StartSendInitialMetadata();
    next();
  }
  // A successful write leads to the next item, so one write is in flight at a time, as gRPC
  // requires.
  void OnWriteDone(bool ok) override {
    runtime::handoff_acquire(this);
    ok ? next() : finish(grpc::Status::CANCELLED);
  }
  void OnCancel() override {
    runtime::handoff_acquire(this);
    finish(grpc::Status::CANCELLED);
  }
  // OnDone is the last reaction gRPC delivers, so the object may delete itself here. It follows
  // that a writer has to be created with new.
  void OnDone() override {
    runtime::handoff_acquire(this);
    delete this;
  }

 private:
  void next() {
    if (pos_ < items_.size()) {
      // StartWrite keeps the pointer until OnWriteDone. It stays valid because items_ is not
      // changed after construction.
      const M* item = &items_[pos_++];
      runtime::handoff(this, [&] { this->StartWrite(item); });
    } else {
      finish(final_);
    }
  }
  // OnCancel may run beside a write reaction; only one of them finishes.
  void finish(const grpc::Status& status) {
    // exchange returns the old value: the first caller gets false and goes on, a later one gets
    // true and leaves. gRPC allows a single Finish for each call.
    if (finished_.exchange(true)) return;
    runtime::handoff(this, [&] { this->Finish(status); });
  }
  std::atomic<bool> finished_{false};
  std::vector<M> items_;
  std::size_t pos_ = 0;
  grpc::Status final_;
};

// What the service answers with, and what it received.
struct Script {
  std::vector<v1::QueryResultChunk> query_chunks;
  std::vector<v1::DatomChunk> datom_chunks;
  // Shared by both streamed methods and sent after the chunks, so an error here arrives once the
  // client has already received data.
  grpc::Status stream_final = grpc::Status::OK;
  // Shared by Pull, DbStats and Transact. With an error status the scripted message is not sent.
  grpc::Status unary_status = grpc::Status::OK;
  v1::PullResponse pull;
  v1::DbStatsResponse stats;
  v1::TransactResponse transact;

  std::mutex mutex;  // guards everything here: tests change the answers between calls
  std::vector<std::string> requests;  // serialized, in arrival order
  // One entry per request, at the same index as in requests. nullopt means that the header was
  // absent, which differs from an empty one.
  std::vector<std::optional<std::string>> authorization;

  // The callback runs with the mutex held and must not call another locking method of Script,
  // since std::mutex cannot be locked twice by one thread.
  template <class F>
  void set(F&& change) {
    std::lock_guard l(mutex);
    change(*this);
  }
  template <class F>
  auto read(F&& get) {
    std::lock_guard l(mutex);
    return get(*this);
  }

  // Requests are kept as bytes so that one list can hold every message type; last() parses them
  // back. Metadata values are not null-terminated, hence the copy by pointer and size.
  void record(grpc::CallbackServerContext* ctx, const google::protobuf::Message& request) {
    std::lock_guard l(mutex);
    requests.push_back(request.SerializeAsString());
    auto it = ctx->client_metadata().find("authorization");
    authorization.push_back(it == ctx->client_metadata().end()
                                ? std::nullopt
                                : std::optional<std::string>(std::string(it->second.data(), it->second.size())));
  }
  std::size_t calls() {
    std::lock_guard l(mutex);
    return requests.size();
  }
  // The caller names the type of the request it expects to be last. With no request recorded, the
  // test fails and an empty message is returned.
  template <class Req>
  Req last() {
    std::lock_guard l(mutex);
    Req r;
    EXPECT_FALSE(requests.empty());
    if (!requests.empty()) EXPECT_TRUE(r.ParseFromString(requests.back()));
    return r;
  }
};

class ScriptedPeerServer final : public v1::PeerServer::CallbackService {
 public:
  explicit ScriptedPeerServer(Script& s) : s_(s) {}
  grpc::ServerUnaryReactor* Pull(grpc::CallbackServerContext* ctx, const v1::PullRequest* req,
                                 v1::PullResponse* resp) override {
    return answer(ctx, *req, resp, s_.pull);
  }
  grpc::ServerWriteReactor<v1::QueryResultChunk>* Query(grpc::CallbackServerContext* ctx,
                                                        const v1::QueryRequest* req) override {
    s_.record(ctx, *req);
    // The chunks and the status are copied into the writer under the lock, so a later change to
    // the script does not touch a stream that is already running.
    return s_.read([](Script& s) { return new ScriptedWriter<v1::QueryResultChunk>(s.query_chunks, s.stream_final); });
  }
  grpc::ServerWriteReactor<v1::DatomChunk>* Datoms(grpc::CallbackServerContext* ctx,
                                                   const v1::DatomsRequest* req) override {
    s_.record(ctx, *req);
    return s_.read([](Script& s) { return new ScriptedWriter<v1::DatomChunk>(s.datom_chunks, s.stream_final); });
  }
  grpc::ServerUnaryReactor* DbStats(grpc::CallbackServerContext* ctx, const v1::DbStatsRequest* req,
                                    v1::DbStatsResponse* resp) override {
    return answer(ctx, *req, resp, s_.stats);
  }
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* ctx, const v1::TransactRequest* req,
                                     v1::TransactResponse* resp) override {
    return answer(ctx, *req, resp, s_.transact);
  }

 private:
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, const Req& req, Resp* resp,
                                   const Resp& scripted) {
    // The request is recorded before the answer goes out, so a test that has its answer can rely
    // on finding the request.
    s_.record(ctx, req);
    // scripted refers to a member of Script, so the copy has to happen inside this locked call.
    const grpc::Status status = s_.read([&](Script& s) {
      if (s.unary_status.ok()) *resp = scripted;
      return s.unary_status;
    });
    return runtime::finished_unary(status);
  }
  Script& s_;
};

// Answers every method with the same raw message bytes, which lets a test
// send what generated code never would.
class RawService final : public grpc::CallbackGenericService {
 public:
  explicit RawService(std::string reply) : reply_(std::move(reply)) {}
  // Every call gets its own reactor, which frees itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(reply_);
  }

 private:
  // Runs one fixed sequence: read a message, write the reply, finish. Each step is started by the
  // reaction to the step before it.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::string& reply) {
      grpc::Slice slice(reply);
      out_ = grpc::ByteBuffer(&slice, 1);
      runtime::handoff_release(this);
      StartRead(&request_);
    }
    // The flag is ignored because the reply does not depend on the request, not even on whether
    // one arrived.
    void OnReadDone(bool) override {
      runtime::handoff_acquire(this);
      runtime::handoff(this, [&] { StartWrite(&out_); });
    }
    void OnWriteDone(bool ok) override {
      runtime::handoff_acquire(this);
      runtime::handoff(this, [&] { Finish(ok ? grpc::Status::OK : grpc::Status::CANCELLED); });
    }
    void OnDone() override {
      runtime::handoff_acquire(this);
      delete this;
    }

   private:
    // Both buffers are members because gRPC uses them after StartRead and StartWrite have
    // returned.
    grpc::ByteBuffer request_;
    grpc::ByteBuffer out_;
  };
  std::string reply_;
};

struct Served {
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Calls still open after one second are cancelled, so a stuck stream cannot hang the test run.
  // The pointer is null if the server failed to start.
  ~Served() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
};

std::unique_ptr<Served> serve(grpc::Service* service, grpc::CallbackGenericService* generic = nullptr) {
  auto s = std::make_unique<Served>();
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which gRPC stores through the pointer during
  // BuildAndStart. Served is on the heap, so that address stays valid when the unique_ptr is
  // returned.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s->port);
  if (service) builder.RegisterService(service);
  if (generic) builder.RegisterCallbackGenericService(generic);
  s->server = builder.BuildAndStart();
  return s;
}


std::shared_ptr<RemotePeer> connect_to(const std::string& endpoint, std::optional<std::string> token = "secret") {
  return ok(RemotePeer::connect(endpoint, "people", std::move(token), std::nullopt));
}

// The shape is an int and not the enum, so that a test can send a number the enum does not define,
// such as 7.
v1::QueryResultChunk chunk(int shape, std::string rows, bool last = false) {
  v1::QueryResultChunk c;
  c.set_shape(static_cast<v1::ResultShape>(shape));
  c.set_rows(std::move(rows));
  c.set_last(last);
  return c;
}

// Keyword ids in the datoms have meaning just within the given interner, so it must be the one
// that issued them. If encoding fails, the test is marked failed and the chunk stays empty.
v1::DatomChunk datom_chunk(const std::vector<core::Datom>& datoms, const core::KeywordInterner& interner) {
  v1::DatomChunk c;
  auto bytes = protocol::encode_datoms(datoms, interner);
  EXPECT_TRUE(bytes.has_value());
  if (bytes) c.set_datoms(transactor::testing::bytes_text(*bytes));
  return c;
}

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = serve(&service_);
    peer_ = connect_to(server_->endpoint());
    db_ = ok(peer_->db());
  }

  // The order of these members matters. They are destroyed in reverse, so the client goes first,
  // then the server shuts down, and the service and its script outlive both.
  Script script_;
  ScriptedPeerServer service_{script_};
  std::unique_ptr<Served> server_;
  std::shared_ptr<RemotePeer> peer_;
  Db db_;
};

// ---- connecting ----

TEST(RemoteConnectTest, BadEndpointAndUnreachableServerFailWithoutACall) {
  // The space in the host makes the address malformed, so it is rejected as a Protocol error. The
  // closed port further down is well formed and gives a Transport error instead.
  const ClientError bad = fails(RemotePeer::connect("http://exa mple:1", "people", std::nullopt, std::nullopt));
  EXPECT_EQ(bad.kind(), ClientError::Kind::Protocol);
  EXPECT_TRUE(bad.message().starts_with("bad endpoint: ")) << bad.message();

  const ClientError unreachable = fails(RemotePeer::connect(closed_endpoint(), "people", std::nullopt, std::nullopt));
  EXPECT_EQ(unreachable.kind(), ClientError::Kind::Transport) << unreachable.message();
}

TEST_F(RemoteClientTest, DbAndSyncSendNothingAndEveryCallCarriesTheToken) {
  const Db synced = ok(peer_->sync());
  EXPECT_EQ(synced.view(), View::current());
  EXPECT_EQ(db_.view(), View::current());
  // Equal backend pointers show that sync hands out the same connection and not a second one.
  EXPECT_EQ(synced.backend(), db_.backend());
  EXPECT_EQ(peer_->db_name(), "people");
  // The fixture has already connected and called db(), so this zero covers those two as well as
  // sync.
  EXPECT_EQ(script_.calls(), 0u);

  ok(db_.stats());
  // Without a token the header must be left out, not sent with an empty value.
  auto anonymous = connect_to(server_->endpoint(), std::nullopt);
  ok(ok(anonymous->db()).stats());
  ASSERT_EQ(script_.authorization.size(), 2u);
  EXPECT_EQ(script_.authorization[0], "Bearer secret");
  EXPECT_EQ(script_.authorization[1], std::nullopt);
}

// ---- requests ----

TEST_F(RemoteClientTest, EveryViewBecomesItsViewMember) {
  struct Case {
    View view;
    v1::DbViewSpec::ViewCase member;
    std::string bytes_after_name;  // what follows field 1 on the wire
  };
  // The views at zero matter most: as_of(0) has to be sent as a set member, because an unset one
  // means the current view. The strings with a zero byte are built with an explicit length, as the
  // literal would otherwise end there.
  const Case cases[] = {
      {View::current(), v1::DbViewSpec::VIEW_NOT_SET, ""},
      {View::as_of(0), v1::DbViewSpec::kAsOfT, std::string("\x10\x00", 2)},
      {View::as_of(7), v1::DbViewSpec::kAsOfT, "\x10\x07"},
      {View::since(0), v1::DbViewSpec::kSinceT, std::string("\x18\x00", 2)},
      {View::history(), v1::DbViewSpec::kHistory, "\x20\x01"},
      {View::as_of_instant(0), v1::DbViewSpec::kAsOfInstant, std::string("\x28\x00", 2)},
      {View::since_instant(-1), v1::DbViewSpec::kSinceInstant,
       "\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  const std::string name_field = "\x0a\x06people";
  for (const auto& c : cases) {
    ok(db_.with_view(c.view).stats());
    const auto spec = script_.last<v1::DbStatsRequest>().view();
    EXPECT_EQ(spec.db_name(), "people");
    EXPECT_EQ(spec.view_case(), c.member) << static_cast<int>(c.view.kind);
    // Comparing the whole message also proves that no other field was set besides the name and the
    // one view member.
    EXPECT_EQ(spec.SerializeAsString(), name_field + c.bytes_after_name) << static_cast<int>(c.view.kind);
  }
}

TEST_F(RemoteClientTest, RequestsCarryTheArgumentsAsGiven) {
  script_.set([&](Script& s) { s.query_chunks = {chunk(1, payload(V({})))}; });
  // A missing fuel and a fuel of 0 both read as 0 in the request; 9 goes through unchanged.
  for (auto fuel : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(9)}) {
    ok(db_.with_view(View::as_of(3)).query_edn_with_fuel(K("q"), {L(1), S("x")}, fuel));
    const auto q = script_.last<v1::QueryRequest>();
    ASSERT_EQ(q.views_size(), 1);
    EXPECT_EQ(q.views(0).as_of_t(), 3u);
    EXPECT_EQ(decoded(q.query()), K("q"));
    EXPECT_EQ(decoded(q.args()), V({L(1), S("x")}));
    EXPECT_EQ(q.fuel(), fuel.value_or(0));
  }

  // The entity reference and the components are not resolved here.
  script_.set([&](Script& s) { s.pull.set_result(payload(M({}))); });
  const Edn lookup = V({K("person/name"), S("Ivan")});
  ok(db_.pull_edn(V({K("*")}), lookup));
  const auto p = script_.last<v1::PullRequest>();
  EXPECT_EQ(decoded(p.pattern()), V({K("*")}));
  EXPECT_EQ(decoded(p.eid()), lookup);

  const std::pair<core::IndexOrder, std::string> indexes[] = {
      {core::IndexOrder::Eavt, "eavt"}, {core::IndexOrder::Aevt, "aevt"},
      {core::IndexOrder::Avet, "avet"}, {core::IndexOrder::Vaet, "vaet"}};
  for (const auto& [index, text] : indexes) {
    // The components are bad on purpose, with an unknown attribute and a negative number. That
    // they arrive unchanged shows that checking them is left to the server.
    ok(db_.datoms(index, {K("no/such"), L(-1), S("v"), L(4)}, 17));
    const auto d = script_.last<v1::DatomsRequest>();
    EXPECT_EQ(d.index(), text);
    EXPECT_EQ(decoded(d.components()), V({K("no/such"), L(-1), S("v"), L(4)}));
    EXPECT_EQ(d.limit(), 17u);
  }

  // The client insists on a map for the tempids, so the script must hold one, even if it is empty,
  // for the call to succeed.
  script_.set([&](Script& s) { s.transact.set_tempids(payload(M({}))); });
  ok(peer_->transact({V({K("db/add"), S("a"), K("person/name"), S("Ivan")}), M({})}));
  const auto t = script_.last<v1::TransactRequest>();
  EXPECT_EQ(t.db_name(), "people");
  EXPECT_EQ(t.protocol_version(), 3u);
  // The reserved field must be absent altogether; has_ tells that apart from a field set to its
  // default.
  EXPECT_FALSE(t.has_transact_reserved());
  EXPECT_EQ(decoded(t.tx_data()), V({V({K("db/add"), S("a"), K("person/name"), S("Ivan")}), M({})}));
}

// ---- query streams ----

TEST_F(RemoteClientTest, QueryStreamsAssembleByTheirFirstChunk) {
  // Used as a later chunk for tuples and scalars. If the client decoded it, the call would fail,
  // so success shows that it was skipped.
  const std::string garbage = "\xff";
  struct Case {
    const char* name;
    std::vector<v1::QueryResultChunk> chunks;
    Edn value;
    FindShape shape;
  };
  // The first chunk fixes the shape. In the second case the next chunk says 0, yet its rows are
  // appended: two rows and then three give five. A stream without chunks is an empty relation and
  // not an error.
  const Case cases[] = {
      {"no chunk", {}, V({}), FindShape::Relation},
      {"relation chunks concatenate",
       {chunk(1, payload(V({V({L(1)}), V({L(2)})}))), chunk(0, payload(V({V({L(3)}), V({L(4)}), V({L(5)})})), true)},
       V({V({L(1)}), V({L(2)}), V({L(3)}), V({L(4)}), V({L(5)})}),
       FindShape::Relation},
      {"collection", {chunk(2, payload(V({L(1)}))), chunk(2, payload(V({L(2)})))}, V({L(1), L(2)}),
       FindShape::Collection},
      {"unknown shape reads as relation", {chunk(7, payload(V({L(1)})))}, V({L(1)}), FindShape::Relation},
      {"tuple is the first chunk alone", {chunk(3, payload(V({L(1), S("a")}))), chunk(3, garbage)},
       V({L(1), S("a")}), FindShape::Tuple},
      {"scalar ignores later chunks", {chunk(4, payload(L(42))), chunk(1, garbage), chunk(0, payload(M({})))}, L(42),
       FindShape::Scalar},
  };
  for (const auto& c : cases) {
    script_.set([&](Script& s) { s.query_chunks = c.chunks; });
    // The backend is called directly because the shape is part of its answer and has to be checked
    // too.
    auto answer = ok(db_.backend()->query(View::current(), K("q"), {}, std::nullopt));
    EXPECT_EQ(answer.value, c.value) << c.name;
    EXPECT_EQ(answer.shape, c.shape) << c.name;
  }
}

TEST_F(RemoteClientTest, MalformedQueryStreamsFailWithoutAPartialResult) {
  struct Case {
    const char* name;
    std::vector<v1::QueryResultChunk> chunks;
    grpc::Status final;
    ClientError::Kind kind;
    std::string message;
  };
  // In the first and fourth cases a good chunk comes before the trouble, and the call must still
  // fail as a whole. Rows that cannot be decoded count as Invalid here, whereas pulls and datoms
  // report such bytes as Codec.
  const Case cases[] = {
      {"chunk not a vector", {chunk(1, payload(V({L(1)}))), chunk(1, payload(M({{K("a"), L(1)}})))},
       grpc::Status::OK, ClientError::Kind::Invalid, "bad result chunk {:a 1}"},
      {"undecodable rows", {chunk(2, std::string("\x71\x00\x05x", 4))}, grpc::Status::OK, ClientError::Kind::Invalid,
       "truncated wire payload"},
      {"undecodable scalar", {chunk(4, "\x07")}, grpc::Status::OK, ClientError::Kind::Invalid,
       "unknown wire tag 0x7"},
      {"error midway", {chunk(1, payload(V({V({L(1)})})))}, grpc::Status(grpc::StatusCode::ABORTED, "gone"),
       ClientError::Kind::Status, "gone"},
      {"error before any chunk", {}, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown ident :x"),
       ClientError::Kind::Status, "unknown ident :x"},
  };
  for (const auto& c : cases) {
    script_.set([&](Script& s) { s.query_chunks = c.chunks; });
    // The script lives on between the passes, so the final status is set each time. Otherwise an
    // error from one case would leak into the next.
    script_.set([&](Script& s) { s.stream_final = c.final; });
    const ClientError e = fails(db_.query_edn_with_fuel(K("q"), {}, std::nullopt));
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
}

TEST(RemoteStreamTest, AMessageThatDoesNotDecodeFailsTheCallAsInternal) {
  // Field 1 as a varint that the message ends inside of.
  RawService raw("\x08");
  // The server is declared after the service, so it shuts down first and no call can reach a
  // service that is gone.
  auto server = serve(nullptr, &raw);
  auto db = ok(connect_to(server->endpoint())->db());
  // The same bytes answer two streamed calls and a unary one, since both kinds have to report the
  // failure in the same way.
  for (const ClientError& e : {fails(db.query_edn_with_fuel(K("q"), {}, std::nullopt)),
                               fails(db.datoms(core::IndexOrder::Eavt, {}, 0)), fails(db.stats())}) {
    ASSERT_EQ(e.kind(), ClientError::Kind::Status) << e.message();
    // The service itself finishes with OK or CANCELLED, so INTERNAL can come from nowhere but the
    // client's side of gRPC.
    EXPECT_EQ(std::get<ClientError::Status>(e.payload()).code, grpc::StatusCode::INTERNAL);
  }
}

// ---- datoms ----

TEST_F(RemoteClientTest, DatomChunksBecomeRowsInArrivalOrder) {
  // This interner belongs to the scripted server. The client does not share it, so the keyword has
  // to come out right from what the chunk carries.
  core::KeywordInterner server_keywords;
  const auto male = server_keywords.intern(core::Keyword::parse("male"));
  const EntityId e(2 * EntityId::kTxBase + 1);
  const EntityId a(10);
  const EntityId tx = EntityId::tx(3);
  const core::Sealed sealed{EntityId(77), 1, core::ValueType::Str, core::SharedBytes(std::string_view("ciphertext"))};
  // The datoms differ in value and added flag alone, so a row in the wrong place shows up in one
  // of those two.
  auto datom = [&](Value v, bool added = true) { return core::Datom(e, a, std::move(v), tx, added); };
  script_.set([&](Script& s) {
    // The empty chunk in the middle must add no rows and must not end the stream. The keyword
    // appears again in the third chunk, which checks that it resolves there as well.
    s.datom_chunks = {
        datom_chunk({datom(Value::keyword(male)), datom(Value::str("Ivan"), false)}, server_keywords),
        datom_chunk({}, server_keywords),
        datom_chunk({datom(Value::keyword(male)), datom(Value::sealed(sealed)), datom(Value::ref(EntityId(~0ull)))},
                    server_keywords),
    };
  });
  const auto rows = ok(db_.datoms(core::IndexOrder::Eavt, {}, 0));
  // The remote client names the class by its number, 77, whereas the local one gives the class's
  // ident.
  const Edn redacted = Edn::tagged("zetrel/redacted", M({{K("class"), L(77)}, {K("type"), K("db.type/string")}}));
  // The last row holds a reference with all 64 bits set. That does not fit a signed long, so it is
  // capped at the largest one instead of turning into -1.
  const std::vector<DatomRow> expected = {
      {e, a, K("male"), tx.value(), true},
      {e, a, S("Ivan"), tx.value(), false},
      {e, a, K("male"), tx.value(), true},
      {e, a, redacted, tx.value(), true},
      {e, a, L(std::numeric_limits<std::int64_t>::max()), tx.value(), true},
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(RemoteClientTest, MalformedDatomStreamsFail) {
  core::KeywordInterner keywords;
  const auto good = datom_chunk({core::Datom(EntityId(1), EntityId(2), Value::long_(3), EntityId::tx(1), true)},
                                keywords);
  v1::DatomChunk truncated;
  truncated.set_datoms("\x01\x01");

  // The first chunk is valid, but its row must not be returned once the second fails to decode.
  script_.set([&](Script& s) { s.datom_chunks = {good, truncated}; });
  ClientError e = fails(db_.datoms(core::IndexOrder::Eavt, {}, 0));
  EXPECT_EQ(e.kind(), ClientError::Kind::Codec);
  EXPECT_EQ(e.message(), "truncated wire payload");

  script_.set([&](Script& s) { s.datom_chunks = {good}; });
  // Here each chunk decodes and the failure is the closing status alone. Rows already received do
  // not turn it into a success.
  script_.set([&](Script& s) { s.stream_final = grpc::Status(grpc::StatusCode::UNAVAILABLE, "server going away"); });
  e = fails(db_.datoms(core::IndexOrder::Eavt, {}, 0));
  EXPECT_EQ(e.kind(), ClientError::Kind::Status);
  EXPECT_EQ(e.message(), "server going away");
}

TEST(RemoteValueTest, EveryValueKindConverts) {
  core::KeywordInterner keywords;
  const auto known = keywords.intern(core::Keyword::parse("person/sex"));
  const core::Sealed sealed{EntityId(~0ull), 0, core::ValueType::Ref, core::SharedBytes(std::string_view("x"))};
  // The uuid is written as two halves of 16 hex digits each, so 0x1 and 0xabc keep their leading
  // zeros. A keyword id that the interner does not know becomes nil and is not an error. The
  // sealed value's class id is capped like a reference that is too large for a long.
  const std::pair<Value, Edn> cases[] = {
      {Value::boolean(true), Edn::boolean(true)},
      {Value::long_(-3), L(-3)},
      {Value::double_(1.5), Edn::double_(1.5)},
      {Value::str("s"), S("s")},
      {Value::instant(-5), Edn::tagged("inst", L(-5))},
      {Value::uuid({0x1, 0xabc}), Edn::tagged("uuid", S("00000000000000010000000000000abc"))},
      {Value::keyword(known), K("person/sex")},
      {Value::keyword(known + 1000), Edn::nil()},
      {Value::bytes(core::ByteSpan(reinterpret_cast<const std::uint8_t*>("\x00\xff"), 2)),
       Edn::tagged("bytes", S("00ff"))},
      {Value::ref(EntityId(5)), L(5)},
      {Value::sealed(sealed), Edn::tagged("zetrel/redacted", M({{K("class"), L(std::numeric_limits<std::int64_t>::max())},
                                                                {K("type"), K("db.type/ref")}}))},
  };
  for (const auto& [value, edn] : cases) EXPECT_EQ(remote::remote_value_to_edn(keywords, value), edn) << value.debug();
}

// ---- transactions ----

TEST_F(RemoteClientTest, TransactReportsTheServersAnswer) {
  script_.set([&](Script& s) { s.transact.set_basis_before(4); });
  script_.set([&](Script& s) { s.transact.set_basis_t(5); });
  script_.set([&](Script& s) { s.transact.set_tx_instant(-7); });
  // The text is no encoded value. The report comes out complete anyway, so this field is not used.
  script_.set([&](Script& s) { s.transact.set_tx_data("not read"); });
  // "b" occurs twice in the encoded map, first as 2 and then as 3. The later entry wins, so the
  // report gives 3.
  script_.set([&](Script& s) { s.transact.set_tempids(payload(Edn::map({{S("b"), L(2)}, {S("a"), L(1)}, {S("b"), L(3)}}))); });
  const TxReport report = ok(peer_->transact({}));
  EXPECT_EQ(report.basis_before, 4u);
  EXPECT_EQ(report.basis_t, 5u);
  EXPECT_EQ(report.tx_instant, -7);
  EXPECT_EQ(report.tempids, (std::map<std::string, EntityId>{{"a", EntityId(1)}, {"b", EntityId(3)}}));
  // The value after is pinned to the new basis and does not follow the server's latest state, so
  // later transactions by others stay out of it. It shares the peer's backend and needs no call of
  // its own.
  EXPECT_EQ(report.db_after.view(), View::as_of(5));
  EXPECT_EQ(report.db_after.backend(), db_.backend());
}

// The server has answered OK by the time the tempids are checked. A caller must therefore not take
// such an error as proof that nothing was committed.
TEST_F(RemoteClientTest, BadTempidsFailAfterASuccessfulTransact) {
  struct Case {
    std::string tempids;
    ClientError::Kind kind;
    std::string message;
  };
  // The first four decode but have the wrong form: no map, a negative id, a keyword as name, a
  // string as id. Those are Protocol errors. The last fails while decoding, which makes it a Codec
  // error.
  const Case cases[] = {
      {payload(V({})), ClientError::Kind::Protocol, "tempids must be a map"},
      {payload(M({{S("a"), L(-1)}})), ClientError::Kind::Protocol, "bad entity id"},
      {payload(M({{K("a"), L(1)}})), ClientError::Kind::Protocol, "bad tempid entry"},
      {payload(M({{S("a"), S("1")}})), ClientError::Kind::Protocol, "bad tempid entry"},
      {std::string("\x00\x00", 2), ClientError::Kind::Codec, "trailing bytes after wire payload"},
  };
  for (const auto& c : cases) {
    script_.set([&](Script& s) { s.transact.set_basis_t(9); });
    script_.set([&](Script& s) { s.transact.set_tempids(c.tempids); });
    const ClientError e = fails(peer_->transact({}));
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST_F(RemoteClientTest, PullDecodesItsResult) {
  script_.set([&](Script& s) { s.pull.set_result(payload(M({{K("person/name"), S("Ivan")}}))); });
  EXPECT_EQ(ok(db_.pull_edn(V({K("*")}), L(1))), M({{K("person/name"), S("Ivan")}}));
  script_.set([&](Script& s) { s.pull.set_result("\x61\x05"); });
  // The call itself succeeds with status OK; it is the result inside the answer that cannot be
  // decoded.
  const ClientError e = fails(db_.pull_edn(V({K("*")}), L(1)));
  EXPECT_EQ(e.kind(), ClientError::Kind::Codec);
  EXPECT_EQ(e.message(), "invalid intern reference 5");
}

TEST_F(RemoteClientTest, StatsAreTheServersNumbers) {
  script_.set([&](Script& s) { s.stats.set_basis_t(1); });
  script_.set([&](Script& s) { s.stats.set_datom_count(2); });
  script_.set([&](Script& s) { s.stats.set_entity_count(3); });
  script_.set([&](Script& s) { s.stats.set_attribute_count(4); });
  // The four numbers differ so that two swapped fields would be noticed.
  EXPECT_EQ(ok(db_.stats()), (Stats{1, 2, 3, 4}));
}

// ---- statuses ----

TEST_F(RemoteClientTest, FailedCallsKeepTheirStatus) {
  // Every gRPC code except OK is listed, because each one has to reach the caller unchanged.
  const grpc::StatusCode codes[] = {
      grpc::StatusCode::CANCELLED,         grpc::StatusCode::UNKNOWN,           grpc::StatusCode::INVALID_ARGUMENT,
      grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::NOT_FOUND,         grpc::StatusCode::ALREADY_EXISTS,
      grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::FAILED_PRECONDITION,
      grpc::StatusCode::ABORTED,           grpc::StatusCode::OUT_OF_RANGE,      grpc::StatusCode::UNIMPLEMENTED,
      grpc::StatusCode::INTERNAL,          grpc::StatusCode::UNAVAILABLE,       grpc::StatusCode::DATA_LOSS,
      grpc::StatusCode::UNAUTHENTICATED,
  };
  for (const auto code : codes) {
    // The text is the one a query out of fuel would give. Even with RESOURCE_EXHAUSTED it must
    // stay a plain Status error and not be turned into a Query error.
    const grpc::Status status(code, "query fuel exhausted");
    script_.set([&](Script& s) { s.unary_status = status; });
    script_.set([&](Script& s) { s.stream_final = status; });
    // The first three calls are unary and fail through unary_status; the last two are streams and
    // fail through stream_final.
    for (const ClientError& e :
         {fails(db_.stats()), fails(db_.pull_edn(K("*"), L(1))), fails(peer_->transact({})),
          fails(db_.query_edn_with_fuel(K("q"), {}, 1)), fails(db_.datoms(core::IndexOrder::Aevt, {}, 0))}) {
      ASSERT_EQ(e.kind(), ClientError::Kind::Status) << code;
      EXPECT_EQ(std::get<ClientError::Status>(e.payload()).code, code);
      EXPECT_EQ(e.message(), "query fuel exhausted");
    }
  }
}

TEST(RemoteStatusTest, OnlyGrpcsOwnSizeLimitIsTakenOutOfResourceExhausted) {
  struct Case {
    grpc::Status status;
    ClientError::Kind kind;
  };
  // Both the code and the text count: the size message becomes a Protocol error under
  // RESOURCE_EXHAUSTED, while the same text under INTERNAL stays a Status error.
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "query fuel exhausted"), ClientError::Kind::Status},
      {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5 vs. 4)"),
       ClientError::Kind::Protocol},
      {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Sent message larger than max (5 vs. 4)"),
       ClientError::Kind::Protocol},
      {grpc::Status(grpc::StatusCode::INTERNAL, "Received message larger than max (5 vs. 4)"),
       ClientError::Kind::Status},
  };
  for (const auto& c : cases) {
    const ClientError e = remote::status_error(c.status);
    EXPECT_EQ(e.kind(), c.kind) << c.status.error_message();
    // Whatever the kind, the message is passed on word for word.
    EXPECT_EQ(e.message(), c.status.error_message());
  }
}

TEST_F(RemoteClientTest, AnAnswerOverTheMessageLimitIsNotFuel) {
  // 5 << 20 is 5242880 bytes, above gRPC's default receive limit of 4194304. The client's gRPC
  // layer refuses the message before it is decoded, so the filler text does not lead to a Codec
  // error.
  script_.set([&](Script& s) { s.pull.set_result(std::string(5 << 20, 'x')); });
  const ClientError e = fails(db_.pull_edn(K("*"), L(1)));
  EXPECT_EQ(e.kind(), ClientError::Kind::Protocol) << e.message();
  EXPECT_TRUE(e.message().starts_with("Received message larger than max")) << e.message();
}

}  // namespace
}  // namespace zetrel::client
