// Protected values through query, pull and datoms, for readers with and
// without the class keys, under each missing-key policy.

#include <gtest/gtest.h>

#include "db/keyring.h"
#include "tests/client/client_fixture.h"
#include "tests/db/protect_fixture.h"

namespace zetrel::client::testing {
namespace {

// A server is started with three protection classes, one for each missing-key policy, and a writer
// holding all their keys commits the test data. Each test then connects a reader with a chosen
// keyring, or with none, syncs it to the writer's basis and reads through query, pull and datoms.
// One table of classes feeds both the server's configuration and the keyrings, so the two agree on
// ids, key names and policies. The last test changes the server's classes while a reader is
// connected and checks that reads pick up the new one.
constexpr EntityId kRedact{201};
constexpr EntityId kHide{202};
constexpr EntityId kError{203};
constexpr std::uint32_t kEpoch = 1;

// Ties a class's entity id to its ident, its key name and what a reader without the key gets to
// see.
struct ClassDef {
  EntityId id;
  const char* ident;
  const char* key_id;
  core::MissingKeyPolicy policy;
};
constexpr ClassDef kClasses[] = {
    {kRedact, "class/redact", "redact-key", core::MissingKeyPolicy::Redact},
    {kHide, "class/hide", "hide-key", core::MissingKeyPolicy::Hide},
    {kError, "class/error", "error-key", core::MissingKeyPolicy::Error},
};

// Keys for the classes in `which`.
std::shared_ptr<db::InMemoryKeyring> keyring(std::initializer_list<EntityId> which) {
  auto ring = std::make_shared<db::InMemoryKeyring>();
  for (const ClassDef& c : kClasses) {
    if (std::find(which.begin(), which.end(), c.id) == which.end()) continue;
    // The key is built from the low byte of the class id, so each class has its own key. Two rings
    // made by separate calls also hold equal keys, which is why a new reader can open what the
    // writer stored.
    ring->add(*crypt::KeyId::make(c.key_id), kEpoch, db::testing::key_from(static_cast<std::uint8_t>(c.id.value())));
  }
  return ring;
}

Edn protected_attr(const char* ident, const char* cls) {
  return M({{K("db/ident"), K(ident)},
            {K("db/valueType"), K("db.type/string")},
            {K("db/cardinality"), K("db.cardinality/one")},
            {K("db/protection"), K(cls)}});
}

// The placeholder expected from the local client. It names the class by its ident keyword, not by
// its number.
Edn redacted(const char* cls) {
  return T("zetrel/redacted", M({{K("class"), K(cls)}, {K("type"), K("db.type/string")}}));
}

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = transactor::testing::test_options(dir_.path());
    for (const ClassDef& c : kClasses) {
      core::ProtectionClass cls = db::testing::make_class(c.id, c.key_id, kEpoch);
      cls.on_missing_key = c.policy;
      options.protection.classes.push_back({core::Keyword::parse(c.ident), cls});
    }
    server_ = transactor::testing::start_server(std::move(options));
    ASSERT_TRUE(server_);
    // The writer needs the keys of every class. The hydrator test below shows that a ring lacking
    // some of them makes reads fail.
    writer_ = connect_peer(with_keys(keyring({kRedact, kHide, kError})));
    auto note = M({{K("db/ident"), K("note/text")},
                   {K("db/valueType"), K("db.type/string")},
                   {K("db/cardinality"), K("db.cardinality/one")}});
    // The protected attributes are committed before note/text and in this order, so their ids come
    // first. The limit test and the expected order R, H, X, ann in eavt depend on that.
    ok(writer_->transact({protected_attr("secret/r", "class/redact"), protected_attr("secret/h", "class/hide"),
                          protected_attr("secret/x", "class/error")}));
    ok(writer_->transact({note}));
    // Ann has a value in each class and cannot be read without keys. Bob has a hidden value and a
    // note, for the limit test. Cat repeats Ann's "R" and has nothing under the error class, so
    // she can be pulled without keys.
    auto r = ok(writer_->transact({M({{K("db/id"), S("ann")},
                                      {K("note/text"), S("ann")},
                                      {K("secret/r"), S("R")},
                                      {K("secret/h"), S("H")},
                                      {K("secret/x"), S("X")}}),
                                   M({{K("db/id"), S("bob")}, {K("secret/h"), S("H2")}, {K("note/text"), S("bob")}}),
                                   M({{K("db/id"), S("cat")},
                                      {K("note/text"), S("cat")},
                                      {K("secret/r"), S("R")},
                                      {K("secret/h"), S("H3")}})}));
    ann_ = r.tempids.at("ann");
    bob_ = r.tempids.at("bob");
    cat_ = r.tempids.at("cat");
    basis_ = r.basis_t;
  }

  // A null ring is allowed and gives a reader without keys. That case is different from a ring
  // that lacks some of them.
  peer::ConnectConfig with_keys(std::shared_ptr<db::Keyring> ring) {
    peer::ConnectConfig c = fast_config({server_->endpoints().at(0)});
    c.key_source = std::move(ring);
    return c;
  }
  // A reader's Db at the writer's basis.
  Db reader_db(const std::shared_ptr<LocalPeer>& reader) { return ok(reader->sync()); }

  static Edn values_of(const char* attr) {
    return V({K("find"), Y("?v"), K("where"), V({Y("?e"), K(attr), Y("?v")})});
  }

  store::testing::TempDir dir_;
  std::unique_ptr<transactor::TransactorServer> server_;
  std::shared_ptr<LocalPeer> writer_;
  EntityId ann_, bob_, cat_;  // only ann has a value under the error class
  std::uint64_t basis_ = 0;
};

TEST_F(Protection, WithoutKeysEachPolicyAppliesToQueryPullAndDatoms) {
  const Db db = reader_db(connect_peer(with_keys(nullptr)));
  auto q = [&](const char* attr) { return db.query_edn_with_fuel(values_of(attr), {}, std::nullopt); };

  // Redact: the sealed value shows as a placeholder naming its class (equal
  // plaintexts give equal placeholders, so the relation holds one row).
  EXPECT_EQ(ok(q("secret/r")), V({V({redacted("class/redact")})}));
  // The redacted attribute stays in the map as a placeholder, while the hidden one is missing from
  // it altogether.
  EXPECT_EQ(ok(db.pull_edn(V({K("note/text"), K("secret/r"), K("secret/h")}), lid(cat_))),
            M({{K("note/text"), S("cat")}, {K("secret/r"), redacted("class/redact")}}));
  // Ann and Cat each have a datom, so the scan gives two rows where the query above merged equal
  // values into one.
  auto rows = ok(db.datoms(core::IndexOrder::Aevt, {K("secret/r")}, 0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].v, redacted("class/redact"));
  EXPECT_EQ(rows[1].v, redacted("class/redact"));

  // Hide: the datom is not there at all.
  EXPECT_EQ(ok(q("secret/h")), V({}));
  EXPECT_EQ(ok(db.datoms(core::IndexOrder::Aevt, {K("secret/h")}, 0)), std::vector<DatomRow>{});

  // Error: every read that meets the value fails, naming the class; a pull
  // reads all of an entity's datoms, so it fails whatever its pattern.
  const std::string locked = "protection class 203 is not readable without its key";
  // Both scans fail: one asks for the protected attribute itself, the other for all of Ann's
  // datoms, which merely include it.
  for (ClientError e : {fails(q("secret/x")), fails(db.pull_edn(V({K("note/text")}), lid(ann_))),
                        fails(db.datoms(core::IndexOrder::Aevt, {K("secret/x")}, 0)),
                        fails(db.datoms(core::IndexOrder::Eavt, {lid(ann_)}, 0))}) {
    ASSERT_EQ(e.kind(), ClientError::Kind::Query) << e.message();
    EXPECT_EQ(e.as_query()->kind(), query::QueryError::Kind::Protected);
    EXPECT_EQ(e.message(), locked);
  }
}

TEST_F(Protection, WithheldValuesDoNotCountTowardTheLimit) {
  const Db db = reader_db(connect_peer(with_keys(nullptr)));
  const EntityId hidden = ident(db, "secret/h"), note = ident(db, "note/text");
  ASSERT_LT(hidden, note);  // the hidden datom comes first in eavt
  const std::vector<DatomRow> first = {{bob_, note, S("bob"), EntityId::tx(basis_).value(), true}};
  // The hidden datom is met first. If it used up the limit of 1, the result would be empty instead
  // of Bob's note.
  EXPECT_EQ(ok(db.datoms(core::IndexOrder::Eavt, {lid(bob_)}, 1)), first);
  EXPECT_EQ(ok(db.datoms(core::IndexOrder::Eavt, {lid(bob_)}, 0)), first);
  EXPECT_EQ(ok(db.datoms(core::IndexOrder::Eavt, {lid(bob_)}, 5)), first);
}

TEST_F(Protection, KeyHoldersReadThePlaintext) {
  // The writer could be reading back its own data, so a second peer with an equal ring has to see
  // the same plaintext.
  for (const auto& reader : {writer_, connect_peer(with_keys(keyring({kRedact, kHide, kError})))}) {
    const Db db = reader_db(reader);
    EXPECT_EQ(ok(db.query_edn_with_fuel(values_of("secret/x"), {}, std::nullopt)), V({V({S("X")})}));
    EXPECT_EQ(ok(db.pull_edn(V({K("secret/r"), K("secret/h"), K("secret/x")}), lid(ann_))),
              M({{K("secret/r"), S("R")}, {K("secret/h"), S("H")}, {K("secret/x"), S("X")}}));
    std::vector<std::string> shown;
    // as_str fits each row here because all of Ann's attributes hold strings.
    for (const DatomRow& row : ok(db.datoms(core::IndexOrder::Eavt, {lid(ann_)}, 0))) shown.push_back(row.v.as_str());
    EXPECT_EQ(shown, (std::vector<std::string>{"R", "H", "X", "ann"}));
  }
}

TEST_F(Protection, AHydratorThatCannotBeBuiltFailsReadsAsAPeerErrorAfterTheArgumentChecks) {
  // Without any ring the policies apply, but a ring with one of three keys is an error. Even reads
  // of the unprotected note/text fail then.
  auto reader = connect_peer(with_keys(keyring({kRedact})));  // lacks two class keys
  const Db db = reader_db(reader);
  for (ClientError e : {fails(db.query_edn_with_fuel(values_of("note/text"), {}, std::nullopt)),
                        fails(db.pull_edn(V({K("note/text")}), lid(ann_))),
                        fails(db.datoms(core::IndexOrder::Eavt, {lid(ann_)}, 0))}) {
    ASSERT_EQ(e.kind(), ClientError::Kind::Peer) << e.message();
    EXPECT_EQ(e.as_peer()->kind(), peer::PeerError::Kind::Snapshot);
    // Keys for two classes are absent, hide-key and error-key. The message must name the first of
    // them, so that the holder of the ring can tell what to add.
    EXPECT_NE(e.message().find("hide-key"), std::string::npos) << e.message();
  }
  // Argument errors come first.
  EXPECT_EQ(fails(db.query_edn_with_fuel(V({K("find")}), {}, std::nullopt)).kind(), ClientError::Kind::Query);
  // -1 is no entity id and the next line's attribute does not exist. Both are reported as Invalid
  // even though this reader could not have read anything.
  EXPECT_EQ(fails(db.pull_edn(V({K("note/text")}), L(-1))).kind(), ClientError::Kind::Invalid);
  EXPECT_EQ(fails(db.datoms(core::IndexOrder::Aevt, {K("no/such")}, 0)).kind(), ClientError::Kind::Invalid);
  // Statistics need no keys.
  EXPECT_EQ(ok(db.stats()).basis_t, basis_);
}

// Reads keep one hydrator while the classes stay as they are; a class that
// arrives later must still be read with its key.
TEST_F(Protection, AClassAddedLaterIsReadWithItsKey) {
  constexpr EntityId kLate{204};
  auto ring = keyring({kRedact, kHide, kError});
  ring->add(*crypt::KeyId::make("late-key"), kEpoch, db::testing::key_from(0x44));
  auto reader = connect_peer(with_keys(ring));
  // This read comes before the class change on purpose: it makes the reader build its hydrator
  // from the three old classes.
  EXPECT_EQ(ok(reader_db(reader).query_edn_with_fuel(values_of("secret/r"), {}, std::nullopt)), V({V({S("R")})}));

  transactor::ProtectionConfig protection;
  // The configuration handed over below lists the old classes again next to the new one.
  for (const ClassDef& c : kClasses) {
    core::ProtectionClass cls = db::testing::make_class(c.id, c.key_id, kEpoch);
    cls.on_missing_key = c.policy;
    protection.classes.push_back({core::Keyword::parse(c.ident), cls});
  }
  core::ProtectionClass late = db::testing::make_class(kLate, "late-key", kEpoch);
  late.on_missing_key = core::MissingKeyPolicy::Redact;
  protection.classes.push_back({core::Keyword::parse("class/late"), late});
  server_->set_protection(protection);
  // The change reaches the reader asynchronously. Going on before its schema shows the class would
  // leave the outcome to timing.
  ASSERT_TRUE(eventually([&] { return reader->connection().db().schema().class_(kLate) != nullptr; }));
  auto writer = connect_peer(with_keys(ring));  // the reader's own hydrator stays untouched by the writes
  // The attribute is committed on its own first, because the next transaction uses its ident.
  ok(writer->transact({protected_attr("secret/late", "class/late")}));
  ok(writer->transact({M({{K("db/id"), S("dan")}, {K("secret/late"), S("L")}})}));

  const Db db = reader_db(reader);
  // A hydrator kept from the earlier read would not know the new class, and its redact policy
  // would show a placeholder here instead of "L".
  EXPECT_EQ(ok(db.query_edn_with_fuel(values_of("secret/late"), {}, std::nullopt)), V({V({S("L")})}));
  // The old classes must still be readable after the switch.
  EXPECT_EQ(ok(db.query_edn_with_fuel(values_of("secret/r"), {}, std::nullopt)), V({V({S("R")})}));
}

}  // namespace
}  // namespace zetrel::client::testing
