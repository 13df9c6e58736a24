// Arguments the local client cannot resolve: every Invalid text, through the
// calls that reach it.

#include <gtest/gtest.h>

#include "client/resolve_eid.h"
#include "tests/client/client_fixture.h"

namespace zetrel::client::testing {
namespace {

class InvalidArguments : public ClientTest {
 protected:
  // The base SetUp must come first, since it creates the peer that transact uses. Keeping db_after
  // gives the tests a value in which Ann already exists.
  void SetUp() override {
    ClientTest::SetUp();
    auto r = transact({named("ann", "Ann")});
    ann_ = r.tempids.at("ann");
    db_ = r.db_after;
  }
  Db db_;
  EntityId ann_;
};

TEST_F(InvalidArguments, EntityPositions) {
  struct Case {
    Edn entity;
    std::string text;
  };
  // A well-formed lookup whose value nobody holds. It gets past the checks of shape, attribute and
  // value that stop the other lookup refs, and fails only at the search itself.
  const Edn nobody = V({K("person/name"), S("Nobody")});
  // Ann exists, so the rows that name her fail for their form alone: three elements, a string as
  // attribute, or a list where a vector is required.
  const Case cases[] = {
      {L(-1), "negative entity id"},
      {T("eid", L(-5)), "negative entity id"},
      {K("no/such"), "unknown ident :no/such"},
      {V({K("person/name")}), "lookup ref requires [attr value]"},
      {V({K("person/name"), S("Ann"), S("Ann")}), "lookup ref requires [attr value]"},
      {V({S("person/name"), S("Ann")}), "unknown lookup attribute"},
      {V({K("no/attr"), S("Ann")}), "unknown lookup attribute"},
      {V({K("person/name"), Edn()}), "bad lookup value"},
      {nobody, "lookup ref [:person/name \"Nobody\"] did not resolve"},
      {T("eid", S("1")), "#eid requires a long"},
      {Edn::double_(1.5), "bad entity position 1.5"},
      {T("inst", L(5)), "bad entity position #inst 5"},
      {Edn::list({K("person/name"), S("Ann")}), "bad entity position (:person/name \"Ann\")"},
  };
  for (const Case& c : cases) {
    ClientError pulled = fails(db_.pull_edn(V({K("person/name")}), c.entity));
    // A call that unexpectedly succeeds comes back from fails() as a protocol error, so this check
    // stops the test and prints the entity concerned.
    ASSERT_EQ(pulled.kind(), ClientError::Kind::Invalid) << c.entity.to_string();
    EXPECT_EQ(pulled.message(), c.text);
    // The same resolution for the entity component of a scan.
    ClientError scanned = fails(db_.datoms(core::IndexOrder::Eavt, {c.entity}, 0));
    ASSERT_EQ(scanned.kind(), ClientError::Kind::Invalid) << c.entity.to_string();
    EXPECT_EQ(scanned.message(), c.text);
  }
  // A lookup value is coerced to the attribute's type before the lookup.
  const db::Db& value = backend_of(db_).snapshot();
  EXPECT_EQ(resolve_eid(value, V({K("db/ident"), K("person/name")})).value(), ident(db_, "person/name"));
  // Zero is the boundary of the negative id check: -1 is refused above, while 0 comes back
  // unchanged.
  EXPECT_EQ(resolve_eid(value, L(0)).value(), EntityId(0));
}

TEST_F(InvalidArguments, ScanComponents) {
  struct Case {
    core::IndexOrder index;
    std::vector<Edn> components;
    std::string text;
  };
  // The index decides what each position means, and so which message applies. The same :no/such is
  // an unknown attribute when first in Aevt or second in Eavt, but an unknown ident when third in
  // Avet, where the entity stands. Vaet starts with the value, so the symbol x is a bad value
  // there. The first row has three good components, so only the fourth can be at fault.
  const Case cases[] = {
      {core::IndexOrder::Eavt, {lid(ann_), K("person/name"), S("Ann"), L(1)}, "at most three components"},
      {core::IndexOrder::Aevt, {K("no/such")}, "unknown attribute :no/such"},
      {core::IndexOrder::Eavt, {lid(ann_), K("no/such")}, "unknown attribute :no/such"},
      {core::IndexOrder::Aevt, {L(-2)}, "negative entity id"},
      {core::IndexOrder::Eavt, {lid(ann_), K("person/name"), Edn()}, "bad value nil"},
      {core::IndexOrder::Avet, {K("person/name"), V({S("Ann")})}, "bad value [\"Ann\"]"},
      {core::IndexOrder::Vaet, {Y("x")}, "bad value x"},
      {core::IndexOrder::Avet, {K("person/name"), S("Ann"), K("no/such")}, "unknown ident :no/such"},
  };
  for (const Case& c : cases) {
    ClientError e = fails(db_.datoms(c.index, c.components, 0));
    ASSERT_EQ(e.kind(), ClientError::Kind::Invalid) << Edn::vector(c.components).to_string();
    // The text is compared in full, so rewording a client message means updating its row here.
    EXPECT_EQ(e.message(), c.text);
  }
}

}  // namespace
}  // namespace zetrel::client::testing
