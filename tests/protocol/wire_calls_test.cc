// Stubs and channels against real gRPC servers on loopback: scripted
// services built from the generated code, a raw server that sends what the
// generated code never would, TLS with a CA made for the test run, a port
// that refuses connections and a listener that never speaks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "protocol/channel.h"
#include "protocol/wire_clients.h"
#include "runtime/handoff.h"
#include "runtime/runtime.h"
#include "runtime/unary_reactor.h"

namespace zetrel::protocol {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;
using runtime::handoff;
using runtime::handoff_acquire;
using runtime::handoff_release;

// ---- Scripted servers ----

// A unary reactor that never answers; it finishes only when the client
// cancels, and records that it saw the cancellation.
class SilentReactor : public grpc::ServerUnaryReactor {
 public:
  // The reactor owns itself. Its constructor starts no operation, so the call stays open until
  // OnCancel runs. The constructor releases, each reaction acquires first, and Finish is started
  // through handoff; a new reaction has to keep that pairing.
  explicit SilentReactor(std::atomic<int>& cancels) : cancels_(cancels) { handoff_release(this); }
  void OnCancel() override {
    handoff_acquire(this);
    // Counted before Finish, so a test that polls the counter sees the cancellation as soon as the
    // server has noticed it, not when the call has been torn down.
    ++cancels_;
    handoff(this, [&] { Finish(grpc::Status::CANCELLED); });
  }
  void OnDone() override {
    handoff_acquire(this);
    // OnDone is the last reaction gRPC runs on a reactor, and it comes only after Finish. Nothing
    // may touch the object after this line.
    delete this;
  }

 private:
  std::atomic<int>& cancels_;
};

// Writes `items` one by one, then either finishes with `final` or, when
// `hang`, stays silent until the client cancels.
template <class M>
class ScriptedWriter : public grpc::ServerWriteReactor<M> {
 public:
  // Takes the items by value because StartWrite keeps a pointer to the message until OnWriteDone;
  // they have to live in the reactor, not in the caller.
  ScriptedWriter(std::vector<M> items, grpc::Status final, bool hang, std::atomic<int>& cancels)
      : items_(std::move(items)), final_(std::move(final)), hang_(hang), cancels_(cancels) {
    handoff_release(this);
    // Sends the headers without waiting for a first message, so a client can see the stream
    // accepted even when there are no items or the first one is long in coming.
    this->StartSendInitialMetadata();
    next();
  }
  // A write fails once the client has gone; the call must still be finished
  // or the server waits for it forever on shutdown.
  void OnWriteDone(bool ok) override {
    handoff_acquire(this);
    if (ok) {
      next();
    } else {
      finish(grpc::Status::CANCELLED);
    }
  }
  // Without `hang` this only counts. Such a call already ends by itself, either through next()
  // once the items run out or through OnWriteDone with a failed write. With `hang` nothing may be
  // outstanding after the last item, so this is the one place left that can finish the call.
  void OnCancel() override {
    handoff_acquire(this);
    ++cancels_;
    if (hang_) finish(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    handoff_acquire(this);
    delete this;
  }

 private:
  // Starts at most one write, since gRPC allows a single outstanding write per stream; OnWriteDone
  // calls back here for the next. With two items and no `hang` the path is write 0, write 1,
  // Finish. With no items at all it finishes straight from the constructor.
  void next() {
    if (pos_ < items_.size()) {
      // The position moves on before the write starts, because OnWriteDone may run on another
      // thread and enter next() before StartWrite has returned here.
      const M* item = &items_[pos_++];
      handoff(this, [&] { this->StartWrite(item); });
    } else if (!hang_) {
      finish(final_);
    }
  }
  // OnCancel may run beside a write reaction; only one of them finishes.
  void finish(const grpc::Status& status) {
    // Finish may be called only once per call. The exchange lets the first caller through and
    // turns the second away, for example when a cancelled client both fails a write and triggers
    // OnCancel.
    if (finished_.exchange(true)) return;
    handoff(this, [&] { this->Finish(status); });
  }
  std::atomic<bool> finished_{false};
  // Must not be resized or reordered once writing has begun, as gRPC holds a pointer to one of its
  // elements during a write.
  std::vector<M> items_;
  std::size_t pos_ = 0;
  grpc::Status final_;
  bool hang_;
  std::atomic<int>& cancels_;
};

// What the scripted services saw and what they answer with.
struct Script {
  // The server is stopped before its script goes, but only gRPC's own
  // ordering says so; the lock makes the last record visibly done.
  ~Script() { std::lock_guard l(mutex); }

  // Guards the two vectors below, which server threads append to while the test thread may be
  // reading. The counters are atomic so that tests can poll them without the lock.
  std::mutex mutex;
  std::vector<std::optional<std::string>> authorization;  // one entry per call received
  std::vector<std::string> requests;                       // serialized requests, in arrival order
  std::atomic<int> calls{0};
  std::atomic<int> cancels{0};
  // This and the other plain settings are read by the handlers without the lock, so a test sets
  // them before it makes the call they are meant for.
  bool silent = false;                  // unary calls never answer
  grpc::Status unary_status = grpc::Status::OK;
  std::vector<v1::SubscribeItem> items;  // Subscribe and the other streams
  grpc::Status stream_final = grpc::Status::OK;
  bool stream_hang = false;
  bool refuse_stream = false;           // finish streams at once with stream_final

  // Each handler calls this first, before it picks its answer, so silent, failing and refused
  // calls are recorded too. The counter goes up before the vectors grow: seeing calls at 2 does
  // not yet mean there are two entries.
  void record(grpc::CallbackServerContext* ctx, const google::protobuf::Message& request) {
    ++calls;
    std::lock_guard l(mutex);
    auto it = ctx->client_metadata().find("authorization");
    // The metadata value is a view that need not end in a NUL and belongs to the call context, so
    // it is copied by pointer and length. A missing header is stored as nullopt, which keeps it
    // distinct from a header with an empty value.
    authorization.push_back(it == ctx->client_metadata().end()
                                ? std::nullopt
                                : std::optional<std::string>(std::string(it->second.data(), it->second.size())));
    requests.push_back(request.SerializeAsString());
  }

  template <class Resp>
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext*, Resp* response, const Resp& scripted) {
    // Silence wins over unary_status. When the status is an error the response is left untouched,
    // so a test sees the status and no scripted values.
    if (silent) return new SilentReactor(cancels);
    if (unary_status.ok()) *response = scripted;
    return runtime::finished_unary(unary_status);
  }

  template <class M>
  grpc::ServerWriteReactor<M>* stream(std::vector<M> items) {
    // A refusal sends neither early headers nor messages, only the final status. ScriptedWriter
    // sends headers first, so with an empty item list it would still look like an accepted stream
    // that then failed.
    if (refuse_stream) {
      struct Refuse : grpc::ServerWriteReactor<M> {
        explicit Refuse(grpc::Status s) {
          handoff(this, [&] { this->Finish(std::move(s)); });
        }
        void OnDone() override {
          handoff_acquire(this);
          delete this;
        }
      };
      return new Refuse(stream_final);
    }
    return new ScriptedWriter<M>(std::move(items), stream_final, stream_hang, cancels);
  }
};

// Replies are either constants the tests compare against or copies of request fields, so a reply
// also shows that the request's contents arrived. The service holds only a reference to the
// Script, which has to outlive it.
class TransactorService final : public v1::Transactor::CallbackService {
 public:
  explicit TransactorService(Script& s) : s_(s) {}
  grpc::ServerWriteReactor<v1::SubscribeItem>* Subscribe(grpc::CallbackServerContext* ctx,
                                                         const v1::SubscribeRequest* req) override {
    s_.record(ctx, *req);
    // Passes a copy of the items, so a second Subscribe within the same test gets the full list
    // again.
    return s_.stream(s_.items);
  }
  grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* ctx, const v1::SyncRequest* req,
                                 v1::SyncResponse* resp) override {
    s_.record(ctx, *req);
    v1::SyncResponse r;
    r.set_basis_t(42);
    return s_.answer(ctx, resp, r);
  }
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* ctx, const v1::TransactRequest* req,
                                     v1::TransactResponse* resp) override {
    s_.record(ctx, *req);
    v1::TransactResponse r;
    // The values differ from one another so that swapped fields would show, and the negative
    // instant checks that the sign survives the trip.
    r.set_basis_before(6);
    r.set_basis_t(7);
    r.set_tx_instant(-5);
    r.set_tempids(req->tx_data());
    return s_.answer(ctx, resp, r);
  }

 private:
  Script& s_;
};

// The path is built from the request: a db_name of "people" gives "/data/people.db".
class CatalogService final : public v1::Catalog::CallbackService {
 public:
  explicit CatalogService(Script& s) : s_(s) {}
  grpc::ServerUnaryReactor* GetStorageInfo(grpc::CallbackServerContext* ctx, const v1::GetStorageInfoRequest* req,
                                           v1::GetStorageInfoResponse* resp) override {
    s_.record(ctx, *req);
    v1::GetStorageInfoResponse r;
    r.set_basis_t(9);
    r.mutable_storage()->mutable_tabul()->set_path("/data/" + req->db_name() + ".db");
    return s_.answer(ctx, resp, r);
  }

 private:
  Script& s_;
};

// Stands beside the transactor on the same server. Both have a Transact method, and this one
// answers with basis 11 instead of 7, so a call routed to the wrong service is noticed.
class PeerService final : public v1::PeerServer::CallbackService {
 public:
  explicit PeerService(Script& s) : s_(s) {}
  grpc::ServerUnaryReactor* Pull(grpc::CallbackServerContext* ctx, const v1::PullRequest* req,
                                 v1::PullResponse* resp) override {
    s_.record(ctx, *req);
    v1::PullResponse r;
    r.set_result(req->pattern() + req->eid());
    return s_.answer(ctx, resp, r);
  }
  grpc::ServerWriteReactor<v1::QueryResultChunk>* Query(grpc::CallbackServerContext* ctx,
                                                        const v1::QueryRequest* req) override {
    s_.record(ctx, *req);
    // Two chunks carry the query and the args back as rows, and only the second is marked last.
    // The query "q" with args "a" gives the rows "q" and then "a".
    std::vector<v1::QueryResultChunk> chunks(2);
    chunks[0].set_shape(v1::RESULT_SHAPE_COLLECTION);
    chunks[0].set_rows(req->query());
    chunks[1].set_rows(req->args());
    chunks[1].set_last(true);
    return s_.stream(std::move(chunks));
  }
  grpc::ServerWriteReactor<v1::DatomChunk>* Datoms(grpc::CallbackServerContext* ctx,
                                                   const v1::DatomsRequest* req) override {
    s_.record(ctx, *req);
    std::vector<v1::DatomChunk> chunks(1);
    chunks[0].set_datoms(req->index() + ":" + std::to_string(req->limit()));
    chunks[0].set_last(true);
    return s_.stream(std::move(chunks));
  }
  grpc::ServerUnaryReactor* DbStats(grpc::CallbackServerContext* ctx, const v1::DbStatsRequest* req,
                                    v1::DbStatsResponse* resp) override {
    s_.record(ctx, *req);
    v1::DbStatsResponse r;
    // Echoes the as-of point of the requested view; the three counts are constants.
    r.set_basis_t(req->view().as_of_t());
    r.set_datom_count(100);
    r.set_entity_count(10);
    r.set_attribute_count(3);
    return s_.answer(ctx, resp, r);
  }
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* ctx, const v1::TransactRequest* req,
                                     v1::TransactResponse* resp) override {
    s_.record(ctx, *req);
    v1::TransactResponse r;
    r.set_basis_t(11);
    return s_.answer(ctx, resp, r);
  }

 private:
  Script& s_;
};

// Answers every method with fixed raw message bytes (possibly none) and OK,
// which lets a test send what a generated server never would.
class RawService final : public grpc::CallbackGenericService {
 public:
  explicit RawService(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    // Each call gets its own copy of the replies and its own position, so several calls to one
    // server all start from the first reply.
    return new Reactor(replies_);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(std::vector<std::string> replies) : replies_(std::move(replies)) {
      handoff_release(this);
      // Only one read is ever started. The replies wait for it, and the request bytes are never
      // looked at.
      StartRead(&request_);
    }
    // The flag is ignored on purpose of the script: the replies go out whether or not a request
    // message could be read.
    void OnReadDone(bool) override {
      handoff_acquire(this);
      next();
    }
    void OnWriteDone(bool ok) override {
      handoff_acquire(this);
      if (ok) {
        next();
      } else {
        handoff(this, [&] { Finish(grpc::Status::CANCELLED); });  // the client has gone
      }
    }
    void OnDone() override {
      handoff_acquire(this);
      delete this;
    }

   private:
    void next() {
      // Also covers an empty list, where the call ends with OK and no message at all. With two
      // replies the order is read, write 0, write 1, Finish. Just one operation is in flight at a
      // time, so Finish needs no guard like the one in ScriptedWriter.
      if (pos_ == replies_.size()) {
        handoff(this, [&] { Finish(grpc::Status::OK); });
        return;
      }
      grpc::Slice slice(replies_[pos_++]);
      // The buffer is a member because StartWrite keeps a pointer to it until OnWriteDone. It is
      // replaced only in next(), when no write is outstanding.
      out_ = grpc::ByteBuffer(&slice, 1);
      handoff(this, [&] { StartWrite(&out_); });
    }
    std::vector<std::string> replies_;
    std::size_t pos_ = 0;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer out_;
  };
  std::vector<std::string> replies_;
};

// The port is filled in when the server starts. The endpoint has the http scheme, so the TLS tests
// build their own from the port.
struct TestServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The builder and the server keep plain pointers to the services, so the caller must keep them
// alive until the server is gone. The generic service receives the methods that no registered
// service handles.
TestServer start_server(std::vector<grpc::Service*> services, grpc::CallbackGenericService* generic = nullptr,
                        std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
  grpc::ServerBuilder builder;
  TestServer s;
  // Port 0 lets the kernel choose a free port, so test processes do not collide. BuildAndStart
  // writes the chosen number through this pointer, so `s` has to stay in place until then.
  builder.AddListeningPort("127.0.0.1:0", creds, &s.port);
  for (auto* svc : services) builder.RegisterService(svc);
  if (generic) builder.RegisterCallbackGenericService(generic);
  s.server = builder.BuildAndStart();
  return s;
}

// A loopback port with nothing listening on it.
int closed_port() {
  // Binding to port 0 reserves a free number, getsockname reads it back, and the socket is closed
  // without ever listening. A connection to that port is then refused rather than left waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// Unwraps two layers: the outer one says whether block_on got a result, the inner one whether the
// channel opened. Either failure gives a null pointer, which is why callers follow with
// ASSERT_TRUE(channel).
ChannelPtr connect(const std::string& endpoint, std::optional<TlsConfig> tls = std::nullopt) {
  auto ch = block_on(open_channel(endpoint, std::move(tls)));
  EXPECT_TRUE(ch.has_value());
  if (!ch || !ch->has_value()) return nullptr;
  return **ch;
}

// Removes only the runtime's layer of the result. T is often itself an expected holding a gRPC
// status, and the tests check that one themselves.
template <class T>
T await(runtime::Awaitable<T> a) {
  auto r = block_on(std::move(a));
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

// Gives each test a fresh server with all three services behind one Script, so counters and
// recorded calls start from zero.
class WireCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { server = start_server({&transactor, &catalog, &peer}); }
  // After the deadline gRPC cancels the calls still open. That is what lets a reactor that waits
  // for OnCancel finish, so a silent call cannot hold up the teardown for good.
  void TearDown() override { server.server->Shutdown(std::chrono::system_clock::now() + 1s); }

  // Members are destroyed in reverse order: the server goes first, then the services it points to,
  // then the Script they refer to. Keep the Script first and the server last.
  Script script;
  TransactorService transactor{script};
  CatalogService catalog{script};
  PeerService peer{script};
  TestServer server;
};

v1::SyncRequest sync_request() {
  v1::SyncRequest r;
  r.set_db_name("people");
  return r;
}

// ---- Token ----

TEST_F(WireCallsTest, TokenTravelsAsBearerAuthorization) {
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> sent;
  };
  // An empty token is still a token and sends the header with nothing after the prefix; only an
  // absent one leaves the header out.
  const Case cases[] = {
      {"s3cret", "Bearer s3cret"},
      {"", "Bearer "},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = await(make_client(channel, c.token).sync(sync_request()));
    ASSERT_TRUE(r.has_value()) << r.error().error_message();
    EXPECT_EQ(r->basis_t(), 42u);
  }
  std::lock_guard l(script.mutex);
  // The calls are awaited one after another, so entry i belongs to case i.
  ASSERT_EQ(script.authorization.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(script.authorization[i], cases[i].sent) << i;
}

TEST_F(WireCallsTest, TokenThatCannotBeMetadataRefusesEveryCallWithoutTraffic) {
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  // Tab and non-ASCII bytes cannot travel in a gRPC text header either: the
  // library would abort the process on them.
  for (const char* token : {"a\nb", "\x7f", "x\x01", "\r", "a\tb", "caf\xc3\xa9"}) {
    const TokenInterceptor interceptor{std::string(token)};
    auto unary = await(TransactorClient(channel, interceptor).sync(sync_request()));
    ASSERT_FALSE(unary.has_value());
    EXPECT_EQ(unary.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(unary.error().error_message(), "token is not valid metadata");
    // The stream is refused when it is opened, so the caller gets an error in place of a stream
    // and has no first read to wait for.
    auto stream = await(TransactorClient(channel, interceptor).subscribe(v1::SubscribeRequest()));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().error_message(), "token is not valid metadata");
  }
  // Six tokens with two calls each make twelve attempts, and none of them reached a handler.
  EXPECT_EQ(script.calls.load(), 0);
  // The channel itself stays usable.
  auto ok = await(make_client(channel, "fine").sync(sync_request()));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(script.calls.load(), 1);
}

// ---- Unary calls ----

TEST_F(WireCallsTest, EveryUnaryMethodReachesItsServiceWithTheRequestIntact) {
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  const TokenInterceptor token{std::string("t")};
  // All three clients share one channel and one interceptor value, so the service that answers is
  // decided by the client class alone.
  TransactorClient tx(channel, token);
  CatalogClient catalog_client(channel, token);
  PeerServerClient peer_client(channel, token);

  v1::TransactRequest transact;
  transact.set_db_name("people");
  transact.set_protocol_version(3);
  transact.set_tx_data("forms");
  auto t = await(tx.transact(transact));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->basis_before(), 6u);
  EXPECT_EQ(t->basis_t(), 7u);
  EXPECT_EQ(t->tx_instant(), -5);
  EXPECT_EQ(t->tempids(), "forms");

  v1::GetStorageInfoRequest info_req;
  info_req.set_db_name("people");
  auto info = await(catalog_client.get_storage_info(info_req));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->storage().tabul().path(), "/data/people.db");

  v1::PullRequest pull;
  pull.set_pattern("[*]");
  pull.set_eid("17");
  auto p = await(peer_client.pull(pull));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->result(), "[*]17");

  v1::DbStatsRequest stats;
  stats.mutable_view()->set_as_of_t(0);
  auto s = await(peer_client.db_stats(stats));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->datom_count(), 100u);

  auto pt = await(peer_client.transact(transact));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(pt->basis_t(), 11u);

  std::lock_guard l(script.mutex);
  // The indexes follow the order of the calls above: transactor transact 0, storage info 1, pull
  // 2, stats 3, peer transact 4.
  ASSERT_EQ(script.requests.size(), 5u);
  EXPECT_EQ(script.requests[0], transact.SerializeAsString());
  EXPECT_EQ(script.requests[3], stats.SerializeAsString());  // the as-of 0 view arrived as written
}

TEST_F(WireCallsTest, AServerStatusComesBackAsTheCallsError) {
  // The status set here is returned by the handler itself, so both code and text have to cross the
  // wire unchanged.
  script.unary_status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "transactor is standby");
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  auto r = await(make_client(channel, std::nullopt).sync(sync_request()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.error().error_message(), "transactor is standby");
}

// ---- Streams ----

std::vector<v1::SubscribeItem> subscription_items() {
  // Three different kinds of message: a small one, one with 3000 bytes of payload, and an empty
  // one. The empty one serializes to zero bytes and must still be read as a message, not as the
  // end.
  std::vector<v1::SubscribeItem> items(3);
  items[0].mutable_handshake()->set_basis_t(2);
  items[0].mutable_handshake()->set_heartbeat_interval_ms(1000);
  items[1].mutable_tx_report()->set_t(1);
  items[1].mutable_tx_report()->set_datoms(std::string(3000, 'd'));
  // items[2] carries no member at all
  return items;
}

TEST_F(WireCallsTest, AStreamIsReadMessageByMessageToItsEnd) {
  script.items = subscription_items();
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  auto client = make_client(channel, "tok");
  v1::SubscribeRequest req;
  req.set_db_name("people");
  req.set_protocol_version(3);
  // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in the
  // coroutine frame, while captures would live in the lambda object. The client is passed by
  // reference and outlives the call, as await blocks until the coroutine is done.
  auto result = await([](TransactorClient& c, v1::SubscribeRequest req) -> runtime::Awaitable<std::vector<int>> {
    std::vector<int> seen;  // item case per message; -1 end, -2 anything else
    auto stream = co_await c.subscribe(req);
    if (!stream) co_return seen;
    // Six reads for three messages, so the last three show what reading past the end gives.
    for (int i = 0; i < 6; ++i) {
      auto item = co_await stream->next();
      using K = StreamItem<v1::SubscribeItem>::Kind;
      seen.push_back(item.kind == K::Message ? int(item.message.item_case()) : item.kind == K::End ? -1 : -2);
    }
    co_return seen;
  }(client, req));
  // Three messages, then the end, repeated on every later read.
  EXPECT_EQ(result, (std::vector<int>{v1::SubscribeItem::kHandshake, v1::SubscribeItem::kTxReport,
                                      v1::SubscribeItem::ITEM_NOT_SET, -1, -1, -1}));
  EXPECT_EQ(script.authorization.at(0), std::optional<std::string>("Bearer tok"));
}

TEST_F(WireCallsTest, AStatusMidStreamFollowsTheMessagesSentBeforeIt) {
  script.items = subscription_items();
  script.items.resize(2);
  script.stream_final = grpc::Status(grpc::StatusCode::ABORTED, "deposed");
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  PeerServerClient client(channel, TokenInterceptor());
  v1::QueryRequest q;
  q.set_query("q");
  q.set_args("a");
  auto out = await([](PeerServerClient& c, v1::QueryRequest q) -> runtime::Awaitable<std::string> {
    auto stream = co_await c.query(q);
    if (!stream) co_return "refused";
    std::string log;
    for (;;) {
      auto item = co_await stream->next();
      using K = StreamItem<v1::QueryResultChunk>::Kind;
      // Leaves on the first item that is not a message, so the log holds the messages in order
      // followed by how the stream ended.
      if (item.kind != K::Message) {
        log += item.kind == K::Status ? "status " + std::to_string(item.status.error_code()) + " " +
                                            item.status.error_message()
                                      : "other";
        co_return log;
      }
      log += item.message.rows() + (item.message.last() ? "! " : " ");
    }
  }(client, q));
  // The first chunk adds "q " and the second, marked last, adds "a! ". The final status adds its
  // code, 10 for ABORTED, and its text.
  EXPECT_EQ(out, "q a! status 10 deposed");
}

TEST_F(WireCallsTest, AStreamRefusedWithAStatusYieldsNoStream) {
  script.refuse_stream = true;
  script.stream_final = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "standby");
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  PeerServerClient client(channel, TokenInterceptor());
  auto r = await(client.datoms(v1::DatomsRequest()));
  // The failure belongs to datoms() itself. No stream object exists whose next() would have to be
  // called to learn of it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.error().error_message(), "standby");
}

// ---- Servers that never answer ----

TEST_F(WireCallsTest, AnUnansweredCallEndsByTimeoutOrCancellationAndTheServerSeesIt) {
  script.silent = true;
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  auto client = make_client(channel, std::nullopt);

  // The timeout leaves an empty result. The server must still see the abandoned call as cancelled:
  // it is the first of the two cancellations counted at the end.
  auto timed = await(runtime::with_timeout(50ms, client.sync(sync_request())));
  EXPECT_FALSE(timed.has_value());

  // The callback fills this from the runtime and refers to it by reference, so it has to live
  // until the future is ready. The outer layer of the result belongs to the task, the inner one to
  // the call.
  std::promise<runtime::TaskResult<std::expected<v1::SyncResponse, grpc::Status>>> done;
  auto handle = runtime::spawn(runtime::Runtime::global(), client.sync(sync_request()),
                               [&](auto r) { done.set_value(std::move(r)); });
  while (script.calls.load() < 2) std::this_thread::sleep_for(1ms);
  // The loop above waits until the handler has counted the second call, so the cancellation hits a
  // call that is already on the server, not one still being set up.
  handle.cancel();
  auto r = done.get_future().get();
  // The cancelled wait reports the call as cancelled; it never hangs.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().error_code(), grpc::StatusCode::CANCELLED);
  // The client returns without waiting for the server to notice, so the counter is polled, in 2000
  // steps of at least a millisecond, before it is compared.
  for (int i = 0; i < 2000 && script.cancels.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(script.cancels.load(), 2);
}

TEST_F(WireCallsTest, ASilentStreamTimesOutAndDroppingItCancelsTheCall) {
  script.items = subscription_items();
  script.items.resize(1);
  // With one item and the hang set, the writer sends that item and then has nothing outstanding,
  // so the second read can end only by the timeout.
  script.stream_hang = true;
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  auto client = make_client(channel, std::nullopt);
  auto got = await([](TransactorClient& c) -> runtime::Awaitable<std::pair<bool, bool>> {
    auto stream = co_await c.subscribe(v1::SubscribeRequest());
    if (!stream) co_return std::pair{false, false};
    auto first = co_await stream->next();
    auto silent = co_await runtime::with_timeout(30ms, stream->next());
    co_return std::pair{first.kind == StreamItem<v1::SubscribeItem>::Kind::Message, !silent.has_value()};
  }(client));  // the stream is dropped here
  EXPECT_TRUE(got.first);
  EXPECT_TRUE(got.second);
  for (int i = 0; i < 2000 && script.cancels.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  // One call gives one count, even though a read on it timed out before the stream was dropped.
  EXPECT_EQ(script.cancels.load(), 1);
}

// ---- Responses a generated server would not send ----

TEST(WireRawServer, MissingAndUndecodableMessagesAreErrorsOfTheirOwn) {
  struct Case {
    std::vector<std::string> replies;
    grpc::StatusCode code;
    std::string message;
  };
  // The first case ends with OK but sends no message. The second sends the single byte 0x08, a
  // protobuf tag announcing a varint that never follows, so parsing fails.
  const Case cases[] = {
      {{}, grpc::StatusCode::INTERNAL, "Missing response message."},
      {{std::string("\x08", 1)}, grpc::StatusCode::INTERNAL, "undecodable zetrel.v1.SyncResponse message"},
  };
  for (const auto& c : cases) {
    // Declared before the server so that it is destroyed after it; the server holds a plain
    // pointer to it.
    RawService raw(c.replies);
    auto server = start_server({}, &raw);
    auto channel = connect(server.endpoint());
    ASSERT_TRUE(channel);
    auto r = await(make_client(channel, std::nullopt).sync(sync_request()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code(), c.code);
    EXPECT_EQ(r.error().error_message(), c.message);
    server.server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
}

TEST(WireRawServer, AnUndecodableStreamMessageIsNeitherEndNorStatus) {
  v1::SubscribeItem good;
  good.mutable_heartbeat()->set_basis_t(3);
  // The middle message announces a field of five bytes and delivers one, so it cannot be parsed.
  // The message after it is well formed again.
  RawService raw({good.SerializeAsString(), std::string("\x0a\x05\x01", 3), good.SerializeAsString()});
  auto server = start_server({}, &raw);
  auto channel = connect(server.endpoint());
  ASSERT_TRUE(channel);
  auto client = make_client(channel, std::nullopt);
  using K = StreamItem<v1::SubscribeItem>::Kind;
  auto kinds = await([](TransactorClient& c) -> runtime::Awaitable<std::vector<K>> {
    std::vector<K> out;
    auto stream = co_await c.subscribe(v1::SubscribeRequest());
    if (!stream) co_return out;
    for (int i = 0; i < 3; ++i) {
      auto item = co_await stream->next();
      out.push_back(item.kind);
      if (item.kind == K::Undecodable) {
        EXPECT_EQ(item.status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(item.status.error_message(), "undecodable zetrel.v1.SubscribeItem message");
      }
    }
    co_return out;
  }(client));
  // The third read reports Undecodable although a good message follows on the wire: after one bad
  // message the stream does not pick up again.
  EXPECT_EQ(kinds, (std::vector<K>{K::Message, K::Undecodable, K::Undecodable}));
  server.server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// ---- Channels ----

TEST(WireChannel, BadEndpointsFailBeforeAnyNetworkActivity) {
  struct Case {
    const char* endpoint;
    const char* text;
  };
  const Case cases[] = {
      {"not a uri", "invalid uri character"},
      {"", "empty string"},
      {"http://", "invalid authority"},
      {"http://user@host:1", "invalid authority"},
      {"http://[::1", "invalid authority"},
      {"http://host:99999", "invalid port"},
      {"http://host:", "invalid port"},
      {"ftp://host", "invalid port"},
      {"1http://host:1", "invalid scheme"},
  };
  for (const auto& c : cases) {
    auto r = block_on(open_channel(c.endpoint, std::nullopt));
    // The outer result is fine because the coroutine ran to its end; the bad endpoint is reported
    // in the inner one.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << c.endpoint;
    EXPECT_EQ(r->error().kind(), WireError::Kind::Protocol);
    EXPECT_EQ(r->error().message(), std::string("protocol error: bad endpoint: ") + c.text) << c.endpoint;
  }
}

TEST(WireChannel, EndpointsNameTheirTarget) {
  struct Case {
    const char* endpoint;
    const char* target;
  };
  // Path and query are dropped, IPv6 brackets stay, https without a port gets 443, and a bare host
  // with a port needs no scheme.
  const Case cases[] = {
      {"http://127.0.0.1:5000", "127.0.0.1:5000"},
      {"https://transactor.example/", "transactor.example:443"},
      {"http://[::1]:7", "[::1]:7"},
      {"localhost:9", "localhost:9"},
      {"grpc://tx-1.internal:8998/path?q", "tx-1.internal:8998"},
  };
  for (const auto& c : cases) {
    auto e = parse_endpoint(c.endpoint);
    ASSERT_TRUE(e.has_value()) << c.endpoint << ": " << e.error();
    EXPECT_EQ(e->target(), c.target);
  }
}

TEST(WireChannel, ARefusedPortIsATransportError) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = block_on(open_channel(endpoint, std::nullopt));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), WireError::Kind::Transport);
  // The message repeats the endpoint as it was given, scheme included, not the reduced target.
  EXPECT_EQ(r->error().message(), "failed to connect to " + endpoint);
}

TEST(WireChannel, AListenerThatNeverSpeaksTimesOut) {
  // The kernel accepts connections into the backlog; nobody ever answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Without listen the port would refuse the connection, and this would test the same thing as the
  // case before.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // TCP connects, but the HTTP/2 settings never arrive, so only the 200 ms limit ends the attempt.
  // The socket is closed after this returns, since closing it earlier would break the connection
  // instead of leaving it silent.
  auto r = block_on(open_channel(endpoint, std::nullopt, 200ms));
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), "timed out connecting to " + endpoint);
}

TEST(WireChannel, ACallOnAChannelInFailureWasNotReady) {
  // A channel built without open_channel's eager connect, to a closed port.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(closed_port()), grpc::InsecureChannelCredentials());
  // A new channel is idle; passing true asks it to start connecting.
  auto state = channel->GetState(true);
  const auto deadline = std::chrono::system_clock::now() + 5s;
  // WaitForStateChange returns once the state differs from the one passed in, or false at the
  // deadline. The state is read again each time because the channel goes through connecting before
  // it fails.
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && channel->WaitForStateChange(state, deadline)) {
    state = channel->GetState(true);
  }
  ASSERT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
  auto r = await(make_client(channel, "t").sync(sync_request()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(r.error().error_message().starts_with("Service was not ready: ")) << r.error().error_message();
  // Something must follow the prefix, so the reason the channel failed is not lost.
  EXPECT_GT(r.error().error_message().size(), std::string("Service was not ready: ").size());
}

// ---- TLS ----

class WireTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since making keys and certificates is slow compared with a test. The
  // process id in the directory name keeps test runs at the same time apart.
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("zetrel-wire-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // The certificate is valid for both the name and the loopback address, so it matches the URI's
    // host as well as the domain override.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:peer.zetrel.test,IP:127.0.0.1\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a CA, a second CA unrelated to it, and a server key with a signing request that the
    // first CA signs. The steps are joined by && because the signing needs the files made before
    // it, and so that one failing step fails the whole command.
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=wire-test-ca" +
        " && openssl req -x509" + key + " -keyout other.key -out other.pem -days 2 -subj /CN=other-ca" +
        " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=peer.zetrel.test" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
        " -extfile ext.cnf";
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
  static std::string read(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void SetUp() override {
    // Result of the suite's setup; a machine without a working openssl fails here with a clear
    // message and not later in a handshake.
    ASSERT_TRUE(ok) << "openssl could not make the test certificates";
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({read("server.key"), read("server.pem")});
    server = start_server({&transactor}, nullptr, grpc::SslServerCredentials(options));
    endpoint = "https://127.0.0.1:" + std::to_string(server.port);
  }
  void TearDown() override {
    // SetUp may have stopped at its assertion before there was a server, and TearDown runs all the
    // same.
    if (server.server) server.server->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  static inline std::filesystem::path dir;
  static inline bool ok = false;
  Script script;
  TransactorService transactor{script};
  TestServer server;
  std::string endpoint;
};

TEST_F(WireTlsTest, TheServerCertificateIsCheckedAgainstTheCaAndTheName) {
  struct Case {
    const char* what;
    const char* ca;
    std::optional<std::string> domain;
    bool connects;
  };
  // The first two cases match the address and the name in the certificate. The third has the right
  // CA but a name the certificate lacks; the fourth has a matching address but a CA that did not
  // sign it.
  const Case cases[] = {
      {"host of the URI", "ca.pem", std::nullopt, true},
      {"domain override", "ca.pem", "peer.zetrel.test", true},
      {"wrong name", "ca.pem", "other.zetrel.test", false},
      {"wrong CA", "other.pem", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = block_on(open_channel(endpoint, TlsConfig{read(c.ca), c.domain}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.connects) << c.what;
    if (!c.connects) {
      EXPECT_EQ(r->error().kind(), WireError::Kind::Transport) << c.what;
      continue;
    }
    auto call = await(make_client(**r, "tls-token").sync(sync_request()));
    ASSERT_TRUE(call.has_value()) << c.what;
    EXPECT_EQ(call->basis_t(), 42u);
  }
  // Only the two connecting cases make a call, so exactly two entries are expected; a third would
  // mean a rejected channel had carried a token.
  EXPECT_EQ(script.authorization, (std::vector<std::optional<std::string>>(2, "Bearer tls-token")));
}

TEST_F(WireTlsTest, ACaFileWithoutACertificateIsATransportError) {
  // The text holds no PEM block, so there is no root to check the server against. The failure has
  // to come back as an error value like any other connection failure.
  auto r = block_on(open_channel(endpoint, TlsConfig{"not a certificate", std::nullopt}));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), WireError::Kind::Transport);
}

TEST_F(WireTlsTest, APlainChannelCannotTalkToATlsServer) {
  // Without a TlsConfig the client speaks cleartext even though the URI says https, and the server
  // takes its first bytes for a broken TLS handshake. The limit of two seconds keeps repeated
  // attempts from dragging on.
  auto r = block_on(open_channel(endpoint, std::nullopt, 2s));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), WireError::Kind::Transport);
}

}  // namespace
}  // namespace zetrel::protocol
