// The local client through a live peer connection: views on the backend's
// own snapshot, query binding, index scans, transactions and sync.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/client/client_fixture.h"

namespace zetrel::client::testing {
namespace {

// Real transactions go through a connected peer, and the tests then read from the Db values that
// the transaction reports carry. Each fixture's SetUp commits a small set of people and keeps the
// tempids, bases and Db values, so the test bodies mostly read. Those reads pass through a view, a
// query, a pull or an index scan and are compared with exact rows. The closing tests commit for
// themselves and compare the peer's reports with the server's own basis. A Db stands for one
// snapshot, so a test that needs newer data has to take a newer Db.
Edn age_query() {
  return V({K("find"), Y("?a"), K("where"), V({Y("?e"), K("person/name"), S("Ann")}), V({Y("?e"), K("person/age"), Y("?a")})});
}

// Ann is born at t2 (age 30, named), has a birthday at t3 (age 31).
class Views : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The string "ann" is a tempid: it names the new entity inside this transaction, and the
    // report maps it to the id that was assigned.
    born_ = transact({M({{K("db/id"), S("ann")}, {K("person/name"), S("Ann")}, {K("person/age"), L(30)}})});
    ann_ = born_.tempids.at("ann");
    std::this_thread::sleep_for(5ms);  // distinct transaction instants
    // Just the new age is sent. The history test expects the retraction of 30 to appear in this
    // same transaction, although nobody asks for it here.
    birthday_ = transact({add(lid(ann_), "person/age", L(31))});
    // With equal instants the views by instant could not tell t2 from t3. A fatal assertion in
    // SetUp keeps the test body from running at all.
    ASSERT_GT(birthday_.tx_instant, born_.tx_instant);
  }
  Edn ages(const Db& db) { return ok(db.query_edn_with_fuel(age_query(), {}, std::nullopt)); }
  // A relation answer is a vector of rows, so each age gets its own one-element vector: {30}
  // becomes [[30]], and an empty list becomes [] rather than nil.
  static Edn rows(std::vector<std::int64_t> ages) {
    EdnVec out;
    for (auto a : ages) out.push_back(V({L(a)}));
    return V(std::move(out));
  }

  TxReport born_, birthday_;
  EntityId ann_;
};

TEST_F(Views, ADbKeepsItsSnapshotAndDbAfterAnswersFromTheNewValue) {
  // SetUp has already committed the birthday, so this value is one transaction behind when it is
  // read. It must still answer 30.
  const Db before = born_.db_after;
  EXPECT_EQ(ages(before), rows({30}));
  EXPECT_EQ(ages(birthday_.db_after), rows({31}));
  EXPECT_EQ(ages(current()), rows({31}));
  // The basis has to differ between the two values as well. An age of 30 alone could also come
  // from a newer snapshot seen through a filter.
  EXPECT_EQ(ok(before.stats()).basis_t, born_.basis_t);
  EXPECT_EQ(ok(birthday_.db_after.stats()).basis_t, birthday_.basis_t);
}

TEST_F(Views, EveryViewIsTakenFromTheSnapshot) {
  const Db after = birthday_.db_after;
  const std::uint64_t t2 = born_.basis_t;
  EXPECT_EQ(ages(after.with_view(View::current())), rows({31}));
  // as_of includes its own t: Ann is born in t2 and is found by a view as of t2.
  EXPECT_EQ(ages(after.with_view(View::as_of(t2))), rows({30}));
  EXPECT_EQ(ages(after.with_view(View::as_of_instant(born_.tx_instant))), rows({30}));
  EXPECT_EQ(ages(after.with_view(View::as_of_instant(birthday_.tx_instant))), rows({31}));
  // Instant 0 lies before Ann's birth, so the answer is an empty relation and not an error.
  EXPECT_EQ(ages(after.with_view(View::as_of_instant(0))), rows({}));
  // Since t2 the name is not new, so the join finds nothing; the age is.
  const Edn new_ages = V({K("find"), Y("?a"), K("where"), V({Y("?e"), K("person/age"), Y("?a")})});
  EXPECT_EQ(ok(after.with_view(View::since(t2)).query_edn_with_fuel(new_ages, {}, std::nullopt)), rows({31}));
  // since is exclusive, by instant as by t. The transaction at the given instant is left out,
  // which removes 30 and leaves 31.
  EXPECT_EQ(ok(after.with_view(View::since_instant(born_.tx_instant)).query_edn_with_fuel(new_ages, {}, std::nullopt)),
            rows({31}));
  EXPECT_EQ(ages(after.with_view(View::since(t2))), rows({}));

  // A limit of 0 means no limit, as the three rows checked below show.
  const auto age_history = ok(after.with_view(View::history()).datoms(core::IndexOrder::Eavt,
                                                                      {lid(ann_), K("person/age")}, 0));
  ASSERT_EQ(age_history.size(), 3u);  // 30 asserted at t2, retracted at t3; 31 asserted at t3
  EXPECT_EQ(age_history[0].v, L(30));
  // A row's tx holds the id of the transaction entity, which is computed from t. It is not the
  // plain t that as_of and since take.
  EXPECT_EQ(age_history[0].tx, EntityId::tx(t2).value());
  EXPECT_TRUE(age_history[0].added);
  EXPECT_EQ(age_history[1].v, L(30));
  EXPECT_FALSE(age_history[1].added);
  EXPECT_EQ(age_history[2].v, L(31));

  // The older snapshot knows nothing after t2: the later instant and since
  // t2 resolve within it.
  const Db before = born_.db_after;
  // The instant is that of t3, which this snapshot lacks, so the view ends at the snapshot's last
  // transaction, t2, and the age is 30.
  EXPECT_EQ(ages(before.with_view(View::as_of_instant(birthday_.tx_instant))), rows({30}));
  EXPECT_EQ(ok(before.with_view(View::since(t2)).query_edn_with_fuel(new_ages, {}, std::nullopt)), rows({}));
  EXPECT_EQ(ok(before.with_view(View::history()).datoms(core::IndexOrder::Eavt, {lid(ann_), K("person/age")}, 0))
                .size(),
            1u);
}

TEST_F(Views, StatsCountTheView) {
  const Db after = birthday_.db_after;
  const Stats now = ok(after.stats());
  const Stats then = ok(after.with_view(View::as_of(born_.basis_t)).stats());
  EXPECT_EQ(now.basis_t, birthday_.basis_t);
  EXPECT_EQ(then.basis_t, birthday_.basis_t);  // the value's basis, whatever the view
  // One age replaced another; the birthday's transaction entity has its instant.
  EXPECT_EQ(now.total_datoms, then.total_datoms + 1);
  // History also counts what the current view drops: the assertion of 30 and its retraction. That
  // makes two datoms more than now. The current view gained one over t2, because 31 took the place
  // of 30 and the new transaction's instant was added.
  EXPECT_EQ(ok(after.with_view(View::history()).stats()).total_datoms, now.total_datoms + 2);
  // The expected numbers come straight from the snapshot behind the Db, so this checks that the
  // client passes each count on in its proper field.
  const db::DbStats direct = backend_of(after).snapshot().stats();
  EXPECT_EQ(now, (Stats{birthday_.basis_t, direct.total_datoms, direct.entity_count, direct.attr_count}));
}

// ---- queries ----

class Queries : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto r = transact({M({{K("db/id"), S("ann")}, {K("person/name"), S("Ann")}, {K("person/age"), L(30)}}),
                       M({{K("db/id"), S("bob")}, {K("person/name"), S("Bob")}, {K("person/age"), L(40)}})});
    ann_ = r.tempids.at("ann");
    bob_ = r.tempids.at("bob");
    // Later reads use this value, which holds both people from the one transaction.
    db_ = r.db_after;
  }
  // :in names the database first and then ?n. The database takes nothing from the argument list,
  // so the first argument binds ?n.
  Edn by_name() {
    return V({K("find"), Y("?e"), K("in"), Y("$"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  }
  Db db_;
  EntityId ann_, bob_;
};

TEST_F(Queries, OneSourceThenArgumentsInOrder) {
  const Edn ann = V({V({lid(ann_)})});
  EXPECT_EQ(ok(db_.query_edn_with_fuel(by_name(), {S("Ann")}, std::nullopt)), ann);
  // One input is left after the database, so "Bob" and 3 have nothing to bind to. Ann alone comes
  // back, which shows that "Bob" is not taken for ?n.
  EXPECT_EQ(ok(db_.query_edn_with_fuel(by_name(), {S("Ann"), S("Bob"), L(3)}, std::nullopt)), ann);  // extras ignored
  // Without :in the query gets the database alone, whatever the arguments.
  const Edn names = V({K("find"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  EXPECT_EQ(ok(db_.query_edn_with_fuel(names, {S("ignored")}, std::nullopt)), V({V({S("Ann")}), V({S("Bob")})}));
  // The database source may come after other inputs.
  const Edn older = V({K("find"), Y("?e"), K("in"), Y("?min"), Y("$"), K("where"),
                       V({Y("?e"), K("person/age"), Y("?a")}), V({Edn::list({Y(">"), Y("?a"), Y("?min")})})});
  // ?min stands before $ in :in and still gets the first argument, 35. Bob's 40 passes the
  // comparison and Ann's 30 does not.
  EXPECT_EQ(ok(db_.query_edn_with_fuel(older, {L(35)}, std::nullopt)), V({V({lid(bob_)})}));
  // Rules take an argument like any other input.
  const Edn rules = V({Edn::list({Y("named"), Y("?e"), Y("?n")}), V({Y("?e"), K("person/name"), Y("?n")})});
  const Edn with_rules = V({K("find"), Y("?e"), K("in"), Y("$"), Y("%"), Y("?n"), K("where"),
                            Edn::list({Y("named"), Y("?e"), Y("?n")})});
  // Arguments follow the order of :in with $ left out: the rule set binds to %, then "Bob" to ?n.
  EXPECT_EQ(ok(db_.query_edn_with_fuel(with_rules, {V({rules}), S("Bob")}, std::nullopt)), V({V({lid(bob_)})}));
}

TEST_F(Queries, BindingFailures) {
  struct Case {
    Edn query;
    std::vector<Edn> args;
    std::string message;
  };
  // Two database sources are refused whether no arguments or two are given. With none the message
  // is still about the sources, so that check wins over the one for missing arguments.
  const Edn two_sources = V({K("find"), Y("?e"), K("in"), Y("$a"), Y("$b"), K("where"), V({Y("$a"), Y("?e"), K("person/name")})});
  // Too few arguments is tried with none for one input and with one for two inputs. The last query
  // has no :find and fails in parsing, yet it is reported under the same Query kind as the binding
  // errors.
  const Case cases[] = {
      {by_name(), {}, "arity error: query needs more arguments"},
      {two_sources, {}, "arity error: the local fluent API binds a single database source"},
      {two_sources, {S("x"), S("y")}, "arity error: the local fluent API binds a single database source"},
      {V({K("find"), Y("?e"), K("in"), Y("$"), Y("?a"), Y("?b"), K("where"), V({Y("?e"), K("person/age"), Y("?a")})}),
       {L(1)},
       "arity error: query needs more arguments"},
      {V({K("where"), V({Y("?e"), K("person/age"), Y("?a")})}), {}, "query parse error: query requires :find"},
  };
  for (const Case& c : cases) {
    ClientError e = fails(db_.query_edn_with_fuel(c.query, c.args, std::nullopt));
    ASSERT_EQ(e.kind(), ClientError::Kind::Query) << c.query.to_string();
    EXPECT_EQ(e.message(), c.message) << c.query.to_string();
  }
}

TEST_F(Queries, FindShapesAndFuel) {
  // The shape is part of the backend's answer, while query_edn_with_fuel is compared as a bare
  // value elsewhere, so this test calls the backend itself.
  const LocalDbBackend& b = backend_of(db_);
  struct Case {
    EdnVec find;
    FindShape shape;
  };
  const Case cases[] = {
      {{Y("?e")}, FindShape::Relation},
      {{V({Y("?e"), Y("...")})}, FindShape::Collection},
      {{V({Y("?e"), Y("?a")})}, FindShape::Tuple},
      {{Y("?e"), Y(".")}, FindShape::Scalar},
  };
  for (const Case& c : cases) {
    // The find elements are spliced in one by one because the scalar form is two elements, ?e and
    // a dot, directly after :find. Wrapping them in a vector would ask for another shape.
    EdnVec q = {K("find")};
    q.insert(q.end(), c.find.begin(), c.find.end());
    q.insert(q.end(), {K("where"), V({Y("?e"), K("person/age"), Y("?a")})});
    auto answer = ok(b.query(View::current(), V(q), {}, std::nullopt));
    EXPECT_EQ(answer.shape, c.shape) << V(q).to_string();
  }
  const Edn all = V({K("find"), Y("?e"), Y("?a"), K("where"), V({Y("?e"), K("person/age"), Y("?a")})});
  EXPECT_EQ(ok(db_.query_edn_with_fuel(all, {}, 1000)), V({V({lid(ann_), L(30)}), V({lid(bob_), L(40)})}));
  // The same query succeeds with fuel 1000, so a failure with 1 can be put down to the budget and
  // not to the query.
  ClientError e = fails(db_.query_edn_with_fuel(all, {}, 1));
  ASSERT_EQ(e.kind(), ClientError::Kind::Query);
  EXPECT_EQ(e.as_query()->kind(), query::QueryError::Kind::FuelExhausted);
  EXPECT_EQ(e.message(), "query fuel exhausted");
}

TEST_F(Queries, PullResolvesTheEntityEveryWay) {
  const Edn pattern = V({K("person/name"), K("person/age")});
  const Edn expected = M({{K("person/name"), S("Ann")}, {K("person/age"), L(30)}});
  // The same entity is given as a plain long, as a tagged id and as a lookup ref by name. The
  // three must pull the same map.
  for (const Edn& entity : {lid(ann_), eid(ann_), V({K("person/name"), S("Ann")})}) {
    EXPECT_EQ(ok(db_.pull_edn(pattern, entity)), expected) << entity.to_string();
  }
  // An ident keyword works as an entity too: the attribute is itself an entity and can be pulled.
  EXPECT_EQ(ok(db_.pull_edn(V({K("db/ident")}), K("person/name"))), M({{K("db/ident"), K("person/name")}}));
  ClientError e = fails(db_.pull_edn(V({K("no/such")}), lid(ann_)));
  ASSERT_EQ(e.kind(), ClientError::Kind::Query);
  EXPECT_EQ(e.message(), "unknown ident :no/such");
}

// ---- index scans ----

class Scans : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto def = [](const char* ident, const char* type) {
      return M({{K("db/ident"), K(ident)}, {K("db/valueType"), K(type)}, {K("db/cardinality"), K("db.cardinality/one")},
                {K("db/index"), Edn::boolean(true)}});
    };
    // The attribute is committed before the data, since Ann's score below refers to it by ident.
    // Its double type is what the coercion test needs.
    transact({def("person/score", "db.type/double")});
    auto r = transact({M({{K("db/id"), S("bob")}, {K("person/name"), S("Bob")}, {K("person/age"), L(40)}})});
    bob_ = r.tempids.at("bob");
    // r is reused for Ann's transaction, so Bob's id and transaction have to be saved before that.
    bob_tx_ = EntityId::tx(r.basis_t).value();
    // Bob already exists at this point, so Ann can follow him by his real id. The two people
    // therefore have different transactions, and expected rows must name the right one.
    r = transact({M({{K("db/id"), S("ann")},
                     {K("person/name"), S("Ann")},
                     {K("person/age"), L(30)},
                     {K("person/score"), Edn::double_(3.0)},
                     {K("person/follows"), lid(bob_)}})});
    ann_ = r.tempids.at("ann");
    tx_ = EntityId::tx(r.basis_t).value();
    db_ = r.db_after;
  }
  std::vector<DatomRow> scan(core::IndexOrder index, std::vector<Edn> components, std::uint64_t limit = 0) {
    return ok(db_.datoms(index, std::move(components), limit));
  }
  Db db_;
  EntityId ann_, bob_;
  std::uint64_t tx_ = 0;
  std::uint64_t bob_tx_ = 0;
};

TEST_F(Scans, EavtInAttributeOrderWithLimits) {
  const auto rows = scan(core::IndexOrder::Eavt, {lid(ann_)});
  std::vector<DatomRow> expected = {
      {ann_, ident(db_, "person/name"), S("Ann"), tx_, true},
      {ann_, ident(db_, "person/age"), L(30), tx_, true},
      {ann_, ident(db_, "person/follows"), lid(bob_), tx_, true},
      {ann_, ident(db_, "person/score"), Edn::double_(3.0), tx_, true},
  };
  // Eavt sorts by attribute id within an entity, and the ids are assigned elsewhere, so the
  // expected rows are sorted by id instead of being written in a fixed order.
  std::sort(expected.begin(), expected.end(), [](const DatomRow& x, const DatomRow& y) { return x.a < y.a; });
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(scan(core::IndexOrder::Eavt, {lid(ann_)}, 1), std::vector<DatomRow>{expected[0]});
  EXPECT_EQ(scan(core::IndexOrder::Eavt, {lid(ann_)}, 2), std::vector<DatomRow>(expected.begin(), expected.begin() + 2));
  // This relies on person/age having the second smallest id of the four attributes, which puts its
  // row at index 1 after the sort.
  EXPECT_EQ(scan(core::IndexOrder::Eavt, {lid(ann_), K("person/age"), L(30)}), std::vector<DatomRow>{expected[1]});
  // Attributes given as ids and #eid, entities as lookup refs.
  EXPECT_EQ(scan(core::IndexOrder::Eavt, {V({K("person/name"), S("Ann")}), eid(ident(db_, "person/age"))}),
            std::vector<DatomRow>{expected[1]});
}

TEST_F(Scans, AevtAndAvetOrderByEntityAndValue) {
  const EntityId name = ident(db_, "person/name");
  const auto by_attr = scan(core::IndexOrder::Aevt, {K("person/name")});
  ASSERT_EQ(by_attr.size(), 2u);
  // Aevt sorts by entity id within the attribute. min avoids assuming which of the two got the
  // smaller id.
  EXPECT_EQ(by_attr[0].e, std::min(ann_, bob_));
  // Avet sorts by value, so "Ann" precedes "Bob" although Bob was committed first.
  EXPECT_EQ(scan(core::IndexOrder::Avet, {K("person/name")}),
            (std::vector<DatomRow>{{ann_, name, S("Ann"), tx_, true},
                                   {bob_, name, S("Bob"), bob_tx_, true}}));
}

TEST_F(Scans, AvetCoercesTheValueToTheAttributeVaetDoesNot) {
  const EntityId score = ident(db_, "person/score");
  // 3 becomes 3.0 for a double attribute.
  EXPECT_EQ(scan(core::IndexOrder::Avet, {K("person/score"), L(3)}),
            (std::vector<DatomRow>{{ann_, score, Edn::double_(3.0), tx_, true}}));
  // 4 is a valid value for the attribute but no datom has it: the scan is empty and does not fail.
  EXPECT_EQ(scan(core::IndexOrder::Avet, {K("person/score"), L(4)}), std::vector<DatomRow>{});
  // In vaet the value comes first: a long is not a reference.
  EXPECT_EQ(scan(core::IndexOrder::Vaet, {lid(bob_), K("person/follows")}), std::vector<DatomRow>{});
  const std::vector<DatomRow> follows = {{ann_, ident(db_, "person/follows"), lid(bob_), tx_, true}};
  // Vaet takes its components as value, attribute, entity. The tagged id makes Bob a reference,
  // and narrowing further by Ann's id, here a plain long, finds the same row.
  EXPECT_EQ(scan(core::IndexOrder::Vaet, {eid(bob_), K("person/follows")}), follows);
  EXPECT_EQ(scan(core::IndexOrder::Vaet, {eid(bob_), K("person/follows"), lid(ann_)}), follows);
}

// ---- transactions and sync ----

TEST_F(ClientTest, TransactReportsBasesInstantTempidsAndTheValueAfter) {
  // The basis is read from the server and not from the peer, so the report is checked against an
  // independent source.
  const std::uint64_t before = server_->basis_t("test").value();
  const TxReport r = transact({named("a", "Ann"), named("b", "Bob")});
  EXPECT_EQ(r.basis_before, before);
  EXPECT_EQ(r.basis_t, before + 1);
  EXPECT_GT(r.tx_instant, 0);
  ASSERT_EQ(r.tempids.size(), 2u);
  EXPECT_EQ(r.db_after.view(), View::current());
  EXPECT_EQ(backend_of(r.db_after).snapshot().basis_t(), r.basis_t);
  EXPECT_EQ(ok(r.db_after.pull_edn(V({K("person/name")}), lid(r.tempids.at("b")))), M({{K("person/name"), S("Bob")}}));
  // The transaction's own instant is recorded on its entity.
  const Edn instant = V({K("find"), Y("?i"), Y("."), K("in"), Y("$"), Y("?tx"), K("where"),
                         V({Y("?tx"), K("db/txInstant"), Y("?i")})});
  // The transaction is passed as a tagged t, although rows carry a transaction's entity id. The
  // dot in :find yields the bare instant, which must equal the one in the report.
  EXPECT_EQ(ok(r.db_after.query_edn_with_fuel(instant, {T("tx", L(static_cast<std::int64_t>(r.basis_t)))}, std::nullopt)),
            T("inst", L(r.tx_instant)));
  EXPECT_EQ(peer_->db_name(), "test");
  EXPECT_EQ(r.db_after.backend()->db_name(), "test");

  ClientError e = fails(peer_->transact({V({K("db/add"), S("x"), K("no/such"), S("v")})}));
  EXPECT_EQ(e.kind(), ClientError::Kind::Peer);
  // A rejected transaction must use up no t: the basis is still the one left by the first
  // transaction.
  EXPECT_EQ(server_->basis_t("test").value(), before + 1);
}

TEST_F(ClientTest, SyncReachesTheTransactorsBasis) {
  const std::uint64_t t = commit(V({named("x", "Xena")}));  // not through this peer
  const Db synced = ok(peer_->sync());
  // The comparison is "at least t", since sync promises to reach the transactor's basis, not to
  // stop at this transaction.
  EXPECT_GE(backend_of(synced).snapshot().basis_t(), t);
  const Edn xena = V({K("find"), Y("?e"), Y("."), K("where"), V({Y("?e"), K("person/name"), S("Xena")})});
  // The scalar find gives nil when nothing matches, so a non-nil answer proves that Xena's datom
  // arrived and not merely a higher basis number.
  EXPECT_FALSE(ok(synced.query_edn_with_fuel(xena, {}, std::nullopt)).is_nil());
  // After the sync, a plain db() on the same peer must not fall back behind t.
  EXPECT_GE(backend_of(ok(peer_->db())).snapshot().basis_t(), t);
}

}  // namespace
}  // namespace zetrel::client::testing
