// The transaction processor over a small schema installed through forms:
// accepted transactions and the datoms they become, every kind of
// rejection with its exact message, tempids and upserts, schema changes,
// sealed values, keywords, counters, odd input, and the people workload.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bench/tx_workload_forms.h"
#include "bench/workload.h"
#include "db/bootstrap.h"
#include "transactor/tx_processor.h"
#include "tx_test_edn.h"

namespace zetrel::transactor {
namespace {

using core::EntityId;
using core::Keyword;
using core::Value;
using testing::edn_of;

// kTxBase is 4398046511104, so kUser is 8796093022208. The numeric ids written out in the forms
// below are offsets from these bases: 8796093022209 is kUser + 1, and 4398046511105 is the entity
// of transaction 1.
constexpr std::uint64_t kUser = 2 * EntityId::kTxBase;  // partition 2 starts here
// Ann and Bob get these ids because their maps come first in kDataForms and user ids are handed
// out from kUser + 1 in form order. Reordering or inserting data forms shifts these constants, the
// table in name() and the numeric ids in the cases.
constexpr EntityId kAnn{kUser + 1};
constexpr EntityId kBob{kUser + 2};
// The same number appears as ":class 500" in the sealed literals. The rejection case with class
// 501 relies on it not being a class that :user/ssn was ever protected under.
constexpr EntityId kPii{500};

// Ids 1001..1011 in this order.
constexpr const char* kSchemaForms = R"([
  {:db/ident :user/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :user/age :db/valueType :db.type/long :db/cardinality :db.cardinality/one}
  {:db/ident :user/email :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
  {:db/ident :user/handle :db/valueType :string :db/cardinality :db.cardinality/one :db/unique :db.unique/value}
  {:db/ident :user/friends :db/valueType :db.type/ref :db/cardinality :db.cardinality/many}
  {:db/ident :user/tags :db/valueType :db.type/keyword :db/cardinality :db.cardinality/many}
  {:db/ident :order/items :db/valueType :db.type/ref :db/cardinality :db.cardinality/many :db/isComponent true}
  {:db/ident :item/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :user/ssn :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/protection :class/pii}
  {:db/ident :account/balance :db/valueType :db.type/long :db/cardinality :db.cardinality/one}
  {:db/ident :user/best-friend :db/valueType :db.type/ref :db/cardinality :db.cardinality/one}])";

// ann, bob, order, its items i1 and i2, acct: kUser + 1..6.
constexpr const char* kDataForms = R"([
  {:db/id "ann" :user/name "Ann" :user/age 30 :user/email "ann@x" :user/handle "ann" :user/tags [:a :b]}
  {:db/id "bob" :user/name "Bob" :user/email "bob@x" :user/friends ["ann"] :user/best-friend "ann"}
  {:db/id "order" :order/items [{:item/name "i1"} {:item/name "i2"}]}
  {:db/id "acct" :account/balance 10}])";

// The class must equal kPii and the vtype must be string, since this value is asserted on
// :user/ssn. The body stands for ciphertext that the processor only stores and compares.
constexpr const char* kSealed = R"(#zetrel/sealed {:class 500 :epoch 0 :vtype :db.type/string :body "0aff"})";

// Builds a database at basis 0 whose only user-supplied content is one protection class. The class
// is registered twice on purpose: the schema entry makes it a defined class, and the ident lets a
// form name it as :class/pii, as the :user/ssn attribute does. The id is a parameter so that the
// allocation test can place the class where the next schema id would fall.
db::Db empty_db(std::uint64_t class_id) {
  core::Schema schema;
  core::ProtectionClass pii;
  pii.id = EntityId(class_id);
  pii.key_id = "pii";
  schema.insert_class(pii);
  core::Idents idents;
  idents.insert(Keyword("class", "pii"), EntityId(class_id));
  return db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
}

// Holds a database that has already committed two transactions, the schema and then the data, so
// the next one is transaction 3. run() tries forms against that state without changing it, while
// commit() also folds the result into the fixture. Tests that only call run() or rejection() can
// therefore list many independent cases against the same starting point.
class TxProcessorTest : public ::testing::Test {
 protected:
  TxProcessorTest() : db_(empty_db(kPii.value())) {
    // The schema has to be committed before the data, because attributes installed by a
    // transaction can be used from the next one on. Afterwards basis_t and instant_ are both 2,
    // the next schema id is 1012 and the next user id is kUser + 7.
    commit(kSchemaForms);
    commit(kDataForms);
  }

  // Passes t as basis_t + 1, a proposed instant one past the last, and the last instant as the
  // lower bound. Straight after the constructor that means t = 3, proposed instant 3 and previous
  // instant 2. Being const, it leaves the database, counters and clock alone.
  std::expected<ProcessedTx, TxRejection> run(const edn::Edn& forms) const {
    return process_transaction(db_, forms, db_.basis_t() + 1, instant_ + 1, instant_, counters_);
  }
  std::expected<ProcessedTx, TxRejection> run(std::string_view text) const { return run(edn_of(text)); }

  // A rejected transaction is reported as a test failure and gives an empty ProcessedTx, leaving
  // the fixture unchanged. EXPECT does not stop the test, so the early return is what keeps
  // apply() from reading a missing result.
  ProcessedTx commit(std::string_view text) {
    auto r = run(text);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    apply(*r);
    return *r;
  }
  // Carries all state the next run() depends on: the database, the id counters and the last
  // instant. Leaving out the counters would let the next transaction hand out ids already in use.
  void apply(const ProcessedTx& r) {
    // The processor's interner replaces the old one before the datoms go in, because those datoms
    // may hold ids of keywords that exist only in the new copy. With no new keywords the processor
    // returns the database's own interner, so there is nothing to swap.
    if (!r.new_keywords.empty()) db_ = db_.with_naming(db_.idents(), r.interner);
    db_ = db_.with_transaction_at(db_.basis_t() + 1, r.tx_instant, r.datoms);
    // Keeps the full datom history, including both setup transactions, so that
    // CountersAreThoseOfTheCommittedDatoms can rebuild the counters from it.
    committed_.insert(committed_.end(), r.datoms.begin(), r.datoms.end());
    counters_ = r.counters;
    instant_ = r.tx_instant;
  }
  // Gives the rejection message. If the forms were accepted after all, it records a failure naming
  // them and returns an empty string, so the caller's comparison fails too instead of reading a
  // missing error.
  std::string rejection(std::string_view text) const {
    auto r = run(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().message;
  }

  // Turns an id into a short readable label for expected datoms. The order of the checks matters:
  // the transaction entity first, then the six fixture entities, then entities new since setup,
  // then idents, and the raw id as a last resort.
  std::string name(EntityId e, EntityId tx) const {
    static const std::map<std::uint64_t, std::string> names = {
        {kUser + 1, "ann"}, {kUser + 2, "bob"}, {kUser + 3, "order"},
        {kUser + 4, "i1"},  {kUser + 5, "i2"},  {kUser + 6, "acct"}};
    if (e == tx) return "tx";
    if (const auto it = names.find(e.value()); it != names.end()) return it->second;
    // Numbers new entities after the six from kDataForms: kUser + 7 has t 7 and reads "new1",
    // kUser + 8 reads "new2". Adding a data entity means changing this 6 as well as the table
    // above.
    if (e.partition() == 2) return "new" + std::to_string(e.t() - 6);
    // Looks the ident up in the fixture's current database. After a commit that is the database
    // with the transaction applied, so a renamed attribute shows its new name even if the form
    // used the old one.
    if (const Keyword* k = db_.idents().ident(e)) return k->to_string();
    return e.to_string();
  }
  // The interner is passed in because a keyword first used in this transaction is absent from db_.
  // In the case that tags bob with :a and :c, the id of :c resolves only through the interner of
  // the result.
  std::string show(const Value& v, const core::KeywordInterner& interner, EntityId tx) const {
    switch (v.kind()) {
      case Value::Kind::Str: return "\"" + std::string(v.as_str()) + "\"";
      case Value::Kind::Long: return std::to_string(v.as_long());
      case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
      case Value::Kind::Keyword: return interner.resolve(v.as_keyword())->to_string();
      case Value::Kind::Ref: return name(v.as_ref(), tx);
      case Value::Kind::Instant: return "#inst " + std::to_string(v.as_instant());
      case Value::Kind::Sealed: return "#sealed";
      default: return v.debug();
    }
  }
  // "+ ann :user/name \"Ann\"" for each datom after the :db/txInstant one.
  std::vector<std::string> lines(const ProcessedTx& r) const {
    std::vector<std::string> out;
    // Starts at 1 because datoms[0] is the transaction's own :db/txInstant datom. A transaction
    // that changes nothing therefore gives an empty list.
    for (std::size_t i = 1; i < r.datoms.size(); ++i) {
      const core::Datom& d = r.datoms[i];
      out.push_back(std::string(d.added() ? "+ " : "- ") + name(d.e(), d.tx()) + " " + name(d.a(), d.tx()) + " " +
                    show(d.v(), *r.interner, d.tx()));
    }
    return out;
  }

  // The current snapshot. It is replaced by commit(), never changed in place.
  db::Db db_;
  EntityCounters counters_;
  // Instant of the last committed transaction. A new one must be strictly later.
  std::int64_t instant_ = 0;
  std::vector<core::Datom> committed_;
};

// Checks that ids follow form order from 1001 and that each option reached the schema. Attribute
// 1004 was declared with the short :string and must come out as the same type as :db.type/string.
// The last check shows that the tempid "ann", used as a value in bob's map, resolved to Ann's
// entity.
TEST_F(TxProcessorTest, SchemaFormsCreateAttributesInOrder) {
  const core::Schema& s = db_.schema();
  for (std::uint64_t id = 1001; id <= 1011; ++id) EXPECT_TRUE(s.get(EntityId(id))) << id;
  EXPECT_EQ(db_.idents().entid(Keyword("user", "best-friend")), EntityId(1011));
  EXPECT_EQ(s.get(EntityId(1003))->unique, core::Unique::Identity);
  EXPECT_EQ(s.get(EntityId(1004))->unique, core::Unique::Value);
  EXPECT_EQ(s.get(EntityId(1004))->value_type, core::ValueType::Str);
  EXPECT_TRUE(s.get(EntityId(1007))->is_component);
  EXPECT_EQ(s.get(EntityId(1005))->cardinality, core::Cardinality::Many);
  EXPECT_TRUE(s.is_protected(EntityId(1009)));
  EXPECT_EQ(db_.values(kBob, EntityId(1011)), std::vector<Value>{Value::ref(kAnn)});
}

// One accepted case. The datoms are in the text format of lines(), in the exact order the
// processor emits them, without the leading :db/txInstant datom.
struct Accepted {
  const char* name;
  const char* forms;
  std::vector<std::string> datoms;
};

TEST_F(TxProcessorTest, AcceptedTransactionsBecomeTheseDatoms) {
  // Each case runs against the untouched fixture, so cases can't affect each other. An empty list
  // means that the forms were accepted but restated or retracted nothing new. Order counts as
  // well: in the nested map case "o" takes kUser + 7 and its item kUser + 8, yet the item's datom
  // comes out before the one that refers to it, hence "new2" ahead of "new1".
  const Accepted cases[] = {
      {"card-one replacement retracts the old value",
       "[[:db/add 8796093022209 :user/age 31]]",
       {"- ann :user/age 30", "+ ann :user/age 31"}},
      {"redundant assertion", "[[:db/add 8796093022209 :user/name \"Ann\"]]", {}},
      {"absent retraction", "[[:db/retract 8796093022209 :user/name \"Zed\"] [:db/retract 8796093022210 :user/tags :a]]", {}},
      {"retract every value", "[[:db/retract 8796093022209 :user/tags]]",
       {"- ann :user/tags :a", "- ann :user/tags :b"}},
      {"cas with nil on an absent value", "[[:db/cas 8796093022210 :user/age nil 40]]", {"+ bob :user/age 40"}},
      {"cas replaces", "[[:db/cas 8796093022214 :account/balance 10 20]]",
       {"- acct :account/balance 10", "+ acct :account/balance 20"}},
      {"lookup ref entity", "[[:db/add [:user/email \"bob@x\"] :user/age 5]]", {"+ bob :user/age 5"}},
      {"ident entity", "[[:db/add :user/name :db/doc \"the name\"]]", {"+ :user/name :db/doc \"the name\""}},
      {"vector of cardinality-many values", "[{:db/id 8796093022210 :user/tags [:a :c]}]",
       {"+ bob :user/tags :a", "+ bob :user/tags :c"}},
      {"retractEntity takes components along", "[[:db/retractEntity 8796093022211]]",
       {"- order :order/items i1", "- order :order/items i2", "- i1 :item/name \"i1\"", "- i2 :item/name \"i2\""}},
      {"retractEntity takes references along", "[[:db/retractEntity [:user/email \"ann@x\"]]]",
       {"- ann :user/name \"Ann\"", "- ann :user/age 30", "- ann :user/email \"ann@x\"", "- ann :user/handle \"ann\"",
        "- ann :user/tags :a", "- ann :user/tags :b", "- bob :user/friends ann", "- bob :user/best-friend ann"}},
      {"one tempid is one entity", "[[:db/add \"x\" :user/name \"X\"] {:db/id \"x\" :user/age 1} [:db/add 8796093022210 :user/friends \"x\"]]",
       {"+ new1 :user/name \"X\"", "+ new1 :user/age 1", "+ bob :user/friends new1"}},
      {"upsert by identity", "[{:db/id \"a\" :user/email \"ann@x\" :user/age 31}]",
       {"- ann :user/age 30", "+ ann :user/age 31"}},
      {"two tempids with one new identity", "[{:db/id \"a\" :user/email \"n@x\"} {:db/id \"b\" :user/email \"n@x\" :user/name \"N\"}]",
       {"+ new1 :user/email \"n@x\"", "+ new1 :user/name \"N\""}},
      {"nested map and the transaction entity", "[{:db/id \"o\" :order/items [{:item/name \"n\"}]} [:db/add :db/current-tx :db/doc \"import\"]]",
       {"+ new2 :item/name \"n\"", "+ new1 :order/items new2", "+ tx :db/doc \"import\""}},
      {"map without :db/id", "[{:user/name \"Z\"}]", {"+ new1 :user/name \"Z\""}},
      {"numeric attribute and #eid", "[[:db/add #eid 8796093022210 1002 7]]", {"+ bob :user/age 7"}},
      {"list written as a list", "[(:db/add 8796093022210 :user/age 7)]", {"+ bob :user/age 7"}},
      {"a number in a ref attribute", "[[:db/add 8796093022210 :user/best-friend 8796093022214]]",
       {"- bob :user/best-friend ann", "+ bob :user/best-friend acct"}},
      {"an explicit retraction is not repeated", "[[:db/retract 8796093022209 :user/age 30] [:db/add 8796093022209 :user/age 31]]",
       {"- ann :user/age 30", "+ ann :user/age 31"}},
      {"moving a unique value", "[[:db/retract 8796093022209 :user/handle \"ann\"] [:db/add 8796093022210 :user/handle \"ann\"]]",
       {"- ann :user/handle \"ann\"", "+ bob :user/handle \"ann\""}},
      {"duplicates", "[[:db/add 8796093022210 :user/age 3] [:db/add 8796093022210 :user/age 3] [:db/add 8796093022210 :user/tags :q] {:db/id 8796093022210 :user/tags [:q]}]",
       {"+ bob :user/age 3", "+ bob :user/tags :q"}},
      {"a lookup ref in a ref value", "[[:db/add 8796093022214 :user/friends [:user/email \"ann@x\"]]]",
       {"+ acct :user/friends ann"}},
      {"an upsert by :db/ident restates nothing", "[{:db/ident :user/age :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]", {}},
      {"cardinality one to many", "[[:db/add :user/age :db/cardinality :db.cardinality/many]]",
       {"- :user/age :db/cardinality :db.cardinality/one", "+ :user/age :db/cardinality :db.cardinality/many"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses run() rather than commit(), so a case such as the retraction of Ann leaves her in place
    // for the ones after it.
    const auto r = run(c.forms);
    // The error is read only when the assertion fails. An ASSERT here ends the whole table, since
    // lines() below would dereference a missing result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(lines(*r), c.datoms);
  }
}

TEST_F(TxProcessorTest, EveryRejectionSaysWhy) {
  // The messages quote the form as printed from the parsed data, so maps show commas the input did
  // not have. Several contain ids that depend on the fixture: 1012 is the next schema id,
  // 8796093022215 and 8796093022216 are the next two user ids, and "#inst 2" is the instant of the
  // data transaction. Changing the setup forms changes these texts.
  const std::pair<const char*, const char*> cases[] = {
      {"{:a 1}", "transaction data must be a vector of forms, not {:a 1}"},
      {"[5]", "a transaction form is a list such as [:db/add e a v] or a map in form 5"},
      {"[[]]", "empty form in form []"},
      {"[{}]", "empty map in form {}"},
      {"[[\"add\" 1 :user/age 1]]", "a list form starts with an operation such as :db/add, not \"add\" in form [\"add\" 1 :user/age 1]"},
      {"[[:db/frob 1]]", "unknown operation :db/frob in form [:db/frob 1]"},
      {"[[:db/add 1 :user/age]]", "wrong number of arguments to :db/add: expected [:db/add e a v] in form [:db/add 1 :user/age]"},
      {"[[:db/add -1 :user/age 1]]", "bad entity position: -1 in form [:db/add -1 :user/age 1]"},
      {"[[:db/add \"x\" :user/nam \"x\"]]", "unknown attribute :user/nam in form [:db/add \"x\" :user/nam \"x\"]"},
      {"[[:db/add \"x\" 99999 1]]", "unknown attribute 99999 in form [:db/add \"x\" 99999 1]"},
      {"[[:db/add \"x\" \"age\" 1]]", "bad transaction form: attribute position \"age\" in form [:db/add \"x\" \"age\" 1]"},
      {"[[:db/add \"x\" :user/age \"abc\"]]", "value \"abc\" does not fit attribute :user/age of type long in form [:db/add \"x\" :user/age \"abc\"]"},
      {"[[:db/add \"x\" :user/age nil]]", "value nil does not fit attribute :user/age of type long in form [:db/add \"x\" :user/age nil]"},
      {"[[:db/add \"x\" :user/age #bogus 1]]", "value #bogus 1 does not fit attribute :user/age of type long in form [:db/add \"x\" :user/age #bogus 1]"},
      {"[[:db/add \"x\" :user/friends 1.5]]", "value 1.5 does not fit attribute :user/friends of type ref in form [:db/add \"x\" :user/friends 1.5]"},
      {"[[:db/add [:user/email \"x\"] :user/age 1]]", "lookup ref [:user/email \"x\"] did not resolve in form [:db/add [:user/email \"x\"] :user/age 1]"},
      {"[[:db/add [:user/name \"Ann\"] :user/age 1]]", "lookup ref [:user/name \"Ann\"] needs a unique attribute; :user/name is not unique in form [:db/add [:user/name \"Ann\"] :user/age 1]"},
      {"[[:db/add \"x\" :user/friends [:user/email \"no\"]]]", "lookup ref [:user/email \"no\"] did not resolve in form [:db/add \"x\" :user/friends [:user/email \"no\"]]"},
      {"[[:db/add :nobody :user/age 1]]", "unknown ident :nobody in form [:db/add :nobody :user/age 1]"},
      {"[[:db/cas 8796093022214 :account/balance 20 30]]", "cas failed: :account/balance of 8796093022214 is 10, expected 20 in form [:db/cas 8796093022214 :account/balance 20 30]"},
      {"[[:db/cas 8796093022210 :user/age 1 2]]", "cas failed: :user/age of 8796093022210 has no value, expected 1 in form [:db/cas 8796093022210 :user/age 1 2]"},
      {"[[:db/cas 8796093022214 :account/balance nil 2]]", "cas failed: :account/balance of 8796093022214 is 10, expected nil in form [:db/cas 8796093022214 :account/balance nil 2]"},
      {"[[:db/cas 8796093022209 :user/tags :a :b]]", ":db/cas needs a cardinality-one attribute; :user/tags is cardinality many in form [:db/cas 8796093022209 :user/tags :a :b]"},
      {"[[:db/add 8796093022210 :user/email \"ann@x\"]]", "unique identity conflict: :user/email \"ann@x\" is held by 8796093022209 in form [:db/add 8796093022210 :user/email \"ann@x\"]"},
      {"[[:db/add 8796093022210 :user/handle \"ann\"]]", "unique value conflict: :user/handle \"ann\" is held by 8796093022209 in form [:db/add 8796093022210 :user/handle \"ann\"]"},
      {"[[:db/add \"a\" :user/handle \"h\"] [:db/add \"b\" :user/handle \"h\"]]", "unique value conflict: :user/handle \"h\" is asserted for both 8796093022215 and 8796093022216 in form [:db/add \"b\" :user/handle \"h\"]"},
      {"[{:db/id \"x\" :user/email \"ann@x\"} {:db/id \"x\" :user/email \"bob@x\"}]", "tempid \"x\" resolves to both 8796093022209 and 8796093022210 in form {:db/id \"x\", :user/email \"bob@x\"}"},
      {"[[:db/add 8796093022209 :user/age 1] [:db/add 8796093022209 :user/age 2]]", "two values for :user/age of 8796093022209: 1 and 2 in form [:db/add 8796093022209 :user/age 2]"},
      {"[[:db/add 8796093022209 :user/name \"Ann\"] [:db/retract 8796093022209 :user/name \"Ann\"]]", ":user/name \"Ann\" of 8796093022209 is both asserted and retracted in form [:db/retract 8796093022209 :user/name \"Ann\"]"},
      {"[[:db/add 8796093022209 :user/friends \"y\"]]", "tempid \"y\" has no assertions: a new entity needs at least one attribute in form [:db/add 8796093022209 :user/friends \"y\"]"},
      {"[{:db/id \"a\" :db/id \"b\" :user/age 1}]", "the map has :db/id twice in form {:db/id \"a\", :db/id \"b\", :user/age 1}"},
      {"[[:db/add \"x\" :user/ssn \"123\"]]", "attribute :user/ssn is protected: value \"123\" must be sealed in form [:db/add \"x\" :user/ssn \"123\"]"},
      {"[[:db/add \"x\" :user/name #zetrel/sealed {:class 500 :epoch 0 :vtype :string :body \"00\"}]]", "sealed value for attribute :user/name, which is not protected in form [:db/add \"x\" :user/name #zetrel/sealed {:class 500, :epoch 0, :vtype :string, :body \"00\"}]"},
      {"[[:db/add \"x\" :user/ssn #zetrel/sealed {:class 500 :epoch 0 :vtype :long :body \"00\"}]]", "sealed value of type long does not fit attribute :user/ssn of type string in form [:db/add \"x\" :user/ssn #zetrel/sealed {:class 500, :epoch 0, :vtype :long, :body \"00\"}]"},
      {"[[:db/add \"x\" :user/ssn #zetrel/sealed {:class 501 :epoch 0 :vtype :string :body \"00\"}]]", "sealed value of class 501 does not fit attribute :user/ssn, which was never protected under that class in form [:db/add \"x\" :user/ssn #zetrel/sealed {:class 501, :epoch 0, :vtype :string, :body \"00\"}]"},
      {"[[:db/add \"x\" :user/ssn #zetrel/sealed {:class 500}]]", "bad sealed value #zetrel/sealed {:class 500} in form [:db/add \"x\" :user/ssn #zetrel/sealed {:class 500}]"},
      {"[{:db/ident :user/x :db/valueType :db.type/text}]", "unknown value type :db.type/text; the types are boolean, long, double, instant, uuid, keyword, string, bytes and ref in form {:db/ident :user/x, :db/valueType :db.type/text}"},
      {"[{:db/ident :user/x :db/valueType :string :db/cardinality :db.cardinality/few}]", "unknown cardinality :db.cardinality/few; use :db.cardinality/one or :db.cardinality/many in form {:db/ident :user/x, :db/valueType :string, :db/cardinality :db.cardinality/few}"},
      {"[{:db/ident :user/x :db/valueType :string :db/unique :db.unique/maybe}]", "unknown uniqueness :db.unique/maybe; use :db.unique/identity or :db.unique/value in form {:db/ident :user/x, :db/valueType :string, :db/unique :db.unique/maybe}"},
      {"[[:db/add :user/age :db/valueType :db.type/string]]", "cannot change the value type of :user/age from long to string in form [:db/add :user/age :db/valueType :db.type/string]"},
      {"[{:db/ident :user/x :db/cardinality :db.cardinality/many}]", ":db/cardinality applies to attributes; entity 1012 has no :db/valueType in form {:db/ident :user/x, :db/cardinality :db.cardinality/many}"},
      {"[{:db/ident :user/x :db/valueType :string :db/isComponent true}]", ":db/isComponent needs a ref attribute; 1012 holds string values in form {:db/ident :user/x, :db/valueType :string, :db/isComponent true}"},
      {"[[:db/add :user/name :db/protection 777]]", "protection class 777 is not defined in form [:db/add :user/name :db/protection 777]"},
      {"[[:db/add 8796093022209 :db/valueType :db.type/string]]", ":db/valueType describes attributes, which live in partition 0; entity 8796093022209 is not one in form [:db/add 8796093022209 :db/valueType :db.type/string]"},
      {"[[:db/retract :user/name :db/valueType :db.type/string]]", "the value type of :user/name cannot be retracted in form [:db/retract :user/name :db/valueType :db.type/string]"},
      {"[[:db/retract :user/name :db/ident :user/name]]", "idents cannot be retracted: :user/name of entity 1001 in form [:db/retract :user/name :db/ident :user/name]"},
      {"[[:db/add :db/ident :db/cardinality :db.cardinality/many]]", "attribute :db/ident is built in and cannot be changed in form [:db/add :db/ident :db/cardinality :db.cardinality/many]"},
      {"[[:db/add :db/current-tx :db/txInstant #inst 1]]", "transaction instant #inst 1 is not after the previous transaction's #inst 2 in form [:db/add :db/current-tx :db/txInstant #inst 1]"},
      {"[[:db/add 8796093022209 :db/txInstant #inst 100]]", ":db/txInstant can only be asserted on the transaction entity (:db/current-tx) in form [:db/add 8796093022209 :db/txInstant #inst 100]"},
      {"[[:db/retractEntity 4398046511105]]", "transaction entities cannot be retracted: 4398046511105 in form [:db/retractEntity 4398046511105]"},
      {"[[:db/add 4398046511200 :db/doc \"x\"]]", "entity 4398046511200 is the transaction entity of a later transaction in form [:db/add 4398046511200 :db/doc \"x\"]"},
  };
  // The shared prefix is added here so the table holds only the reason.
  for (const auto& [forms, reason] : cases)
    EXPECT_EQ(rejection(forms), std::string("transaction rejected: ") + reason);
}

// An upserting tempid answers with the existing entity, and new ones take ids in order: "a" is
// Ann, "n" is kUser + 7 and "m" is kUser + 8, although "m" is used as a friend before its own map
// appears.
TEST_F(TxProcessorTest, TempidsAnswerTheirEntities) {
  const auto r = run(R"([{:db/id "a" :user/email "ann@x"} {:db/id "n" :user/name "N" :user/friends ["a" "m"]}
                        {:db/id "m" :user/name "M"} [:db/add :db/current-tx :db/doc "d"]])");
  ASSERT_TRUE(r) << r.error().message;
  // The transaction entity is listed under "zetrel.tx" even though the form called it
  // :db/current-tx. It is transaction 3 because the fixture committed two.
  const std::map<std::string, EntityId> expected = {
      {"a", kAnn}, {"n", EntityId(kUser + 7)}, {"m", EntityId(kUser + 8)}, {"zetrel.tx", EntityId::tx(3)}};
  EXPECT_EQ(r->tempids, expected);
  // Pins the rule that lines() and the size checks build on: the first datom is the transaction's
  // instant, asserted on the transaction itself.
  EXPECT_EQ(r->datoms[0], core::Datom(EntityId::tx(3), db::attr_id::kTxInstant, Value::instant(3), EntityId::tx(3), true));
}

// The caller proposes instant 3, but the form's 5000 wins, which is allowed because it is later
// than the previous instant 2. The string "zetrel.tx" names the transaction entity here, so no new
// entity is made.
TEST_F(TxProcessorTest, AssertedInstantReplacesTheCallers) {
  const auto r = run("[[:db/add \"zetrel.tx\" :db/txInstant #inst 5000]]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tx_instant, 5000);
  // The asserted instant takes the place of the usual first datom. A size of 2 would mean the
  // transaction carried two instants.
  ASSERT_EQ(r->datoms.size(), 1u);
  EXPECT_EQ(r->datoms[0].v(), Value::instant(5000));
}

// Each step relies on the commits before it, so the order can't be changed. Uniqueness and
// cardinality are switched in one transaction and then tested by the next.
TEST_F(TxProcessorTest, SchemaChangesTakeEffectInTheNextTransaction) {
  const ProcessedTx created = commit(
      "[{:db/ident :user/nick :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/unique :db.unique/value}]");
  // The map has no :db/id and no form names the transaction entity, so there is no tempid to
  // answer.
  EXPECT_EQ(created.tempids.size(), 0u);
  EXPECT_EQ(db_.idents().entid(Keyword("user", "nick")), EntityId(1012));
  commit("[[:db/add 8796093022209 :user/nick \"a\"]]");
  EXPECT_EQ(rejection("[[:db/add 8796093022210 :user/nick \"a\"]]"),
            "transaction rejected: unique value conflict: :user/nick \"a\" is held by 8796093022209 in form "
            "[:db/add 8796093022210 :user/nick \"a\"]");
  commit("[[:db/add :user/nick :db/cardinality :db.cardinality/many]]");
  EXPECT_EQ(db_.schema().get(EntityId(1012))->cardinality, core::Cardinality::Many);
  // With cardinality many in force, "b" joins "a" instead of replacing it. Those two values are
  // what makes the change back to cardinality one fail in the next check.
  commit("[[:db/add 8796093022209 :user/nick \"b\"]]");
  EXPECT_EQ(rejection("[[:db/add :user/nick :db/cardinality :db.cardinality/one]]"),
            "transaction rejected: cannot make :user/nick cardinality one: entity 8796093022209 holds several values "
            "in form [:db/add :user/nick :db/cardinality :db.cardinality/one]");
  EXPECT_TRUE(run("[[:db/add :user/name :db/unique :db.unique/identity]]"));  // Ann and Bob differ
  // Gives Bob the age Ann already has, so that 30 has two holders and :user/age can no longer
  // become unique.
  commit("[[:db/add 8796093022210 :user/age 30]]");
  EXPECT_EQ(rejection("[[:db/add :user/age :db/unique :db.unique/value]]"),
            "transaction rejected: cannot make :user/age unique: 30 is held by both 8796093022209 and 8796093022210 "
            "in form [:db/add :user/age :db/unique :db.unique/value]");
}

// After the rename both keywords lead to entity 1001, so forms written with the old name go on
// working. The expected lines all read :user/full-name because name() asks for the current ident
// of the id.
TEST_F(TxProcessorTest, RenameKeepsTheOldIdent) {
  commit("[[:db/add :user/name :db/ident :user/full-name]]");
  EXPECT_EQ(db_.idents().entid(Keyword("user", "full-name")), EntityId(1001));
  EXPECT_EQ(db_.idents().entid(Keyword("user", "name")), EntityId(1001));
  const ProcessedTx r = commit("[[:db/add 8796093022209 :user/name \"Annie\"] [:db/add 8796093022210 :user/full-name \"Bobby\"]]");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"- ann :user/full-name \"Ann\"", "+ ann :user/full-name \"Annie\"",
                                                "- bob :user/full-name \"Bob\"", "+ bob :user/full-name \"Bobby\""}));
}

TEST_F(TxProcessorTest, SealedValuesAreStoredOpaque) {
  const std::string add = std::string("[[:db/add 8796093022209 :user/ssn ") + kSealed + "]]";
  const ProcessedTx r = commit(add);
  // One datom for the instant and one for the sealed value.
  ASSERT_EQ(r.datoms.size(), 2u);
  EXPECT_EQ(r.datoms[1].v().kind(), Value::Kind::Sealed);
  EXPECT_EQ(r.datoms[1].v().as_sealed().class_, kPii);
  // The same sealed bytes again: redundant; cas and lookups compare bytes.
  EXPECT_EQ(run(add)->datoms.size(), 1u);
  // The expected old value is the stored sealed value and the new one has another body, so the
  // swap succeeds.
  const auto cas = run(std::string("[[:db/cas 8796093022209 :user/ssn ") + kSealed + " " +
                       R"(#zetrel/sealed {:class 500 :epoch 0 :vtype :string :body "0b"}]])");
  ASSERT_TRUE(cas) << cas.error().message;
  // The instant, the retraction of the old sealed value and the assertion of the new one.
  EXPECT_EQ(cas->datoms.size(), 3u);
  // A retraction may name the plaintext a value had before protection.
  EXPECT_TRUE(run("[[:db/retract 8796093022209 :user/ssn \"123\"]]"));
}

// The result gets its own interner, so readers of the existing database see no change until the
// transaction is applied.
TEST_F(TxProcessorTest, NewKeywordsGoToACopyOfTheInterner) {
  const std::size_t before = db_.interner().size();
  const auto r = run("[{:db/id 8796093022210 :user/tags [:zz :a :yy]}]");
  ASSERT_TRUE(r) << r.error().message;
  // New keywords are listed in order of first use. The known :a between them is left out and takes
  // no id.
  EXPECT_EQ(r->new_keywords, (std::vector<Keyword>{Keyword(std::nullopt, "zz"), Keyword(std::nullopt, "yy")}));
  EXPECT_EQ(db_.interner().size(), before);
  EXPECT_FALSE(db_.interner().get(Keyword(std::nullopt, "zz")));
  // Ids continue from the old size: with n keywords before, :zz gets n and :yy gets n + 1.
  EXPECT_EQ(r->interner->get(Keyword(std::nullopt, "zz")), before);
  EXPECT_EQ(r->interner->get(Keyword(std::nullopt, "yy")), before + 1);
  const auto known = run("[{:db/id 8796093022210 :user/tags [:a]}]");
  EXPECT_TRUE(known->new_keywords.empty());
  // Without new keywords no copy is made and the very same interner comes back. apply() counts on
  // this when it skips with_naming().
  EXPECT_EQ(known->interner, db_.shared_interner());
}

// Counters carried from one transaction to the next must equal those rebuilt from the datoms
// alone, so that they can be recovered by replaying history.
TEST_F(TxProcessorTest, CountersAreThoseOfTheCommittedDatoms) {
  commit(R"([{:db/id "p" :user/name "P"} {:db/ident :user/extra :db/valueType :db.type/long}
            [:db/add 8796093022300 :user/name "explicit"]])");
  EntityCounters replayed;
  replayed.observe_all(committed_);
  EXPECT_EQ(replayed, counters_);
  // The new attribute :user/extra took 1012, the first id after the eleven from setup.
  EXPECT_EQ(counters_.next_schema, 1013u);
  // 8796093022300 is kUser + 92. Although "p" is written first, it gets kUser + 93, past the
  // explicit id, which leaves 94 as the next.
  EXPECT_EQ(counters_.next_user, 94u);  // "p" came after the explicit kUser + 92
  // An explicit id in entity position is never handed out; one only in
  // value position (a forward reference) may be.
  const auto r = run(R"([{:db/id "q" :user/name "Q"} [:db/add 8796093022310 :user/name "e"]
                        [:db/add "q" :user/friends 8796093022311]])");
  ASSERT_TRUE(r) << r.error().message;
  // 8796093022310 is kUser + 102 in entity position, so "q" gets 103. That is also the id
  // 8796093022311 written as the friend: being only a value it did not reserve the number, so the
  // reference ends up pointing at "q" itself.
  EXPECT_EQ(r->tempids.at("q"), EntityId(kUser + 103));
}

// The protection class sits at 1001 but appears in no datom, and the counters are fresh, so only
// the schema shows that the id is taken. The new attribute must therefore move on to 1002.
TEST(TxProcessorAllocation, SchemaEntitiesSkipIdsTheSchemaUses) {
  const db::Db db = empty_db(1001);
  const auto r = process_transaction(db, edn_of("[{:db/id \"a\" :db/ident :x/a :db/valueType :db.type/long}]"), 1, 1,
                                     0, EntityCounters{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tempids.at("a"), EntityId(1002));
}

// Builds the forms as a tree and hands them to the Edn overload of run(), with no text to parse.
TEST_F(TxProcessorTest, TooLargeTransactionsAreRefused) {
  edn::EdnVec values;
  // The bound is inclusive, which gives 100001 references, one over the limit of 100000. The ids
  // all differ, so none are dropped as duplicates. The entities need not exist, since a ref value
  // may point forward.
  for (std::uint64_t i = 0; i <= kMaxTxDatoms; ++i) values.push_back(edn::Edn::long_(static_cast<std::int64_t>(kUser + 1000 + i)));
  edn::EdnMap pairs;
  pairs.emplace_back(edn::Edn::keyword("user/friends"), edn::Edn::vector(std::move(values)));
  const auto r = run(edn::Edn::vector({edn::Edn::map(std::move(pairs))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "transaction rejected: transaction too large: 100001 datoms, the limit is 100000");
}

// Puts each odd value into each position a form can have, in place of the $. The main check is
// that every combination returns at all.
TEST_F(TxProcessorTest, OddInputIsRefusedNeverACrash) {
  const char* odd[] = {"nil", "true", "-7", "1.5", "\"s\"", ":k", ":db/id", "sym", "[]", "[1]", "[1 2 3]", "[[[]]]",
                       "()", "{}", "{:db/id nil}", "#{}", "#eid -1", "#eid \"x\"", "#inst \"x\"", "#uuid \"zz\"",
                       "#bytes \"abc\"", "#zetrel/sealed 5", "#x {}", "[:user/email]", "[:user/email nil]",
                       "[:db/ident 5]", "{:user/age {:user/age 1}}", "[:db/add]"};
  const char* shapes[] = {"[[:db/add $ :user/age 1]]", "[[:db/add 8796093022209 $ 1]]",
                          "[[:db/add 8796093022209 :user/friends $]]", "[[:db/retract 8796093022209 :user/age $]]",
                          "[[:db/cas 8796093022209 :user/age $ 1]]", "[[:db/retractEntity $]]", "[{:db/id $ :user/age 1}]",
                          "[{:db/id \"x\" :user/friends $}]", "[{:db/id \"x\" :user/tags $}]", "[$]", "$"};
  for (const char* shape : shapes) {
    for (const char* o : odd) {
      std::string text = shape;
      text.replace(text.find('$'), 1, o);
      const auto r = run(text);
      // Some combinations are valid, for instance the string "s" as an entity is an ordinary
      // tempid, so acceptance is no failure. A rejection must start with the usual prefix, which
      // rfind with position 0 tests without searching the rest of the text.
      if (!r) EXPECT_EQ(r.error().message.rfind("transaction rejected: ", 0), 0u) << text;
    }
  }
  std::string deep = "{:item/name \"x\"}";
  // Wraps the innermost map 100 times, well past the limit of 64 levels. Only the start of the
  // message is compared, as the quoted form after it is left out.
  for (int i = 0; i < 100; ++i) deep = "{:order/items " + deep + "}";
  EXPECT_EQ(rejection("[" + deep + "]").rfind("transaction rejected: entity maps nested deeper than 64 in form ", 0), 0u);
}

// The people workload through forms gives the datoms of load_transactions.
void expect_workload_datoms(bench::PeopleIds ids, bool schema_by_forms) {
  // Uses ASSERT checks throughout, which is possible only because this helper returns void. A
  // failure leaves the helper at once, so later transactions are not run on a state that already
  // differs.
  const std::vector<bench::Person> people = bench::generate_people(1000);
  core::KeywordInterner expected_interner;
  // The reference result: one list of datoms per transaction, without instants. It fills an
  // interner of its own, whose keyword ids need not match those of the processor.
  const auto expected = bench::load_transactions(people, bench::PeopleAttrs{}, expected_interner);

  db::Db db;
  EntityCounters counters;
  std::uint64_t t = 0;
  // With schema forms the attributes cost a transaction, so t is 1 before the first people are
  // added and they start at t = 2. In the other branch the schema is put in place directly and the
  // people start at t = 1.
  if (schema_by_forms) {
    db = db::Db::with_schema({}).with_naming({}, std::make_shared<core::KeywordInterner>());
    const auto r = process_transaction(db, bench::people_schema_forms(), ++t, 1, 0, counters);
    ASSERT_TRUE(r) << r.error().message;
    db = db.with_naming(db.idents(), r->interner).with_transaction_at(t, r->tx_instant, r->datoms);
    counters = r->counters;
    const char* names[] = {"name", "last-name", "sex", "age", "salary", "follows"};
    // The datom comparison below includes attribute ids, so the forms must give the six attributes
    // the same ids as PeopleAttrs. This catches a change in form order before it shows up as a
    // long list of datom differences.
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(db.idents().entid(Keyword("person", names[i])), EntityId(1001 + i));
  } else {
    core::Schema schema;
    core::Idents idents;
    bench::add_people_schema(bench::PeopleAttrs{}, schema, idents);
    db = db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
  }
  // Renders keywords by name, since equal keywords may have different ids in the two interners.
  // The transaction of a datom is not part of the text, which lets both schema branches share one
  // expectation although their t values differ by one.
  auto show = [](const core::Datom& d, const core::KeywordInterner& interner) {
    std::string v = d.v().kind() == Value::Kind::Keyword ? interner.resolve(d.v().as_keyword())->to_string() : d.v().debug();
    return d.e().to_string() + " " + d.a().to_string() + " " + v + (d.added() ? " +" : " -");
  };
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const std::size_t begin = k * bench::kPeoplePerTransaction;
    // Takes the slice of people for transaction k. The min keeps the last slice from running past
    // the end when the people do not divide evenly.
    const auto forms = bench::people_forms(people, begin, std::min(people.size(), begin + bench::kPeoplePerTransaction), ids);
    ++t;
    // Instants simply follow t, with t - 1 as the previous one. This also fits the schema
    // transaction, which ran at t = 1 with instant 1.
    const auto r = process_transaction(db, forms, t, static_cast<std::int64_t>(t), static_cast<std::int64_t>(t - 1), counters);
    ASSERT_TRUE(r) << r.error().message;
    // The extra datom is the :db/txInstant that the reference lists lack, which is also why the
    // loop compares i + 1 with i.
    ASSERT_EQ(r->datoms.size(), expected[k].size() + 1);
    for (std::size_t i = 0; i < expected[k].size(); ++i)
      ASSERT_EQ(show(r->datoms[i + 1], *r->interner), show(expected[k][i], expected_interner)) << "tx " << k << " datom " << i;
    // Interner, datoms and counters all move forward together, as in the fixture's apply(). Later
    // transactions need the counters to continue the ids from where this one stopped.
    db = db.with_naming(db.idents(), r->interner).with_transaction_at(t, r->tx_instant, r->datoms);
    counters = r->counters;
  }
}

// The forms carry the entity ids themselves, so this checks the translation of forms into datoms
// apart from id allocation.
TEST(TxProcessorWorkload, ExplicitIdsGiveTheWorkloadsDatoms) { expect_workload_datoms(bench::PeopleIds::Explicit, false); }

// Here the ids come from the processor's counters. Since the comparison covers entity ids, it
// passes only if allocation follows the order of the people across all transactions, and the
// schema transaction uses up no user ids.
TEST(TxProcessorWorkload, TempidsGivePersonNTheIdN) { expect_workload_datoms(bench::PeopleIds::Tempids, true); }

}  // namespace
}  // namespace zetrel::transactor
