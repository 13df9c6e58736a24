// The peer server in process, over a real transactor, through the
// PeerServer stub: every method, the views, chunking, errors, the token,
// reading at a basis, cancellation and a restart.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/keyword_interner.h"
#include "tests/peer_server/peer_server_fixture.h"

namespace zetrel::peer_server::testing {
namespace {

using grpc::StatusCode;
using client::View;

// Yields one row with one column per name, which makes the size of an answer follow from the
// number of names alone.
Edn find_names() { return V({K("find"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})}); }

// Ann (30, then 31) and Bob (40, following Ann), in three transactions.
class PeerServerReads : public PeerServerTest {
 protected:
  void SetUp() override {
    PeerServerTest::SetUp();
    born_ = transact({M({{K("db/id"), S("ann")}, {K("person/name"), S("Ann")}, {K("person/age"), L(30)}})});
    ann_ = born_.tempids.at("ann");
    // Instants count milliseconds. The pause puts Ann's birthday at a later instant than her
    // birth, so a view at the instant of birth separates the two.
    std::this_thread::sleep_for(5ms);
    birthday_ = transact({add(lid(ann_), "person/age", L(31))});
    bob_tx_ = transact({M({{K("db/id"), S("bob")}, {K("person/name"), S("Bob")}, {K("person/age"), L(40)},
                          {K("person/follows"), lid(ann_)}})});
    // The transactions go through the local client, and the peer server hears of them on its own.
    // Without the wait a test could read before Bob has arrived.
    ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= bob_tx_.basis_t; }));
  }
  client::TxReport born_, birthday_, bob_tx_;
  EntityId ann_;
};

TEST_F(PeerServerReads, EveryViewAnswersAsTheLocalClientDoes) {
  // The local client is the reference here: the remote answers must equal what this one value
  // gives through the same view.
  const Db local = current();
  // The bounds are taken from Ann's birth. As of that point her age is 30, while the views since
  // then hold the birthday and Bob.
  const std::vector<View> views = {View::current(),
                                   View::as_of(born_.basis_t),
                                   View::since(born_.basis_t),
                                   View::history(),
                                   View::as_of_instant(born_.tx_instant),
                                   View::since_instant(born_.tx_instant)};
  const Edn ages = V({K("find"), Y("?e"), Y("?a"), K("where"), V({Y("?e"), K("person/age"), Y("?a")})});
  for (const View& view : views) {
    SCOPED_TRACE(static_cast<int>(view.kind));
    auto remote = query(query_request(ages, {}, view));
    ASSERT_TRUE(remote.status.ok()) << remote.status.error_message();
    // A missing fuel on the local side matches the 0 in the request, as both mean no limit. The
    // rows are compared as vectors, so their order counts too.
    EXPECT_EQ(assembled(remote.chunks), ok(local.with_view(view).query_edn_with_fuel(ages, {}, std::nullopt)));

    v1::DbStatsRequest stats_request;
    *stats_request.mutable_view() = view_spec(view);
    auto stats = call(stub().db_stats(stats_request));
    ASSERT_TRUE(stats.has_value()) << stats.error().error_message();
    // The counts are also taken through the view, not from the whole database.
    const client::Stats expected = ok(local.with_view(view).stats());
    EXPECT_EQ(stats->basis_t(), expected.basis_t);
    EXPECT_EQ(stats->datom_count(), expected.total_datoms);
    EXPECT_EQ(stats->entity_count(), expected.entity_count);
    EXPECT_EQ(stats->attribute_count(), expected.attribute_count);
  }
}

TEST_F(PeerServerReads, QueryShapesComeWithTheFirstChunk) {
  struct Case {
    Edn find;
    v1::ResultShape shape;
  };
  const Edn where = V({Y("?e"), K("person/name"), Y("?n")});
  // The clauses are the same and only the find form differs, so the shape must follow from that
  // form.
  const std::vector<Case> cases = {
      {V({K("find"), Y("?n"), K("where"), where}), v1::RESULT_SHAPE_RELATION},
      {V({K("find"), V({Y("?n"), Y("...")}), K("where"), where}), v1::RESULT_SHAPE_COLLECTION},
      {V({K("find"), V({Y("?n"), Y("?e")}), K("where"), where}), v1::RESULT_SHAPE_TUPLE},
      {V({K("find"), Y("?n"), Y("."), K("where"), where}), v1::RESULT_SHAPE_SCALAR},
  };
  const Db local = current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.find.to_string());
    auto remote = query(query_request(c.find));
    ASSERT_TRUE(remote.status.ok()) << remote.status.error_message();
    ASSERT_FALSE(remote.chunks.empty());
    // A client has to know the shape before it reads the rows, so the first chunk names it. The
    // end is marked on the last chunk.
    EXPECT_EQ(remote.chunks.front().shape(), c.shape);
    EXPECT_TRUE(remote.chunks.back().last());
    const Edn expected = ok(local.query_edn_with_fuel(c.find, {}, std::nullopt));
    // Ann and Bob both match, but a tuple or a scalar takes one result. The server must choose the
    // same one as the local client and send it bare, in a single chunk.
    if (c.shape == v1::RESULT_SHAPE_TUPLE || c.shape == v1::RESULT_SHAPE_SCALAR) {
      EXPECT_EQ(remote.chunks.size(), 1u);
      EXPECT_EQ(decoded(remote.chunks.front().rows()), expected);
    } else {
      EXPECT_EQ(assembled(remote.chunks), expected);
    }
  }
}

TEST_F(PeerServerReads, ArgumentsLimitAndFuel) {
  // An argument binds, and fuel 0 means no limit given.
  const Edn by_name = V({K("find"), Y("?a"), K("in"), Y("$"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")}),
                         V({Y("?e"), K("person/age"), Y("?a")})});
  auto ann = query(query_request(by_name, {S("Ann")}, {}, 0));
  ASSERT_TRUE(ann.status.ok()) << ann.status.error_message();
  // The answer is 31 and not 30: the current view holds the age after the birthday.
  EXPECT_EQ(assembled(ann.chunks), V({V({L(31)})}));
  // Fuel that runs out is RESOURCE_EXHAUSTED "query fuel exhausted".
  auto starved = query(query_request(by_name, {S("Ann")}, {}, 1));
  EXPECT_EQ(starved.status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(starved.status.error_message(), "query fuel exhausted");
  // Too few arguments is the local client's arity error.
  auto missing = query(query_request(by_name));
  EXPECT_EQ(missing.status.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(missing.status.error_message().find("query needs more arguments"), std::string::npos);

  // Datoms: the limit cuts the scan; 0 is no limit.
  auto all = datoms(datoms_request("eavt", {lid(ann_)}));
  ASSERT_TRUE(all.status.ok()) << all.status.error_message();
  auto one = datoms(datoms_request("eavt", {lid(ann_)}, 1));
  ASSERT_TRUE(one.status.ok());
  // Decoding datoms needs an interner for keywords. A fresh one is enough, because only the number
  // of datoms is used.
  core::KeywordInterner interner;
  std::size_t all_count = 0, one_count = 0;
  for (const auto& c : all.chunks) all_count += protocol::decode_datoms(transactor::testing::text_bytes(c.datoms()), interner)->size();
  for (const auto& c : one.chunks) one_count += protocol::decode_datoms(transactor::testing::text_bytes(c.datoms()), interner)->size();
  // Compared with the local count and not with a literal, so the test does not depend on how many
  // datoms Ann has.
  EXPECT_EQ(all_count, ok(current().datoms(core::IndexOrder::Eavt, {lid(ann_)}, 0)).size());
  EXPECT_EQ(one_count, 1u);
}

TEST_F(PeerServerReads, DatomsComeInIndexOrderAsTheLocalClientReturnsThem) {
  const Db local = current();
  struct Case {
    std::string index;
    core::IndexOrder order;
    EdnVec components;
  };
  // One case for each index name the server accepts here. The last looks Ann up as a value and
  // finds Bob, who follows her.
  const std::vector<Case> cases = {
      {"eavt", core::IndexOrder::Eavt, {lid(ann_)}},
      {"aevt", core::IndexOrder::Aevt, {K("person/age")}},
      {"avet", core::IndexOrder::Avet, {K("person/name"), S("Bob")}},
      {"vaet", core::IndexOrder::Vaet, {eid(ann_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The history view includes retractions as well, which gives the added flag something to tell
    // apart.
    auto remote = datoms(datoms_request(c.index, c.components, 0, View::history()));
    ASSERT_TRUE(remote.status.ok()) << remote.status.error_message();
    core::KeywordInterner interner;
    // Entity, attribute, transaction and the added flag are compared. The value is left out of the
    // tuple.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>> got;
    for (const auto& chunk : remote.chunks) {
      auto batch = protocol::decode_datoms(transactor::testing::text_bytes(chunk.datoms()), interner);
      ASSERT_TRUE(batch.has_value());
      for (const auto& d : *batch) got.emplace_back(d.e().value(), d.a().value(), d.tx().value(), d.added());
    }
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>> expected;
    for (const auto& r : ok(local.with_view(View::history()).datoms(c.order, c.components, 0))) {
      expected.emplace_back(r.e.value(), r.a.value(), r.tx, r.added);
    }
    EXPECT_EQ(got, expected);
    // Two empty results would be equal as well, so the scan must return something.
    EXPECT_FALSE(got.empty());
  }
}

TEST_F(PeerServerReads, EntityReferencesAreResolvedByTheServer) {
  const Edn pattern = V({K("person/name"), K("person/age")});
  const Edn ann = M({{K("person/age"), L(31)}, {K("person/name"), S("Ann")}});
  // Three ways to name Ann, the last of them a lookup reference by name. The server has to resolve
  // them all to the same entity.
  for (const Edn& ref : {lid(ann_), eid(ann_), V({K("person/name"), S("Ann")})}) {
    SCOPED_TRACE(ref.to_string());
    v1::PullRequest r;
    *r.mutable_view() = view_spec(View::current());
    r.set_pattern(payload(pattern));
    r.set_eid(payload(ref));
    auto pulled = call(stub().pull(r));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().error_message();
    EXPECT_EQ(decoded(pulled->result()), ok(current().pull_edn(pattern, ref)));
    // The second comparison uses a literal, so an error shared by the local client and the server
    // would still show.
    EXPECT_EQ(decoded(pulled->result()), ann);
  }
  // An ident as the attribute component, a lookup reference as the entity.
  auto scan = datoms(datoms_request("aevt", {K("person/age"), V({K("person/name"), S("Bob")})}));
  ASSERT_TRUE(scan.status.ok()) << scan.status.error_message();
  core::KeywordInterner interner;
  auto batch = protocol::decode_datoms(transactor::testing::text_bytes(scan.chunks.at(0).datoms()), interner);
  ASSERT_TRUE(batch && batch->size() == 1);
  // Bob's age proves that both components were resolved: the ident chose the attribute and the
  // lookup reference the entity.
  EXPECT_EQ(batch->front().v().as_long(), 40);
}

// Each failure and the status it arrives as.
TEST_F(PeerServerReads, FailuresArriveAsStatuses) {
  // The calls run while the table is being built, so the loop at the end only compares statuses
  // that have already arrived.
  struct Case {
    const char* name;
    grpc::Status status;
    StatusCode code;
    std::string message;  // a prefix of the status message
  };
  const auto s = stub();
  // A pull that succeeds is turned into OK, so an unexpected success shows up as a wrong code in
  // the table.
  auto pull_status = [&](Edn entity, std::string db = "test") {
    v1::PullRequest r;
    *r.mutable_view() = view_spec(View::current(), db);
    r.set_pattern(payload(V({K("person/name")})));
    r.set_eid(payload(entity));
    auto pulled = call(s.pull(r));
    return pulled ? grpc::Status::OK : pulled.error();
  };
  // Starts from a valid request and adds a second view, so the number of views is the single thing
  // wrong with it.
  v1::QueryRequest two_views = query_request(find_names());
  *two_views.add_views() = view_spec(View::current());
  v1::QueryRequest garbage = query_request(find_names());
  // The length is passed explicitly, which makes the payload exactly this one byte.
  garbage.set_query(std::string("\x07", 1));
  v1::TransactRequest old_version = transact_request({});
  old_version.set_protocol_version(2);
  v1::TransactRequest list_data = transact_request({});
  // An empty list in place of an empty vector: the payload decodes, but its outer form is wrong.
  list_data.set_tx_data(payload(Edn::list({})));
  // The form is well built but names an unknown attribute, so the refusal is that of a rejected
  // transaction, ABORTED, and not of a bad request.
  v1::TransactRequest bad_form = transact_request({V({K("db/add"), S("x"), K("no/such"), L(1)})});
  // The kind, the arguments and the fuel vary while the query stays valid, so each insight case
  // has one reason to fail.
  auto insight_status = [&](v1::InsightKind kind, Edn args, std::uint64_t fuel = 0) {
    v1::InsightRequest r;
    *r.mutable_view() = view_spec(View::current());
    r.set_query(payload(find_names()));
    r.set_args(payload(args));
    r.set_fuel(fuel);
    r.set_kind(kind);
    auto answered = call(s.insight(r));
    return answered ? grpc::Status::OK : answered.error();
  };

  const std::vector<Case> cases = {
      {"unknown database", pull_status(lid(ann_), "other"), StatusCode::NOT_FOUND, "unknown database \"other\""},
      {"negative entity", pull_status(L(-1)), StatusCode::INVALID_ARGUMENT, "negative entity id"},
      {"unknown ident", pull_status(K("no/such")), StatusCode::INVALID_ARGUMENT, "unknown ident :no/such"},
      {"unresolved lookup", pull_status(V({K("person/name"), S("Zed")})), StatusCode::INVALID_ARGUMENT,
       "lookup ref [:person/name \"Zed\"] did not resolve"},
      {"bad entity form", pull_status(S("ann")), StatusCode::INVALID_ARGUMENT, "bad entity position \"ann\""},
      {"two views", query(two_views, s).status, StatusCode::INVALID_ARGUMENT, "a query names exactly one"},
      {"undecodable query", query(garbage, s).status, StatusCode::INVALID_ARGUMENT, "bad query payload: "},
      {"query parse error", query(query_request(V({K("find")})), s).status, StatusCode::INVALID_ARGUMENT,
       "query parse error"},
      {"unknown index", datoms(datoms_request("teav", {})).status, StatusCode::INVALID_ARGUMENT,
       "unknown index \"teav\""},
      {"four components", datoms(datoms_request("eavt", {L(1), K("person/age"), L(1), L(1)})).status,
       StatusCode::INVALID_ARGUMENT, "at most three components"},
      {"unknown attribute", datoms(datoms_request("aevt", {K("no/such")})).status, StatusCode::INVALID_ARGUMENT,
       "unknown attribute :no/such"},
      {"old protocol", call(s.transact(old_version)).error(), StatusCode::UNIMPLEMENTED,
       "unsupported protocol version 2"},
      {"not a vector", call(s.transact(list_data)).error(), StatusCode::INVALID_ARGUMENT,
       "transaction data must be a vector of forms"},
      {"rejected transaction", call(s.transact(bad_form)).error(), StatusCode::ABORTED, ""},
      {"insight kind unspecified", insight_status(v1::INSIGHT_KIND_UNSPECIFIED, V({})), StatusCode::INVALID_ARGUMENT,
       "insight kind must be explain or profile"},
      {"insight arguments not a vector", insight_status(v1::INSIGHT_KIND_EXPLAIN, L(1)),
       StatusCode::INVALID_ARGUMENT, "query arguments must be a vector"},
      {"profile out of fuel", insight_status(v1::INSIGHT_KIND_PROFILE, V({}), 1), StatusCode::RESOURCE_EXHAUSTED,
       "query fuel exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.error_code(), c.code) << c.status.error_message();
    // Only the start of the message is fixed. An empty expectation matches any text and leaves the
    // code as the whole check, as for the rejected transaction.
    EXPECT_TRUE(c.status.error_message().starts_with(c.message)) << c.status.error_message();
  }
}

TEST_F(PeerServerTest, ResultsLargerThanAMessageArriveWholeInChunks) {
  // Six names of 1 MiB each: about 6 MiB of rows and of datoms.
  EdnVec names;
  std::uint64_t last = 0;
  for (int i = 0; i < 6; ++i) {
    // Each name repeats its own letter, a to f, so `names` is in sorted order from the start.
    std::string name(1u << 20, static_cast<char>('a' + i));
    names.push_back(S(name));
    // The tempid repeats on purpose. It holds for one transaction only, so each round creates
    // another entity.
    last = transact({M({{K("db/id"), S("p")}, {K("person/name"), S(name)}})}).basis_t;
  }
  ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= last; }));

  auto rows = query(query_request(find_names()));
  ASSERT_TRUE(rows.status.ok()) << rows.status.error_message();
  std::size_t total = 0;
  for (const auto& c : rows.chunks) {
    // 4 MiB is gRPC's default limit for a received message, so a larger chunk would fail at a
    // client with default settings.
    EXPECT_LT(c.ByteSizeLong(), 4u << 20);
    total += c.ByteSizeLong();
  }
  // The total passes the limit of a single message, which shows that this answer could not have
  // been sent in one piece.
  EXPECT_GT(total, 4u << 20);
  EXPECT_GT(rows.chunks.size(), 1u);
  EdnVec got;
  // Unwraps the one-column rows into plain names before they are sorted and compared.
  for (const auto& row : assembled(rows.chunks).items()) got.push_back(row.items().at(0));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, names);

  auto scan = datoms(datoms_request("aevt", {K("person/name")}));
  ASSERT_TRUE(scan.status.ok()) << scan.status.error_message();
  core::KeywordInterner interner;
  std::size_t count = 0;
  for (const auto& c : scan.chunks) {
    // Scans are cut by size like query rows: six values of 1 MiB must not meet in one message.
    EXPECT_LT(c.ByteSizeLong(), 4u << 20);
    count += protocol::decode_datoms(transactor::testing::text_bytes(c.datoms()), interner)->size();
  }
  EXPECT_EQ(count, 6u);
  EXPECT_GT(scan.chunks.size(), 1u);
}

TEST_F(PeerServerTest, RowsAreChunkedByCount) {
  // The fixture has already started a server with default options. It is stopped before the one
  // with small chunks takes its place.
  peer_server_.reset();
  auto o = options();
  o.chunk_rows = 7;
  start_peer_server(o);
  EdnVec forms;
  for (int i = 0; i < 50; ++i) forms.push_back(named("p" + std::to_string(i), "n" + std::to_string(i)));
  const auto tx = transact(forms);
  ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= tx.basis_t; }));
  auto rows = query(query_request(find_names()));
  ASSERT_TRUE(rows.status.ok()) << rows.status.error_message();
  ASSERT_EQ(rows.chunks.size(), 8u);  // 7 chunks of 7, one of 1
  for (std::size_t i = 0; i < rows.chunks.size(); ++i) {
    // 50 rows at 7 per chunk give 7 * 7 = 49 in the full chunks and one in the eighth, so i = 7
    // expects 1 and lower indexes expect 7.
    EXPECT_EQ(decoded(rows.chunks[i].rows()).items().size(), i + 1 < rows.chunks.size() ? 7u : 1u);
    EXPECT_EQ(rows.chunks[i].last(), i + 1 == rows.chunks.size());
    EXPECT_EQ(rows.chunks[i].shape(), v1::RESULT_SHAPE_RELATION);
  }
  // Joining the chunks must restore the local answer in the same order, so the cuts neither lose
  // nor move a row.
  EXPECT_EQ(assembled(rows.chunks), ok(current().query_edn_with_fuel(find_names(), {}, std::nullopt)));
  auto scan = datoms(datoms_request("aevt", {K("person/name")}));
  ASSERT_TRUE(scan.status.ok());
  // The row limit applies to datoms too: 50 names are 50 datoms and again make 8 chunks.
  EXPECT_EQ(scan.chunks.size(), 8u);
  // No rows: one empty chunk that still names the shape.
  auto none = query(query_request(V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/age"), L(999)})})));
  ASSERT_EQ(none.chunks.size(), 1u);
  EXPECT_EQ(decoded(none.chunks[0].rows()), V({}));
}

TEST_F(PeerServerTest, TheTokenIsCheckedOnEveryCall) {
  peer_server_.reset();
  auto o = options();
  o.token = "s3cret";
  start_peer_server(o);
  v1::DbStatsRequest r;
  *r.mutable_view() = view_spec(View::current());
  // No token, a different one, and the right one with a character added. The last would slip
  // through a comparison that looked at the beginning only.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                                  std::optional<std::string>("s3cret2")}) {
    auto refused = call(stub(token).db_stats(r));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.error().error_message(), "missing or invalid bearer token");
    // The unary call and the streaming call are both tried, because both have to refuse.
    EXPECT_EQ(query(query_request(find_names()), stub(token)).status.error_code(), StatusCode::UNAUTHENTICATED);
  }
  EXPECT_TRUE(call(stub("s3cret").db_stats(r)).has_value());
  EXPECT_TRUE(query(query_request(find_names()), stub("s3cret")).status.ok());
}

TEST_F(PeerServerTest, TransactAnswersOnceTheServersPeerHasAppliedIt) {
  const auto s = stub();
  // Five rounds, because an answer sent before the server's own peer had caught up might show only
  // now and then.
  for (int i = 0; i < 5; ++i) {
    auto tx = call(s.transact(transact_request({named("p", "x" + std::to_string(i))})));
    ASSERT_TRUE(tx.has_value()) << tx.error().error_message();
    EXPECT_EQ(tx->basis_t(), tx->basis_before() + 1);
    const Edn tempids = decoded(tx->tempids());
    ASSERT_EQ(tempids.pairs().size(), 1u);
    core::KeywordInterner interner;
    auto tx_datoms = protocol::decode_datoms(transactor::testing::text_bytes(tx->tx_data()), interner);
    ASSERT_TRUE(tx_datoms.has_value());
    EXPECT_GE(tx_datoms->size(), 2u);  // the name and the transaction's instant
    // Right after, a read at the returned basis sees it, with no waiting.
    const Edn who = V({K("find"), Y("?n"), Y("."), K("where"), V({tempids.pairs()[0].second, K("person/name"), Y("?n")})});
    // The view names the returned basis. A server that answered the transaction too early would
    // not hold it yet.
    auto seen = query(query_request(who, {}, View::as_of(tx->basis_t())), s);
    ASSERT_TRUE(seen.status.ok()) << seen.status.error_message();
    EXPECT_EQ(decoded(seen.chunks.at(0).rows()), S("x" + std::to_string(i)));
    EXPECT_GE(peer_server_->basis_t(), tx->basis_t());
  }
}

TEST_F(PeerServerTest, ATransactionTooLargeForTheTransactorIsNotReportedAsFuel) {
  // 9 * 2^19 bytes are 4,718,592, which is 4.5 MiB.
  const std::string huge(9u << 19, 'x');  // 4.5 MiB: above the transactor's message limit
  auto tx = call(stub().transact(transact_request({named("p", huge)})));
  ASSERT_FALSE(tx.has_value());
  // gRPC reports an oversized message as RESOURCE_EXHAUSTED, the code this server uses for spent
  // fuel. Passed on unchanged it would mislead the client, so it must arrive as a rejected
  // transaction.
  EXPECT_EQ(tx.error().error_code(), StatusCode::ABORTED) << tx.error().error_message();
  EXPECT_TRUE(tx.error().error_message().starts_with("transaction rejected by the transactor: "));
}

TEST_F(PeerServerTest, AReadAboveTheBasisWaitsForIt) {
  const std::uint64_t basis = peer_server_->basis_t();
  const Edn count = V({K("find"), Edn::list({Y("count"), Y("?e")}), Y("."), K("where"), V({Y("?e"), K("person/name")})});
  // The query blocks until basis + 1 exists, so it runs on its own thread while this one makes the
  // commit that releases it.
  auto waiting = std::async(std::launch::async, [&] { return query(query_request(count, {}, View::as_of(basis + 1))); });
  std::this_thread::sleep_for(200ms);
  // A wait of 0 ms only asks whether the answer is there. An answer at this point would mean the
  // server had read below the requested basis.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);  // still waiting for basis + 1
  commit(V({named("p", "late")}));
  auto answer = waiting.get();
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  // Exactly one named entity exists, the one committed while the query was waiting.
  EXPECT_EQ(decoded(answer.chunks.at(0).rows()), L(1));
}

TEST_F(PeerServerTest, AReadTooFarAboveTheBasisTimesOut) {
  peer_server_.reset();
  auto o = options();
  // Shortens the wait so that the test can see it run out. Nothing commits meanwhile, so a basis
  // 50 ahead is out of reach.
  o.read_wait = 300ms;
  start_peer_server(o);
  const std::uint64_t basis = peer_server_->basis_t();
  const auto began = std::chrono::steady_clock::now();
  auto answer = query(query_request(find_names(), {}, View::as_of(basis + 50)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(answer.status.error_code(), StatusCode::UNAVAILABLE);
  // The message gives the basis asked for, the limit and the basis held, which lets a client tell
  // a lagging server from a bad request.
  EXPECT_EQ(answer.status.error_message(), "peer server has not reached basis t " + std::to_string(basis + 50) +
                                               " within 300 ms (it is at " + std::to_string(basis) + ")");
}

TEST_F(PeerServerTest, ACancelledStreamIsSeenByTheServer) {
  peer_server_.reset();
  auto o = options();
  // One row per chunk makes 200 messages, so the stream is far from its end when the client
  // cancels after the first.
  o.chunk_rows = 1;
  start_peer_server(o);
  EdnVec forms;
  for (int i = 0; i < 200; ++i) forms.push_back(named("p" + std::to_string(i), "n" + std::to_string(i)));
  const auto tx = transact(forms);
  ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= tx.basis_t; }));
  const auto s = stub();
  // The stub and the request are passed by value and so live in the coroutine's own frame while it
  // is suspended.
  auto first = runtime::block_on([](protocol::PeerServerClient s, v1::QueryRequest r) -> runtime::Awaitable<bool> {
    auto stream = co_await s.query(std::move(r));
    if (!stream) co_return false;
    auto item = co_await stream->next();
    // Cancelled right after the first item. The item is still used afterwards, to show that the
    // stream had really begun.
    stream->cancel();
    co_return item.kind == protocol::StreamItem<v1::QueryResultChunk>::Kind::Message;
  }(s, query_request(find_names())));
  ASSERT_TRUE(first.has_value() && *first);
  // The cancellation has to travel to the server, so the counter is polled and not read once.
  EXPECT_TRUE(eventually([&] { return peer_server_->cancelled_streams() >= 1; }));
  // The server goes on serving.
  EXPECT_TRUE(query(query_request(find_names()), s).status.ok());
}

// Six names of 1 MiB each, seen by the peer server: every answer listing
// them comes in six chunks of about 1 MiB.
class SlowClients : public PeerServerTest {
 protected:
  // The limits under test differ per test, so the server starts with the given options first and
  // the names are written afterwards. It returns once the server has seen the last of them.
  void start_with(PeerServerOptions o) {
    peer_server_.reset();
    start_peer_server(std::move(o));
    std::uint64_t last = 0;
    for (int i = 0; i < 6; ++i) {
      last = transact({M({{K("db/id"), S("p")}, {K("person/name"), S(std::string(1u << 20, 'a' + i))}})}).basis_t;
    }
    ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= last; }));
  }
};

// Reads the first message of a stream, waits `pause` and for `paused()` to
// return, then reads on: the messages read in all and how the stream ended. A plain synchronous stub,
// which reads nothing ahead of the caller.
template <class M, class Open, class Paused = void (*)()>
std::pair<std::size_t, grpc::Status> read_with_pause(
    const std::string& endpoint, std::chrono::milliseconds pause, Open open, Paused paused = [] {}) {
  grpc::ChannelArguments args;
  // A connection of its own whose window stays at its initial 64 KiB, as a
  // slow client's would: no bandwidth probing widens it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A wider window would let the transport take in the whole answer during the pause, and the
  // server would not notice that the client had stopped.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto stub = v1::PeerServer::NewStub(grpc::CreateCustomChannel(endpoint.substr(endpoint.find("//") + 2),
                                                                 grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  // The reader refers to the context, which is declared before it and therefore outlives it.
  auto reader = open(*stub, context);
  std::size_t messages = 0;
  M message;
  while (reader->Read(&message)) {
    // The counter is tested before it is raised, so the pause comes once, after the first message.
    if (messages++ == 0) {
      std::this_thread::sleep_for(pause);
      paused();
    }
  }
  // Finish() comes after Read() has returned false, when the final status is due.
  return {messages, reader->Finish()};
}

TEST_F(SlowClients, AStreamWhoseClientStopsReadingIsCancelled) {
  auto o = options();
  o.stall_timeout = std::chrono::milliseconds(200);
  start_with(o);
  const std::string endpoint = peer_server_->endpoints().at(0);
  // Ten times the stall limit, so a slow timer on a loaded machine still fires within the pause.
  const auto pause = std::chrono::milliseconds(2000);
  const auto query_rows = [](v1::PeerServer::Stub& stub, grpc::ClientContext& context) {
    return stub.Query(&context, query_request(find_names()));
  };
  auto rows = read_with_pause<v1::QueryResultChunk>(endpoint, pause, query_rows);
  EXPECT_EQ(rows.second.error_code(), StatusCode::CANCELLED) << rows.second.error_message();
  // Fewer than six messages: what had been sent before the cancellation may still arrive, but not
  // the whole answer.
  EXPECT_LT(rows.first, 6u);
  auto scan = read_with_pause<v1::DatomChunk>(endpoint, pause, [](v1::PeerServer::Stub& stub, grpc::ClientContext& context) {
    return stub.Datoms(&context, datoms_request("aevt", {K("person/name")}));
  });
  EXPECT_EQ(scan.second.error_code(), StatusCode::CANCELLED) << scan.second.error_message();
  // One for the query and one for the scan, so both kinds of stream are watched.
  EXPECT_EQ(peer_server_->stalled_streams(), 2u);
  // A client that keeps reading is never cancelled, however long it takes
  // in all.
  auto whole = read_with_pause<v1::QueryResultChunk>(endpoint, std::chrono::milliseconds(100), query_rows);
  EXPECT_TRUE(whole.second.ok()) << whole.second.error_message();
  EXPECT_EQ(whole.first, 6u);
  EXPECT_EQ(peer_server_->stalled_streams(), 2u);
}

TEST_F(SlowClients, AnswersWaitingForTheirClientsStayWithinTheBudget) {
  auto o = options();
  // A budget of 3 MiB against answers of about 6 MiB: one is already over it and a second cannot
  // fit.
  o.max_held_result_bytes = 3u << 20;
  // With 0 the paused first stream is not cancelled as stalled, so it goes on holding its answer
  // for as long as the test needs.
  o.stall_timeout = std::chrono::milliseconds(0);
  start_with(o);
  const auto s = stub();
  // The first answer is taken although it is larger than the budget: nothing
  // else was held. Its client reads one chunk and stops until told.
  std::promise<void> go_on;
  // Two signals in opposite directions: `paused` tells the test that the first client has stopped
  // reading, `go_on` lets that client continue.
  std::promise<void> paused;
  auto first = std::async(std::launch::async, [&] {
    return read_with_pause<v1::QueryResultChunk>(
        peer_server_->endpoints().at(0), std::chrono::milliseconds(0),
        [](v1::PeerServer::Stub& stub, grpc::ClientContext& context) {
          return stub.Query(&context, query_request(find_names()));
        },
        [&] {
          paused.set_value();
          go_on.get_future().wait();
        });
  });
  // Waits until the first chunk has arrived. Before that the first answer might not be held yet,
  // and the second could be the one accepted.
  paused.get_future().wait();
  // A second answer of the same size is refused while the first waits...
  auto refused = query(query_request(find_names()), s);
  EXPECT_EQ(refused.status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(refused.status.error_message().starts_with("peer server is holding ")) << refused.status.error_message();
  EXPECT_EQ(peer_server_->refused_for_memory(), 1u);
  // ...one-chunk answers are not...
  auto small = query(query_request(V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/name")})})), s);
  EXPECT_TRUE(small.status.ok()) << small.status.error_message();
  // ...and once the first client has read its answer, the budget is free.
  go_on.set_value();
  const auto whole = first.get();
  EXPECT_TRUE(whole.second.ok()) << whole.second.error_message();
  EXPECT_EQ(whole.first, 6u);
  // The same query that was refused before now succeeds in full, so the bytes of the first answer
  // were given back.
  auto again = query(query_request(find_names()), s);
  EXPECT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_EQ(again.chunks.size(), 6u);
}

TEST_F(PeerServerTest, AClientCarriesOnAcrossAServerRestart) {
  // Saved while the server is running, because the restarted one must listen on the same address
  // for the old stub to find it.
  const std::string endpoint = peer_server_->endpoints().at(0);
  const auto s = stub();
  v1::DbStatsRequest r;
  *r.mutable_view() = view_spec(View::current());
  ASSERT_TRUE(call(s.db_stats(r)).has_value());
  peer_server_->stop();
  // Shows that the stub really lost its server, so the success at the end comes from a new
  // connection.
  EXPECT_FALSE(call(s.db_stats(r)).has_value());
  peer_server_.reset();
  auto o = options();
  // The listen option takes host and port, so the seven characters of the scheme are cut off.
  o.listen = {endpoint.substr(std::string("http://").size())};
  start_peer_server(o);
  // The stub is the one from before the restart. After failed attempts a gRPC channel waits before
  // it dials again, hence polling with a long limit.
  EXPECT_TRUE(eventually([&] { return call(s.db_stats(r)).has_value(); }, 15s));
}

TEST_F(PeerServerTest, StartFailsClearly) {
  auto o = options();
  // An endpoint where nothing answers: the start must report this as an error and not return a
  // server without a transactor.
  o.transactors = {closed_endpoint()};
  auto refused = PeerServer::start(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("cannot connect to the transactor: ")) << refused.error();
  o = options();
  // The options are taken afresh and then emptied, so the missing endpoint is the one thing wrong.
  o.transactors.clear();
  EXPECT_EQ(PeerServer::start(o).error(), "at least one transactor endpoint is required");
}

}  // namespace
}  // namespace zetrel::peer_server::testing
