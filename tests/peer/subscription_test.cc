// The subscription loop: following commits, restarts, rotation,
// silence, back-off, faulty reports and what every handshake installs.

#include <gtest/gtest.h>

#include <set>

#include "peer/inner.h"
#include "peer/subscription.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::peer::testing {
namespace {

// Adds nothing to the base fixture. The name groups the tests that run against a real transactor,
// while the tests further down script the stream item by item or call the apply step directly.
class Subscription : public RealServerTest {};

TEST_F(Subscription, FollowsCommitsAndPublishesAReportForEach) {
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  // Subscribed before the first commit, so the queue starts with the schema transaction. The loop
  // below depends on this when it begins at schema_t.
  auto reports = conn->subscribe_reports();
  const std::uint64_t schema_t = commit_schema();
  const auto people = bench::generate_people(300);
  std::uint64_t last = schema_t;
  // Ends as the t of the newest commit, which is both the basis to wait for and the last report to
  // read.
  for (const Edn& tx : people_forms(people)) last = commit(tx);
  const db::Db db = await_ok(conn->sync_to(last));
  EXPECT_GE(db.basis_t(), last);
  EXPECT_EQ(count_attr(db, "person/name"), 300u);
  // Reads one report per t and demands exactly that t. A gap, a duplicate or a swap would shift
  // the sequence and fail at the first wrong report.
  for (std::uint64_t t = schema_t; t <= last; ++t) {
    auto r = block_on(reports.recv());
    // Two layers are checked: r is the outcome of blocking on the coroutine, *r is what recv()
    // delivered. The lines below dereference both.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->t, t);
    // The peer has already reached `last` here, yet a report must carry the value as of its own t
    // and not the newest one.
    EXPECT_EQ((*r)->db.basis_t(), t);
    EXPECT_FALSE((*r)->datoms->empty());
  }
  EXPECT_EQ(conn->diagnostics().reconnects, 0u);
}

TEST_F(Subscription, SurvivesARestartAndReceivesWhatWasCommittedMeanwhileWithoutGapOrDuplicate) {
  // Taken while the first server still exists. The third server must listen on this port, since it
  // is the address in the peer's configuration.
  const int port = server_->ports().at(0);
  commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  auto reports = conn->subscribe_reports();
  const auto people = bench::generate_people(400);
  const auto txs = people_forms(people);
  commit(txs[0]);
  // The first batch was committed after the report subscription began, so this t is also the first
  // one the queue delivers.
  const std::uint64_t before = server_->basis_t("test").value();
  ASSERT_TRUE(await_ok(conn->sync_to(before)).basis_t() >= before);

  // Down; a second server on the same directory and another port commits while the peer is away.
  server_->stop();
  server_.reset();
  // The peer has to notice the loss before the other server starts. That server picks a free port
  // of its own, so the peer should not find it there.
  ASSERT_TRUE(eventually([&] { return !conn->diagnostics().connected; }));
  start({"127.0.0.1:0"});
  commit(txs[1]);
  commit(txs[2]);
  const std::uint64_t meanwhile = server_->basis_t("test").value();
  server_->stop();
  server_.reset();
  // Shows that the peer really missed the two commits. Without this the test could pass without
  // any catching up.
  EXPECT_LT(conn->basis_t(), meanwhile);

  // Back on the peer's port.
  start({"127.0.0.1:" + std::to_string(port)});
  commit(txs[3]);
  const std::uint64_t final_t = server_->basis_t("test").value();
  const db::Db db = await_ok(conn->sync_to(final_t));
  EXPECT_EQ(db.basis_t(), final_t);
  EXPECT_EQ(count_attr(db, "person/name"), 400u);

  std::vector<std::uint64_t> seen;
  // Reads until the report for final_t has arrived. The empty() test comes first because back() on
  // an empty vector is undefined.
  while (seen.empty() || seen.back() < final_t) {
    auto r = block_on(reports.recv());
    ASSERT_TRUE(r && *r);
    seen.push_back((*r)->t);
  }
  std::vector<std::uint64_t> expected;
  // With before = 5, the three later commits take 6, 7 and 8, so the reports must read 5, 6, 7, 8
  // although 6 and 7 were committed while the peer was away.
  for (std::uint64_t t = before; t <= final_t; ++t) expected.push_back(t);
  EXPECT_EQ(seen, expected);
  {
    // The subscription loop changes this state, so it is read under the lock, and the braces
    // release the lock before the diagnostics are fetched.
    core::ReaderLock lock(conn->inner()->state_mutex);
    const auto& instants = conn->inner()->state->tx_instants;
    // The keys are distinct integers. A size of final_t with 1 as the first key and final_t as the
    // last therefore leaves no room for a gap: 8 keys from 1 to 8 must be 1, 2, ... 8.
    EXPECT_EQ(instants.size(), final_t);
    EXPECT_EQ(instants.begin()->first, 1u);
    EXPECT_EQ(instants.rbegin()->first, final_t);
  }
  const auto d = conn->diagnostics();
  EXPECT_TRUE(d.connected);
  EXPECT_GE(d.reconnects, 1u);
  // The error of the lost connection stays readable after the reconnect. A set last_error does not
  // mean that the peer is disconnected now.
  EXPECT_TRUE(d.last_error.has_value());
}

TEST_F(Subscription, RotatesAwayFromADeposedEndpointAndTransactsWhereItSubscribes) {
  // Replaces the fixture's server with one that serves two endpoints, whose roles are then
  // switched separately.
  server_.reset();
  start({"127.0.0.1:0", "127.0.0.1:0"});
  commit_schema();
  auto conn = connect_ok(fast_config({endpoint(0), endpoint(1)}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->diagnostics().endpoint_index, 0u);

  server_->set_role(0, transactor::Role::Deposed);
  ASSERT_TRUE(eventually([&] {
    // Both conditions are read from one snapshot, so `connected` cannot belong to one endpoint and
    // the index to the other.
    const auto d = conn->diagnostics();
    return d.connected && d.endpoint_index == 1;
  }));
  auto r = await_ok(conn->transact({named("a", "Ann")}));
  // Nobody else commits here, so the returned value sits exactly at the transaction's own basis
  // and not beyond it.
  EXPECT_EQ(r.db.basis_t(), r.basis_t);
  EXPECT_EQ(r.tempids.size(), 1u);
  EXPECT_TRUE(r.tempids.contains("a"));

  // Standby on the serving endpoint, the first one active again: the
  // subscription and the transactions move back.
  server_->set_role(0, transactor::Role::Active);
  server_->set_role(1, transactor::Role::Standby);
  ASSERT_TRUE(eventually([&] {
    const auto d = conn->diagnostics();
    return d.connected && d.endpoint_index == 0;
  }));
  auto again = await_ok(conn->transact({named("b", "Bob")}));
  // Both endpoints commit into one sequence: the transaction sent to endpoint 0 directly follows
  // the one sent to endpoint 1.
  EXPECT_EQ(again.basis_t, r.basis_t + 1);
}

TEST_F(Subscription, ASilentStreamIsDroppedAfterThreeHeartbeatsAndTheLoopReconnects) {
  server_.reset();
  start({"127.0.0.1:0"}, 50);  // heartbeats every 50 ms: silence limit 150 ms
  commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  server_->set_silent(true);
  ASSERT_TRUE(eventually([&] {
    const auto d = conn->diagnostics();
    // The limit in the message is three times the interval the server was started with, 3 * 50 =
    // 150 ms.
    return d.last_error == "no message from the transactor within 150 ms";
  }));
  // Has to come before the sync below, which can finish only when the stream delivers the commit.
  server_->set_silent(false);
  const std::uint64_t t = commit(V({named("a", "Ann")}));
  EXPECT_EQ(await_ok(conn->sync_to(t)).basis_t(), t);
  EXPECT_GE(conn->diagnostics().reconnects, 1u);
}

TEST_F(Subscription, HeartbeatsKeepAQuietStreamAlive) {
  server_.reset();
  // Heartbeats every 100 ms: a silence limit of 300 ms, which leaves a loaded
  // machine room to deliver each heartbeat late.
  start({"127.0.0.1:0"}, 100);
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(1500ms);  // five silence limits without a transaction
  const auto d = conn->diagnostics();
  EXPECT_EQ(d.reconnects, 0u);
  // The streamed operand is evaluated only when the expectation fails, that is when last_error
  // holds a value, so the dereference is valid.
  EXPECT_FALSE(d.last_error.has_value()) << *d.last_error;
}

TEST_F(Subscription, EveryHandshakeInstallsItsProtectionClassesAndIdents) {
  commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  // The class must be absent at first. Otherwise the wait below would succeed at once and prove
  // nothing about the second handshake.
  EXPECT_EQ(conn->db().schema().class_(core::EntityId(200)), nullptr);
  transactor::ProtectionConfig protection;
  core::ProtectionClass cls;
  cls.id = core::EntityId(200);
  cls.key_id = "pii-key";
  cls.current_epoch = 3;
  protection.classes.push_back({core::Keyword::parse("class/pii"), cls});
  server_->set_protection(protection);  // ends the stream: the peer takes a fresh handshake
  // The test has no t to sync to at this point, so it polls the published value until the class
  // shows up.
  ASSERT_TRUE(eventually([&] { return conn->db().schema().class_(core::EntityId(200)) != nullptr; }));
  // One value is kept for the three checks, so the schema and the idents are judged as they were
  // published together.
  const db::Db db = conn->db();
  EXPECT_EQ(db.schema().class_(core::EntityId(200))->current_epoch, 3u);
  EXPECT_EQ(db.idents().entid(core::Keyword::parse("class/pii")), core::EntityId(200));
  // The new handshake adds the class ident and must not drop the idents that came from the schema
  // transaction.
  EXPECT_EQ(db.idents().entid(core::Keyword::parse("person/name")), core::EntityId(1001));
  // The value keeps following.
  const std::uint64_t t = commit(V({named("a", "Ann")}));
  EXPECT_EQ(count_attr(await_ok(conn->sync_to(t)), "person/name"), 1u);
}

TEST(SubscriptionScripted, BackOffDoublesToItsCeilingWhileAttemptsAlternateEndpoints) {
  ScriptedTransactor a;
  ScriptedTransactor b;
  a.push({{handshake_item(0)}, grpc::Status::OK, false});  // serves, then ends the stream
  ConnectConfig c = fast_config({a.endpoint(), b.endpoint()});
  // With a delay of 40 ms and a ceiling of 200 ms the waits are 40, 80, 160 and then 200, because
  // doubling 160 to 320 passes the ceiling.
  c.retry_delay = 40ms;
  c.max_backoff = 200ms;
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(eventually([&] { return a.calls().size() + b.calls().size() >= 8; }));
  // Closes the connection before the call logs are read, so the two lists belong to one finished
  // run.
  conn.reset();

  // Attempts after the loss: A, B, A, B, ... (A's first call was the start).
  std::vector<std::pair<char, std::chrono::steady_clock::time_point>> attempts;
  for (const auto& call : a.calls()) attempts.emplace_back('A', call.at);
  for (const auto& call : b.calls()) attempts.emplace_back('B', call.at);
  // The two servers log their calls separately. Both stamp them with the same steady clock, so
  // sorting by time restores the order in which the peer made them.
  std::sort(attempts.begin(), attempts.end(), [](auto& x, auto& y) { return x.second < y.second; });
  ASSERT_GE(attempts.size(), 8u);
  const std::chrono::milliseconds sleeps[] = {40ms, 80ms, 160ms, 200ms, 200ms, 200ms};
  // Attempt 0 is the start. Odd attempts go to A and even ones to B. The gap before attempt i is
  // sleeps[i - 1], so attempt 2 comes after 80 ms and attempt 4 after 200 ms. Attempt 1 is checked
  // for its endpoint only, since its gap also includes the life of the first stream.
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(attempts[i].first, i % 2 == 1 ? 'A' : 'B') << "attempt " << i;
    if (i >= 2) {
      const auto gap = attempts[i].second - attempts[i - 1].second;
      // The 2 ms allow for timer rounding, and the 2 s above allow for a loaded machine. The lower
      // bound is the one that proves the back-off.
      EXPECT_GE(gap, sleeps[i - 1] - 2ms) << "before attempt " << i;
      EXPECT_LT(gap, sleeps[i - 1] + 2s) << "before attempt " << i;
    }
  }
}

TEST(SubscriptionScripted, AReportThatNeverAppliesIsRetriedWithBackOffAndReported) {
  ScriptedTransactor server;
  v1::SubscribeItem poison = report_item(1, 1000, {});
  poison.mutable_tx_report()->set_datoms("\x05");  // a count with nothing after it
  // The connection must first come up. A handshake at basis 0 leaves no report to wait for, so
  // connecting succeeds before the poison is served.
  server.push({{handshake_item(0)}, grpc::Status::OK, false});
  // Later attempts get a good handshake followed by the bad report. The failure thus comes after
  // the handshake, and a handshake alone must not reset the count of failures or the back-off.
  server.set_fallback({{handshake_item(1), poison}, grpc::Status::OK, true});
  ConnectConfig c = fast_config({server.endpoint()});
  c.retry_delay = 10ms;
  c.max_backoff = 80ms;
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(eventually([&] { return conn->diagnostics().consecutive_failures >= 5; }));
  const auto d = conn->diagnostics();
  EXPECT_EQ(d.last_error, "truncated wire payload");
  ASSERT_TRUE(d.last_error_at.has_value());
  EXPECT_LE(*d.last_error_at, std::chrono::system_clock::now());
  EXPECT_GE(d.reconnects, 4u);
  // The bad report left no trace: the basis stays where the first handshake put it.
  EXPECT_EQ(conn->basis_t(), 0u);
  // Every resubscription resumes from the basis held.
  for (const auto& call : server.calls()) EXPECT_EQ(call.from_t, 0u);
  // The poison is retried at a falling rate, not every retry_delay.
  const auto calls = server.calls();
  ASSERT_GE(calls.size(), 5u);
  // Doubling from 10 ms gives waits of 10, 20, 40 and 80 ms, so about 80 ms lie before calls[4].
  // The bound of 40 ms leaves slack and is still four times retry_delay.
  EXPECT_GE(calls[4].at - calls[3].at, 40ms);
}

TEST(SubscriptionScripted, AHandshakeBehindTheLocalBasisFailsTheAttempt) {
  ScriptedTransactor server;
  // The handshake announces basis 2 and the two reports lead up to it, so the peer holds basis 2
  // once connected.
  server.push({{handshake_item(2), report_item(1, 1000, {}), report_item(2, 2000, {})}, grpc::Status::OK, false});
  // Further attempts meet a transactor at basis 1, behind what the peer has already published to
  // readers.
  server.set_fallback({{handshake_item(1)}, grpc::Status::OK, true});
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->basis_t(), 2u);
  ASSERT_TRUE(eventually([&] {
    return conn->diagnostics().last_error ==
           "protocol error: published snapshot basis 2 is newer than transactor basis 1";
  }));
  EXPECT_GE(server.calls().size(), 2u);
  // The failed attempt did not move the local basis back. The peer still asks to continue from 2.
  EXPECT_EQ(server.calls().back().from_t, 2u);
}

TEST(SubscriptionScripted, DuplicatesAreIgnoredAndInstantsComeFromTheDatoms) {
  ScriptedTransactor server;
  const std::int64_t asserted = 1'700'000'000'000;
  // A datom on the transaction entity itself that carries an instant. It differs on purpose from
  // the 3000 in the report that brings it.
  const core::Datom instant(core::EntityId::tx(3), core::EntityId(50), core::Value::instant(asserted),
                            core::EntityId::tx(3), true);
  // The reports arrive as 1, 2, 2, 1, 3. The second 2 and the second 1 are at or below the basis
  // held and must be skipped without an error. The final true leaves the stream open, so no
  // reconnect disturbs the count below.
  server.push({{handshake_item(2), report_item(1, 1000, {}), report_item(2, 2000, {}), report_item(2, 2000, {}),
                report_item(1, 1000, {}), report_item(3, 3000, {instant})},
               grpc::Status::OK, true});
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(await_ok(conn->sync_to(3)).basis_t(), 3u);
  const auto d = conn->diagnostics();
  EXPECT_EQ(d.reconnects, 0u);
  EXPECT_FALSE(d.last_error.has_value());
  core::ReaderLock lock(conn->inner()->state_mutex);
  const auto& instants = conn->inner()->state->tx_instants;
  // Reports 1 and 2 have no datoms, so the instant of the report is kept. Report 3 asserts its
  // own, and that one wins over 3000.
  EXPECT_EQ(instants.at(1), 1000);
  EXPECT_EQ(instants.at(2), 2000);
  EXPECT_EQ(instants.at(3), asserted);
}

TEST(SubscriptionScripted, NewKeywordsReachReadersThroughAFreshInterner) {
  ScriptedTransactor server;
  core::KeywordInterner names;
  const core::Keyword red = core::Keyword::parse("color/red");
  const core::Keyword blue = core::Keyword::parse("color/blue");
  const std::uint64_t red_id = names.intern(red);
  const std::uint64_t blue_id = names.intern(blue);
  StreamScript script{{handshake_item(1), report_item(1, 1000, {user_datom(1, 10, core::Value::keyword(red_id), 1)}, names),
                       report_item(2, 2000, {user_datom(1, 10, core::Value::keyword(blue_id), 2)}, names)},
                      grpc::Status::OK, true};
  // Item 0 is the handshake, item 1 the report with red and item 2 the report with blue. The
  // stream therefore stops just before blue until release() is called.
  script.pause_before = 2;
  server.push(script);
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  // This value is held across the second report. It stands for a reader that keeps working while
  // the peer moves on.
  const db::Db before = conn->db();
  ASSERT_EQ(before.basis_t(), 1u);
  const auto before_interner = before.shared_interner();
  const std::size_t before_size = before_interner->size();
  ASSERT_TRUE(before.interner().get(red).has_value());
  EXPECT_FALSE(before.interner().get(blue).has_value());

  server.release();
  const db::Db after = await_ok(conn->sync_to(2));
  ASSERT_TRUE(after.interner().get(blue).has_value());
  // The id is looked up in the peer's interner and resolved there again, with no assumption that
  // it equals blue_id from the sending side.
  EXPECT_EQ(after.interner().resolve(*after.interner().get(blue)), blue);
  // Compares the pointers: the new keyword went into another interner object, and the one shared
  // with the older value was left alone.
  EXPECT_NE(after.shared_interner(), before_interner);
  // The reader's value and its interner did not change under it.
  EXPECT_EQ(before_interner->size(), before_size);
  EXPECT_FALSE(before.interner().get(blue).has_value());
  EXPECT_EQ(before.basis_t(), 1u);
}

TEST(SubscriptionApply, AReportBeforeAnyHandshakeIsAProtocolError) {
  // Only the state object is built. The items are applied to it directly, with no server and no
  // handshake.
  auto inner = std::make_shared<Inner>(fast_config({"http://127.0.0.1:1"}), 0);
  v1::SubscribeItem report = report_item(1, 1000, {});
  auto r = block_on(apply_item(inner, report));
  // Blocking must succeed while the inner result is the error, so a failure to run the coroutine
  // cannot pass for the protocol error.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "protocol error: report before handshake");
  // An index basis item, in contrast, is accepted without a handshake and is stored directly.
  v1::SubscribeItem index;
  index.mutable_index_basis()->set_index_basis_t(9);
  auto i = block_on(apply_item(inner, index));
  ASSERT_TRUE(i && *i);
  EXPECT_EQ(inner->index_basis.get(), 9u);
}

TEST(SubscriptionApply, HeartbeatDeadlineFollowsOverrideIntervalAndSaturates) {
  auto inner = std::make_shared<Inner>(fast_config({"http://127.0.0.1:1"}), 0);
  EXPECT_EQ(inner->heartbeat_deadline(), std::nullopt);
  inner->heartbeat_interval_ms = 1000;
  EXPECT_EQ(inner->heartbeat_deadline(), std::chrono::milliseconds(3000));
  // Half of the 64-bit maximum is 2^63 - 1. Tripled without a check it would wrap to 2^63 - 3,
  // which still looks like a valid duration, so the exact comparison with max() tells saturation
  // from wrapping.
  inner->heartbeat_interval_ms = std::numeric_limits<std::uint64_t>::max() / 2;
  EXPECT_EQ(inner->heartbeat_deadline(), std::chrono::milliseconds::max());
  ConnectConfig c = fast_config({"http://127.0.0.1:1"});
  c.heartbeat_timeout = 70ms;
  // The override applies although this object has no heartbeat interval yet, and it is taken as
  // given, not tripled.
  Inner overridden(c, 0);
  EXPECT_EQ(overridden.heartbeat_deadline(), 70ms);
}

}  // namespace
}  // namespace zetrel::peer::testing
