// The transactor served on loopback, driven through our own client stubs and
// read back through our own storage readers.

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

#include "core/datom.h"
#include "store/blob_id.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/segment.h"
#include "store/tabul_blob_store.h"
#include "tests/transactor/server_fixture.h"
#include "transactor/service.h"

namespace zetrel::transactor {
namespace {

using namespace testing;
using protocol::StreamItem;
using runtime::block_on;
using Stream = protocol::ServerStream<v1::SubscribeItem>;

// Gives each test its own server on its own empty directory, so bases start from 0 and nothing
// carries over between tests.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = start_server(test_options(dir_.path())); }
  std::string endpoint() const { return server_->endpoints().at(0); }
  // Declared before server_ on purpose: members are destroyed in reverse order, so the server is
  // gone before its directory is.
  store::testing::TempDir dir_;
  std::unique_ptr<TransactorServer> server_;
};

// Opens a stream of everything after `from_t`, the last basis the caller already has: 0 replays
// all transactions, 2 starts with 3. A failure is recorded and an empty Stream returned, so the
// test goes on to its next check.
Stream subscribe(const protocol::TransactorClient& client, std::uint64_t from_t, const std::string& db = "test") {
  v1::SubscribeRequest request;
  request.set_db_name(db);
  request.set_protocol_version(3);
  request.set_from_t(from_t);
  auto stream = block_on(client.subscribe(request));
  EXPECT_TRUE(stream && *stream) << (stream && !*stream ? stream->error().error_message() : "");
  return stream && *stream ? std::move(**stream) : Stream();
}

// Blocks until the stream yields something, with no time limit of its own. The item may be a
// message, a status or the end, so callers that care look at `kind`; tests that expect silence use
// next_within instead.
StreamItem<v1::SubscribeItem> next(Stream& stream) {
  auto item = block_on(stream.next());
  EXPECT_TRUE(item.has_value());
  return item ? std::move(*item) : StreamItem<v1::SubscribeItem>{};
}

// The next item within `ms`, or nothing.
std::optional<StreamItem<v1::SubscribeItem>> next_within(Stream& stream, int ms) {
  // Both layers collapse into nothing, so the result does not say whether the time ran out or the
  // read failed.
  auto item = block_on(runtime::with_timeout(std::chrono::milliseconds(ms), stream.next()));
  if (!item || !*item) return std::nullopt;
  return std::move(**item);
}

// Maps each temporary id of a request to the entity id it was given. A payload that decodes to
// something other than a map records no failure and leaves the result empty, which callers notice
// through contains() or at().
std::map<std::string, std::int64_t> tempids_of(const v1::TransactResponse& response) {
  std::map<std::string, std::int64_t> out;
  auto edn = protocol::decode_edn(text_bytes(response.tempids()));
  EXPECT_TRUE(edn.has_value());
  if (edn && edn->kind() == Edn::Kind::Map) {
    for (const auto& [k, v] : edn->pairs()) out[k.as_str()] = v.as_long();
  }
  return out;
}

TEST_F(ServerTest, CommitsAnswersAndStreamsInOrder) {
  auto client = client_for(endpoint());
  auto schema = transact(client, people_schema_forms());
  ASSERT_TRUE(schema) << schema.error().error_message();
  EXPECT_EQ(schema->basis_before(), 0u);
  EXPECT_EQ(schema->basis_t(), 1u);

  // The map form and the list forms share the string "ann", which must resolve to one entity
  // across the whole transaction, while "bob" becomes a second one.
  auto r = transact(client, V({M({{K("person/name"), S("Ann")}, {K("db/id"), S("ann")}}),
                               add(S("bob"), "person/name", S("Bob")), add(S("ann"), "person/follows", S("bob"))}));
  ASSERT_TRUE(r) << r.error().error_message();
  EXPECT_EQ(r->basis_t(), 2u);
  const auto tempids = tempids_of(*r);
  ASSERT_TRUE(tempids.contains("ann") && tempids.contains("bob"));
  EXPECT_NE(tempids.at("ann"), tempids.at("bob"));
  // The bits from 42 upwards of an entity id hold its partition, so ids in partition 2 start at 2
  // * 2^42 = 8796093022208 and shifting right by 42 gives back 2.
  EXPECT_EQ(static_cast<std::uint64_t>(tempids.at("ann")) >> 42, 2u);  // user partition

  core::KeywordInterner interner;
  auto datoms = protocol::decode_datoms(text_bytes(r->tx_data()), interner);
  ASSERT_TRUE(datoms.has_value());
  ASSERT_EQ(datoms->size(), 4u);  // instant, two names, one follow
  // The transaction's own instant, attribute 50, comes first, ahead of the datoms that the forms
  // asked for.
  EXPECT_EQ((*datoms)[0].a(), core::EntityId(50));
  for (const auto& d : *datoms) EXPECT_EQ(d.tx(), core::EntityId::tx(2));

  v1::SyncRequest sync;
  sync.set_db_name("test");
  // Sync reports the current basis without committing anything, so the basis stays at 2 for the
  // replay below.
  auto synced = block_on(client.sync(sync));
  ASSERT_TRUE(synced && *synced);
  EXPECT_EQ((*synced)->basis_t(), 2u);

  // Replay from 0: the handshake, then both transactions with the same datoms.
  auto stream = subscribe(client, 0);
  auto hs = next(stream);
  ASSERT_EQ(hs.kind, StreamItem<v1::SubscribeItem>::Kind::Message);
  ASSERT_TRUE(hs.message.has_handshake());
  EXPECT_EQ(hs.message.handshake().basis_t(), 2u);
  EXPECT_EQ(hs.message.handshake().heartbeat_interval_ms(), 1000u);
  auto decoded = protocol::decode_schema(text_bytes(hs.message.handshake().schema()));
  ASSERT_TRUE(decoded.has_value());
  const auto name_attr = decoded->idents.entid(core::Keyword::parse("person/name"));
  ASSERT_TRUE(name_attr.has_value());
  // The tests rely on these attribute ids as plain numbers: the publication test further down also
  // reads names under 1001.
  EXPECT_EQ(*name_attr, core::EntityId(1001));
  EXPECT_EQ(decoded->schema.get(core::EntityId(1006))->cardinality, core::Cardinality::Many);
  for (std::uint64_t t = 1; t <= 2; ++t) {
    auto item = next(stream);
    ASSERT_TRUE(item.message.has_tx_report());
    EXPECT_EQ(item.message.tx_report().t(), t);
  }
  // A live transaction arrives on the open stream.
  ASSERT_TRUE(transact(client, V({add(L(static_cast<std::int64_t>(tempids.at("bob"))), "person/age", L(30))})));
  auto live = next(stream);
  ASSERT_TRUE(live.message.has_tx_report());
  EXPECT_EQ(live.message.tx_report().t(), 3u);

  // Resuming from 2 replays only 3.
  auto resumed = subscribe(client, 2);
  EXPECT_TRUE(next(resumed).message.has_handshake());
  EXPECT_EQ(next(resumed).message.tx_report().t(), 3u);
}

TEST_F(ServerTest, RefusesBadRequestsAndKeepsServing) {
  auto client = client_for(endpoint());
  ASSERT_TRUE(transact(client, people_schema_forms()));
  struct Case {
    const char* name;
    std::function<void(v1::TransactRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  // The messages are compared as prefixes. The first three cases give the text in more detail,
  // while the last three only pin down that the transaction was rejected, leaving the rest of the
  // wording free.
  const Case cases[] = {
      {"protocol version", [](auto& r) { r.set_protocol_version(2); }, grpc::StatusCode::UNIMPLEMENTED,
       "unsupported protocol version 2; this transactor speaks version 3"},
      {"unknown database", [](auto& r) { r.set_db_name("nope"); }, grpc::StatusCode::NOT_FOUND,
       "unknown database \"nope\""},
      {"undecodable", [](auto& r) { r.set_tx_data(std::string("\xa1\x05", 2)); }, grpc::StatusCode::ABORTED,
       "transaction rejected: tx_data is not a valid payload: truncated wire payload"},
      {"not a vector", [](auto& r) { r.set_tx_data(bytes_text(protocol::encode_edn(L(1)))); },
       grpc::StatusCode::ABORTED, "transaction rejected"},
      {"unknown attribute", [](auto& r) { r.set_tx_data(bytes_text(protocol::encode_edn(
                                            V({add(S("x"), "person/nam", S("a"))})))); },
       grpc::StatusCode::ABORTED, "transaction rejected"},
      {"wrong type", [](auto& r) { r.set_tx_data(bytes_text(protocol::encode_edn(
                                     V({add(S("x"), "person/age", S("old"))})))); },
       grpc::StatusCode::ABORTED, "transaction rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a request that would be accepted and changes one thing, so the refusal
    // can only come from that change.
    auto request = transact_request(V({add(S("x"), "person/name", S("a"))}));
    c.change(request);
    auto r = block_on(client.transact(request));
    // The outer result must hold, because the call itself went through; the refusal is the status
    // inside it.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().error_code(), c.code);
    EXPECT_TRUE(r->error().error_message().starts_with(c.message)) << r->error().error_message();
  }
  // Only the schema transaction counts: six refusals have used up no basis.
  EXPECT_EQ(server_->basis_t("test"), 1u);

  v1::SubscribeRequest bad;
  bad.set_db_name("test");
  bad.set_protocol_version(4);
  // A wrong version is refused when the stream is opened, not by an item on an open stream. Here
  // the version is newer than the server's, where the table above tried an older one.
  auto refused = block_on(client.subscribe(bad));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // A subscriber claiming more than the server holds gets the handshake (so
  // it can tell) and nothing else; the server goes on.
  auto hostile = subscribe(client, UINT64_MAX);
  EXPECT_EQ(next(hostile).message.handshake().basis_t(), 1u);
  EXPECT_TRUE(transact(client, V({add(S("y"), "person/name", S("b"))})));
}

TEST(ServerAuth, TokenIsRequiredAndNeverEchoed) {
  store::testing::TempDir dir;
  auto options = test_options(dir.path());
  options.token = "s3cret-token";
  auto server = start_server(options);
  ASSERT_TRUE(server);
  // A missing token and a wrong one must get the same code and the same fixed text, so the answer
  // neither repeats what was sent nor tells the two cases apart.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    auto client = client_for(server->endpoints()[0], token);
    v1::SyncRequest sync;
    sync.set_db_name("test");
    auto r = block_on(client.sync(sync));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(r->error().error_message(), kUnauthenticatedMessage);
  }
  // An empty vector of forms is still a transaction and takes a basis, so the first accepted call
  // on a new database answers 1.
  auto ok = block_on(client_for(server->endpoints()[0], "s3cret-token").transact(transact_request(V({}))));
  ASSERT_TRUE(ok && *ok) << (ok && !*ok ? ok->error().error_message() : "");
  EXPECT_EQ((*ok)->basis_t(), 1u);
}

TEST_F(ServerTest, ConcurrentTransactsGetDistinctGaplessBases) {
  ASSERT_TRUE(transact(client_for(endpoint()), people_schema_forms()));
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  // Guards `bases`, which all the threads insert into; the calls to the server are made outside
  // the lock so that they can overlap.
  std::mutex mutex;
  std::set<std::uint64_t> bases;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto client = client_for(endpoint());
      for (int j = 0; j < kEach; ++j) {
        // The number makes each name unique across threads: thread 2 at its sixth turn (j = 5)
        // writes n45.
        auto r = transact(client, V({add(S("p"), "person/name", S("n" + std::to_string(i * kEach + j)))}));
        // A failed ASSERT here leaves only this thread's lambda; the other threads carry on and
        // are still joined.
        ASSERT_TRUE(r) << r.error().error_message();
        std::lock_guard lock(mutex);
        EXPECT_EQ(r->basis_before() + 1, r->basis_t());
        bases.insert(r->basis_t());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Three checks together prove there are no gaps: 6 * 20 = 120 different bases, the lowest being
  // 2 because the schema took 1, and the highest 121, leave no number between them unused.
  EXPECT_EQ(bases.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*bases.begin(), 2u);
  EXPECT_EQ(*bases.rbegin(), 1u + kThreads * kEach);
}

TEST_F(ServerTest, RolesRefuseCallsAndEndLiveStreams) {
  auto client = client_for(endpoint());
  auto stream = subscribe(client, 0);
  // The handshake is read off first, so that the next item on the stream is the one caused by the
  // change of role.
  EXPECT_TRUE(next(stream).message.has_handshake());
  server_->set_role(0, Role::Deposed);
  auto ended = next(stream);
  // Losing the role ends the stream with an error status, unlike the plain End that a change of
  // protection classes produces.
  EXPECT_EQ(ended.kind, StreamItem<v1::SubscribeItem>::Kind::Status);
  EXPECT_EQ(ended.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ended.status.error_message(), kDeposedMessage);
  server_->set_role(0, Role::Standby);
  auto r = transact(client, V({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // Standby and deposed share one status code, so only the message tells a client which of them it
  // met.
  EXPECT_EQ(r.error().error_message(), kStandbyMessage);
  server_->set_role(0, Role::Active);
  // Going back to Active restores service on the same server and the same client connection.
  EXPECT_TRUE(transact(client, V({})));
}

TEST_F(ServerTest, InjectedTransactFailuresBeforeAndAfterApplying) {
  auto client = client_for(endpoint());
  // The count of 1 limits the failure to the next call. The last argument chooses the moment:
  // false fails the call before the transaction is applied, true applies it and then answers with
  // the failure.
  server_->fail_next_transacts(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect"), false);
  auto before = transact(client, V({}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(server_->basis_t("test"), 0u);
  server_->fail_next_transacts(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost answer"), true);
  EXPECT_FALSE(transact(client, V({})));
  EXPECT_EQ(server_->basis_t("test"), 1u);  // committed although the caller heard a failure
  // Both injected failures are used up by now, so this call goes through normally.
  EXPECT_TRUE(transact(client, V({})));
}

TEST_F(ServerTest, HeartbeatsSilenceAndEndingStreams) {
  // Set before subscribing, because the handshake must announce the interval that the stream will
  // keep.
  server_->set_heartbeat_ms(30);
  auto client = client_for(endpoint());
  auto stream = subscribe(client, 0);
  EXPECT_EQ(next(stream).message.handshake().heartbeat_interval_ms(), 30u);
  // Allows 2000 ms for a beat due every 30 ms, so a slow machine does not fail the test.
  auto beat = next_within(stream, 2000);
  ASSERT_TRUE(beat.has_value());
  EXPECT_TRUE(beat->message.has_heartbeat());

  server_->set_silent(true);
  // Opening still succeeds while the server is silent; only the items are held back, which is how
  // a client meets a peer that has stopped talking.
  auto silent_stream = subscribe(client, 0);
  EXPECT_FALSE(next_within(silent_stream, 300).has_value());  // not even the handshake
  server_->set_silent(false);

  auto limited = subscribe(client, 0);
  ASSERT_TRUE(transact(client, V({})));
  // An OK status reaches the client as an End item, not as a Status item, which is what the loop
  // below looks for.
  server_->end_streams(grpc::Status::OK, 1);
  bool ended = false;
  // At most one more item (whatever was due), then the end.
  for (int i = 0; i < 5 && !ended; ++i) ended = next(limited).kind == StreamItem<v1::SubscribeItem>::Kind::End;
  EXPECT_TRUE(ended);
}

TEST_F(ServerTest, PublicationAnnouncesIndexBasisAndClassChangesEndStreams) {
  auto client = client_for(endpoint());
  ASSERT_TRUE(transact(client, people_schema_forms()));
  auto stream = subscribe(client, 0);
  // The schema is committed at basis 1 but nothing is published yet, so the index basis is still
  // 0.
  EXPECT_EQ(next(stream).message.handshake().index_basis_t(), 0u);
  // The replayed report has to be consumed before publishing, so that the next item can be the
  // announcement.
  EXPECT_TRUE(next(stream).message.has_tx_report());
  ASSERT_TRUE(server_->publish_now());
  auto announced = next(stream);
  ASSERT_TRUE(announced.message.has_index_basis());
  EXPECT_EQ(announced.message.index_basis().index_basis_t(), 1u);

  // Streams opened and cancelled at once release their server side.
  for (int i = 0; i < 20; ++i) subscribe(client, 0).cancel();

  ProtectionConfig protection;
  core::ProtectionClass cls;
  cls.id = core::EntityId(200);
  cls.key_id = "pii-key";
  cls.current_epoch = 3;
  protection.classes.push_back({core::Keyword::parse("class/pii"), cls});
  server_->set_protection(protection);
  // The schema, classes included, is sent only in the handshake here, so a stream opened earlier
  // holds an outdated one. Ending it makes the client subscribe again and receive the new schema.
  EXPECT_EQ(next(stream).kind, StreamItem<v1::SubscribeItem>::Kind::End);
  // Resumes from basis 1, which the old stream had already delivered; the new handshake also
  // carries the index basis of the publication above.
  auto fresh = subscribe(client, 1);
  auto hs = next(fresh);
  EXPECT_EQ(hs.message.handshake().index_basis_t(), 1u);
  auto schema = protocol::decode_schema(text_bytes(hs.message.handshake().schema()));
  ASSERT_TRUE(schema.has_value());
  const auto* got = schema->schema.class_(core::EntityId(200));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->current_epoch, 3u);
  EXPECT_EQ(schema->idents.entid(core::Keyword::parse("class/pii")), core::EntityId(200));
}

TEST(ServerTls, ServesOverTls) {
  store::testing::TempDir dir;
  const std::string d = dir.path().string();
  // The -nodes option leaves the private keys without a passphrase, so neither openssl nor the
  // server has to ask for one.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf" +
      " && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=tx-test-ca" +
      " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=tx.zetrel.test" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
      " -extfile ext.cnf >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificates";
  auto read = [&](const char* name) {
    std::ifstream in(dir.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto options = test_options(dir.path() / "data");
  // The options take the contents of the PEM files, not their paths.
  options.tls = TlsFiles{read("server.pem"), read("server.key")};
  auto server = start_server(options);
  ASSERT_TRUE(server);
  // The client is given the test authority's certificate as its root, since no system trust store
  // knows it.
  auto channel = block_on(protocol::open_channel("https://" + server->endpoints()[0],
                                                 protocol::TlsConfig{read("ca.pem"), std::nullopt}));
  ASSERT_TRUE(channel && *channel);
  auto r = block_on(protocol::make_client(**channel, std::nullopt).transact(transact_request(V({}))));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->basis_t(), 1u);
  // A plain client gets no service from a TLS listener.
  auto plain = block_on(protocol::open_channel(server->endpoints()[0], std::nullopt, std::chrono::milliseconds(500)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_value());
}

TEST_F(ServerTest, CatalogNamesTheStorageFile) {
  auto channel = connect(endpoint());
  protocol::CatalogClient catalog(channel, protocol::TokenInterceptor{});
  v1::GetStorageInfoRequest request;
  request.set_db_name("test");
  auto r = block_on(catalog.get_storage_info(request));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((*r)->storage().has_tabul());
  // The server reports an absolute path, so the expected one is made absolute as well before the
  // two are compared.
  EXPECT_EQ((*r)->storage().tabul().path(), (std::filesystem::absolute(dir_.path()) / "storage.db").string());
  request.set_db_name("other");
  auto missing = block_on(catalog.get_storage_info(request));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().error_code(), grpc::StatusCode::NOT_FOUND);
}

// The shared id of `keyword` in the naming table published for "test".
std::optional<std::uint64_t> published_keyword_id(const std::filesystem::path& dir, std::string_view keyword) {
  auto store = store::TabulBlobStore::open_existing(dir / "storage.db");
  if (!store) return std::nullopt;
  auto meta = block_on(store->get_root(store::meta_root_name("test")));
  // Three layers are checked: the blocking call, the store's read, and whether a root of that name
  // exists. Each failure ends as nullopt, so a caller has to make sure that the id it compares
  // against is present.
  if (!meta || !*meta || !**meta) return std::nullopt;
  auto metadata = protocol::decode_metadata((***meta).span());
  if (!metadata) return std::nullopt;
  return metadata->interner.get(core::Keyword::parse(keyword));
}

TEST(ServerDataDir, SecondServerIsRefusedAndRestartKeepsState) {
  store::testing::TempDir dir;
  std::int64_t first_entity = 0;
  std::optional<std::uint64_t> male_id;
  {
    auto server = start_server(test_options(dir.path()));
    ASSERT_TRUE(server);
    // Calls start directly because start_server would record the expected refusal as a test
    // failure.
    auto second = TransactorServer::start(test_options(dir.path()));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("is in use by another zetrel-server process"), std::string::npos);
    auto client = client_for(server->endpoints()[0]);
    ASSERT_TRUE(transact(client, people_schema_forms()));
    // A retraction of an absent value may intern a keyword no datom keeps.
    ASSERT_TRUE(transact(client, V({V({K("db/retract"), L(1001), K("db/doc"), S("none")}),
                                    V({K("db/retract"), S("z"), K("person/sex"), K("unseen")}),
                                    add(S("z"), "person/name", S("Zed"))})));
    auto r = transact(client, V({add(S("a"), "person/sex", K("male"))}));
    ASSERT_TRUE(r) << r.error().error_message();
    first_entity = tempids_of(*r).at("a");
    // Publishing writes the naming table, from which the id of "male" is then read. Leaving the
    // block destroys the server and so frees the directory for the next one.
    ASSERT_TRUE(server->publish_now());
    male_id = published_keyword_id(dir.path(), "male");
    ASSERT_TRUE(male_id.has_value());
  }
  auto server = start_server(test_options(dir.path()));
  ASSERT_TRUE(server);
  // The three transactions before the restart are the schema, the retractions with Zed, and the
  // one with "male".
  EXPECT_EQ(server->basis_t("test"), 3u);
  auto client = client_for(server->endpoints()[0]);
  auto r = transact(client, V({add(S("b"), "person/sex", K("female"))}));
  ASSERT_TRUE(r) << r.error().error_message();
  EXPECT_EQ(r->basis_t(), 4u);
  // One transaction before the restart and one after it each create a single entity, so the ids
  // must be neighbours; a counter that started afresh would hand out an id already in use.
  EXPECT_EQ(tempids_of(*r).at("b"), first_entity + 1);  // the entity counter survived
  ASSERT_TRUE(server->publish_now());
  EXPECT_EQ(published_keyword_id(dir.path(), "male"), male_id);  // and the keyword ids
}

// The canonical facts of the workload check table, order-independent.
struct WorkloadFigures {
  // The counts cover entities of partition 2 only; `rich` counts values of attribute 1005 above
  // 50000, and `ivan_males` needs both the name and the keyword of the same entity.
  std::size_t datoms = 0, ivans = 0, ivan_males = 0, rich = 0;
};

TEST(ServerPublication, PublishedSnapshotHoldsTheWorkload) {
  store::testing::TempDir dir;
  auto server = start_server(test_options(dir.path()));
  ASSERT_TRUE(server);
  auto client = client_for(server->endpoints()[0]);
  ASSERT_TRUE(transact(client, people_schema_forms()));
  const auto people = bench::generate_people(20'000);
  for (const auto& forms : people_forms(people)) ASSERT_TRUE(transact(client, forms));
  ASSERT_TRUE(server->publish_now());

  auto store = store::TabulBlobStore::open_existing(dir.path() / "storage.db");
  ASSERT_TRUE(store.has_value());
  auto root_bytes = block_on(store->get_root(store::db_root_name("test")));
  ASSERT_TRUE(root_bytes && *root_bytes && **root_bytes);
  auto root = store::DbRoot::decode((***root_bytes).span());
  ASSERT_TRUE(root && root->index_roots);
  // The schema takes one transaction and 20000 people at 100 each take 200, which makes 201.
  EXPECT_EQ(root->basis_t, 201u);
  auto top = block_on(store->get((*root->index_roots)[0]));
  ASSERT_TRUE(top && *top && **top);
  std::vector<store::BlobId> segments{(*root->index_roots)[0]};
  // The index root is either a manifest that lists the segments or, when the index is small
  // enough, a segment itself. The list starts out with the root as its only entry and is replaced
  // when the root turns out to be a manifest.
  if (store::snapshot::is_index_manifest((***top).span())) {
    segments = *store::snapshot::decode_index_manifest((***top).span());
  }
  auto meta = block_on(store->get_root(store::meta_root_name("test")));
  ASSERT_TRUE(meta && *meta && **meta);
  auto metadata = protocol::decode_metadata((***meta).span());
  ASSERT_TRUE(metadata.has_value());
  // Keyword values are compared through the published naming table, which gives the id that the
  // stored datoms use for "male".
  const auto male = metadata->interner.get(core::Keyword::parse("male"));
  ASSERT_TRUE(male.has_value());

  WorkloadFigures got;
  std::map<std::uint64_t, std::string> names;
  std::size_t instants = 0;
  for (const auto& id : segments) {
    auto seg = block_on(store->get(id));
    ASSERT_TRUE(seg && *seg && **seg);
    ASSERT_TRUE(store::snapshot::for_each_segment_key((***seg).span(), [&](core::ByteSpan key) {
      auto d = core::Datom::from_key(core::IndexOrder::Eavt, key);
      ASSERT_TRUE(d.has_value());
      // Instants are counted before the partition filter, because they sit on transaction
      // entities, which the next line skips.
      if (d->a() == core::EntityId(50)) ++instants;
      if (d->e().partition() != 2) return;
      ++got.datoms;
      if (d->a() == core::EntityId(1001)) names[d->e().value()] = std::string(d->v().as_str());
      if (d->a() == core::EntityId(1005) && d->v().as_long() > 50000) ++got.rich;
      // This works because of the EAVT order: within one entity, attribute 1001 comes before 1003,
      // so the name is already known here. `names` lives outside the loop over segments, so an
      // entity split between two segments is still matched.
      if (d->a() == core::EntityId(1003) && d->v().as_keyword() == *male && names[d->e().value()] == "Ivan") {
        ++got.ivan_males;
      }
    }));
  }
  // The names are counted after the scan, each comparison adding 1 or 0.
  for (const auto& [e, name] : names) got.ivans += name == "Ivan";
  // That is 10 datoms a person on average over 20000 people.
  EXPECT_EQ(got.datoms, 200'000u);
  EXPECT_EQ(got.ivans, 190u);
  EXPECT_EQ(got.ivan_males, 89u);
  EXPECT_EQ(got.rich, 11'049u);
  EXPECT_EQ(instants, 201u);  // one :db/txInstant per transaction
}

}  // namespace
}  // namespace zetrel::transactor
