// EDN text -> transaction data run against a small database: a schema of
// every value type, unique, component and protected attributes, and a few
// entities. Any text must end in a read error, a processed transaction or a
// rejection; beyond not crashing, a processed transaction must:
//  - come out the same when run a second time (the processor is a pure
//    function of its inputs), as must a rejection's message;
//  - start with the :db/txInstant datom of the transaction entity, carry
//    that transaction on every datom and stay within the datom limit;
//  - leave the counters where observing its datoms leaves the input
//    counters (which is what replaying the log relies on).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "edn/edn_reader.h"
#include "transactor/tx_processor.h"

namespace {

using namespace zetrel;
using transactor::EntityCounters;
using transactor::ProcessedTx;

// The attributes become 1001.. in this order; the entities are the first
// of partition 2.
constexpr std::string_view kSchemaForms = R"([
  {:db/ident :user/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :user/age :db/valueType :db.type/long :db/cardinality :db.cardinality/one :db/index true}
  {:db/ident :user/email :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
  {:db/ident :user/handle :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/unique :db.unique/value}
  {:db/ident :user/friends :db/valueType :db.type/ref :db/cardinality :db.cardinality/many}
  {:db/ident :user/tags :db/valueType :db.type/keyword :db/cardinality :db.cardinality/many}
  {:db/ident :order/items :db/valueType :db.type/ref :db/cardinality :db.cardinality/many :db/isComponent true}
  {:db/ident :item/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :user/ssn :db/valueType :db.type/string :db/cardinality :db.cardinality/one :db/protection :class/pii}
  {:db/ident :user/score :db/valueType :db.type/double :db/cardinality :db.cardinality/one :db/noHistory true}
  {:db/ident :user/active :db/valueType :db.type/boolean :db/cardinality :db.cardinality/one}
  {:db/ident :user/born :db/valueType :db.type/instant :db/cardinality :db.cardinality/one}
  {:db/ident :user/id :db/valueType :db.type/uuid :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
  {:db/ident :user/photo :db/valueType :db.type/bytes :db/cardinality :db.cardinality/one}
  {:db/ident :user/best-friend :db/valueType :db.type/ref :db/cardinality :db.cardinality/one}])";

constexpr std::string_view kDataForms = R"([
  {:db/id "ann" :user/name "Ann" :user/age 30 :user/email "ann@x" :user/handle "ann" :user/tags [:a :b]}
  {:db/id "bob" :user/name "Bob" :user/email "bob@x" :user/friends ["ann"] :user/best-friend "ann"}
  {:db/id "order" :order/items [{:item/name "i1"} {:item/name "i2"}]}])";

constexpr std::int64_t kInstant = 1'000'000;

struct Base {
  db::Db db;
  EntityCounters counters;
};

Base commit(Base base, std::string_view forms, std::int64_t instant) {
  auto tx_data = edn::read_edn(forms);
  if (!tx_data) std::abort();
  auto r = transactor::process_transaction(base.db, *tx_data, base.db.basis_t() + 1, instant, instant - 1,
                                           base.counters);
  if (!r) {
    std::fprintf(stderr, "fixture transaction refused: %s\n", r.error().message.c_str());
    std::abort();
  }
  if (!r->new_keywords.empty()) base.db = base.db.with_naming(base.db.idents(), r->interner);
  base.db = base.db.with_transaction_at(base.db.basis_t() + 1, r->tx_instant, r->datoms);
  base.counters = r->counters;
  return base;
}

const Base& base() {
  static const Base value = [] {
    constexpr core::EntityId kPii{500};
    core::Schema schema;
    core::ProtectionClass pii;
    pii.id = kPii;
    pii.key_id = "pii";
    schema.insert_class(pii);
    core::Idents idents;
    idents.insert(core::Keyword("class", "pii"), kPii);
    Base b{db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>()), {}};
    b.counters.observe(kPii);
    b = commit(std::move(b), kSchemaForms, kInstant - 2);
    return commit(std::move(b), kDataForms, kInstant - 1);
  }();
  return value;
}

bool same(const ProcessedTx& a, const ProcessedTx& b) {
  return a.datoms == b.datoms && a.tempids == b.tempids && a.new_keywords == b.new_keywords &&
         a.tx_instant == b.tx_instant && a.counters == b.counters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto tx_data = edn::read_edn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tx_data) {
    (void)tx_data.error().message();
    return 0;
  }
  const Base& b = base();
  const std::uint64_t t = b.db.basis_t() + 1;
  const auto run = [&] {
    return transactor::process_transaction(b.db, *tx_data, t, kInstant + 1, kInstant, b.counters);
  };
  const auto r = run();
  const auto again = run();
  if (r.has_value() != again.has_value()) std::abort();
  if (!r) {
    if (r.error().message != again.error().message) std::abort();
    return 0;
  }
  if (!same(*r, *again)) std::abort();

  const core::EntityId tx = core::EntityId::tx(t);
  if (r->datoms.empty() || r->datoms.size() - 1 > transactor::kMaxTxDatoms) std::abort();
  if (r->datoms.front().e() != tx || !r->datoms.front().added()) std::abort();
  for (const core::Datom& d : r->datoms) {
    if (d.tx() != tx) std::abort();
  }
  EntityCounters observed = b.counters;
  observed.observe_all(r->datoms);
  if (!(observed == r->counters)) std::abort();
  if (!r->interner) std::abort();
  return 0;
}
