// Transaction forms against a small database: entity references, lookup
// refs, value positions of every type, tagged literals, the sealed-value
// form, coercion and the error texts.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../db/protect_fixture.h"
#include "core/datom.h"
#include "db/protect.h"
#include "forms/scalar_forms.h"
#include "forms/sealed_form.h"
#include "forms/tx_form_error.h"
#include "forms/tx_value.h"

namespace zetrel::forms {
namespace {

using core::EntityId;
using core::Keyword;
using core::Value;
using core::ValueType;
using edn::Edn;

// Checks how EDN forms in a transaction become typed values, entity references and sealed values,
// and what text a refusal carries. people() builds one small database whose ids, idents and
// interned keywords the tables rely on; read runs a form through tx_value and folds the result
// into an Outcome, to be compared with ok or err. Other tests call entity_ref, scalar_value,
// coerce and sealed_value directly. The last one seals a real value and searches the form and its
// errors for traces of the key.
constexpr EntityId kEmail{1001};   // Str, unique
constexpr EntityId kFriend{1002};  // Ref
constexpr EntityId kScore{1003};   // Double
constexpr EntityId kBorn{1004};    // Instant
constexpr EntityId kAge{1005};     // Long
constexpr EntityId kColor{1006};   // Keyword, indexed
constexpr EntityId kCode{1007};    // Long, neither indexed nor unique
constexpr EntityId kId{1008};      // Uuid
constexpr EntityId kPhoto{1009};   // Bytes
constexpr EntityId kNameless{1010};  // named by an ident but not in the schema
constexpr EntityId kAnn{2 * EntityId::kTxBase + 1};

Edn kw(std::string_view text) { return Edn::keyword(text); }
Edn vec(std::vector<Edn> items) { return Edn::vector(std::move(items)); }
Edn tagged(std::string_view tag, Edn value) { return Edn::tagged(std::string(tag), std::move(value)); }

// kNameless gets an ident but no definition here, which makes :person/nameless fail with its id,
// EntityId(1010), while :person/unknown fails with its keyword. Ann carries a unique value, an
// indexed one and a plain one, a datom for each way of finding her.
db::Db people() {
  core::Schema schema;
  // The two flags are independent: kEmail is unique without being marked indexed, kColor is
  // indexed without being unique, and kCode is neither. The lookup-ref tests need all three.
  auto def = [&](EntityId id, ValueType type, bool indexed = false, bool unique = false) {
    core::Attribute a = db::testing::attribute(id, type);
    a.indexed = indexed;
    if (unique) a.unique = core::Unique::Identity;
    schema.insert(a);
  };
  def(kEmail, ValueType::Str, false, true);
  def(kFriend, ValueType::Ref);
  def(kScore, ValueType::Double);
  def(kBorn, ValueType::Instant);
  def(kAge, ValueType::Long);
  def(kColor, ValueType::Keyword, true);
  def(kCode, ValueType::Long);
  def(kId, ValueType::Uuid);
  def(kPhoto, ValueType::Bytes);

  core::Idents idents;
  const std::pair<const char*, EntityId> names[] = {
      {"person/email", kEmail}, {"person/friend", kFriend}, {"person/score", kScore}, {"person/born", kBorn},
      {"person/age", kAge},     {"person/color", kColor},   {"person/code", kCode},   {"person/id", kId},
      {"person/photo", kPhoto}, {"person/nameless", kNameless}, {"person/ann", kAnn},
  };
  for (const auto& [name, id] : names) idents.insert(Keyword::parse(name), id);
  // A keyword datom holds the interned id, not the text, so red has to be interned before the
  // datoms are built, and the same interner has to go into with_naming. With another interner the
  // stored id could stand for a different keyword or none.
  auto interner = std::make_shared<core::KeywordInterner>();
  const std::uint64_t red = interner->intern(Keyword("color", "red"));
  interner->intern(Keyword("color", "blue"));  // known, but nobody is blue

  const EntityId tx = EntityId::tx(1);
  const std::vector<core::Datom> datoms = {
      {kAnn, kEmail, Value::str("ann@example.com"), tx, true},
      {kAnn, kColor, Value::keyword(red), tx, true},
      {kAnn, kCode, Value::long_(7), tx, true},
  };
  return db::Db::with_schema(schema).with_naming(idents, interner).apply_transaction(1, datoms);
}

struct Outcome {
  std::optional<Value> value;
  std::string error;  // the message when there is no value
};

// The interner is new for each call, so a keyword id in the result means nothing once the call
// returns. Tables that go through here therefore expect no plain keyword as a value;
// KeywordsAreInternedIntoTheCallersInterner covers that with an interner it keeps.
Outcome read(const db::Db& db, EntityId attr, const Edn& edn) {
  core::KeywordInterner interner;
  const auto got = tx_value(db, interner, attr, edn);
  if (got) return {*got, {}};
  return {std::nullopt, got.error().message()};
}

void expect_outcomes(const db::Db& db, EntityId attr, const std::vector<std::pair<Edn, Outcome>>& cases) {
  for (const auto& [edn, want] : cases) {
    SCOPED_TRACE(edn.to_string());
    const Outcome got = read(db, attr, edn);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.error, want.error);
  }
}

Outcome ok(Value v) { return {std::move(v), {}}; }
Outcome err(std::string message) { return {std::nullopt, std::move(message)}; }

// For a Ref attribute the form is read as an entity position. Numbers from zero up, plain or
// tagged #eid, become ids, and idents are resolved, but strings and :db/current-tx denote tempids,
// which this path leaves to the client. A keyword that is no ident is reported as an unknown
// attribute even though an entity was wanted.
TEST(TxValue, RefAttributePositions) {
  const db::Db db = people();
  expect_outcomes(
      db, kFriend,
      {
          {Edn::long_(42), ok(Value::ref(EntityId(42)))},
          {Edn::long_(-1), err("bad entity position: -1")},
          {tagged("eid", Edn::long_(5)), ok(Value::ref(EntityId(5)))},
          {tagged("eid", Edn::long_(-5)), err("bad entity position: #eid -5")},
          {tagged("inst", Edn::long_(5)), err("bad entity position: #inst 5")},
          {Edn::str("t1"), err("bad value value-position tempid \"t1\" must be resolved by the client")},
          {kw("db/current-tx"), err("bad value value-position tempid \"zetrel.tx\" must be resolved by the client")},
          {kw("person/ann"), ok(Value::ref(kAnn))},
          {kw("person/nobody"), err("unknown attribute :person/nobody")},
          {Edn::nil(), err("bad entity position: nil")},
          {Edn::double_(1.5), err("bad entity position: 1.5")},
          {Edn::map({}), err("bad entity position: {}")},
      });
}

// The error tells how far a lookup ref got. A vector of three items or none is a bad entity
// position, and a first item that is no keyword is a bad attribute position; an unknown ident, an
// id without a schema entry and an unreadable value have their own texts. Past these, a lookup
// that finds no entity did not resolve, whether its keyword is interned but unused (blue) or not
// interned at all (green).
TEST(TxValue, LookupRefs) {
  const db::Db db = people();
  expect_outcomes(
      db, kFriend,
      {
          {vec({kw("person/email"), Edn::str("ann@example.com")}), ok(Value::ref(kAnn))},
          {vec({kw("person/email"), Edn::str("nobody")}),
           err("bad value lookup ref [:person/email \"nobody\"] did not resolve")},
          // Through aevt: the attribute is neither indexed nor unique.
          {vec({kw("person/code"), Edn::long_(7)}), ok(Value::ref(kAnn))},
          // Keywords are looked up in the database's interner, never added.
          {vec({kw("person/color"), kw("color/red")}), ok(Value::ref(kAnn))},
          {vec({kw("person/color"), kw("color/blue")}),
           err("bad value lookup ref [:person/color :color/blue] did not resolve")},
          {vec({kw("person/color"), kw("color/green")}),
           err("bad value lookup ref [:person/color :color/green] did not resolve")},
          {vec({kw("person/email"), Edn::str("a"), Edn::long_(1)}),
           err("bad entity position: [:person/email \"a\" 1]")},
          {vec({}), err("bad entity position: []")},
          {vec({Edn::long_(5), Edn::str("x")}), err("bad transaction form: attribute position 5")},
          {vec({kw("person/unknown"), Edn::long_(1)}), err("unknown attribute :person/unknown")},
          {vec({kw("person/nameless"), Edn::long_(1)}), err("unknown attribute EntityId(1010)")},
          {vec({kw("person/email"), Edn::nil()}), err("bad value [:person/email nil]")},
      });
  EXPECT_FALSE(db.interner().get(Keyword("color", "green")).has_value());
}

// A Long becomes the Double or Instant the attribute asks for, while other mismatches keep their
// own type. A #uuid is read as one hexadecimal number: ff fills only the low word, and leading
// zeros past 32 digits are allowed because the value still fits in 128 bits, while a 1 before 32 f
// digits overflows and is refused. A #bytes text is read in pairs, so 0af with its odd length
// fails.
TEST(TxValue, ScalarPositionsAreReadAndCoerced) {
  const db::Db db = people();
  const struct {
    EntityId attr;
    Edn edn;
    Outcome want;
  } cases[] = {
      {kScore, Edn::long_(3), ok(Value::double_(3.0))},
      {kBorn, Edn::long_(1000), ok(Value::instant(1000))},
      {kAge, Edn::double_(1.5), ok(Value::double_(1.5))},  // mismatches are left for later
      {kEmail, Edn::long_(5), ok(Value::long_(5))},
      {kEmail, Edn::str("x"), ok(Value::str("x"))},
      {kAge, Edn::boolean(true), ok(Value::boolean(true))},
      {kBorn, tagged("inst", Edn::long_(-7)), ok(Value::instant(-7))},
      {kId, tagged("uuid", Edn::str("000102030405060708090a0b0c0d0e0F")),
       ok(Value::uuid({0x0001020304050607, 0x08090a0b0c0d0e0f}))},
      {kId, tagged("uuid", Edn::str("0000ffffffffffffffffffffffffffffffff")),
       ok(Value::uuid({~std::uint64_t{0}, ~std::uint64_t{0}}))},
      {kId, tagged("uuid", Edn::str("ff")), ok(Value::uuid({0, 0xff}))},
      {kId, tagged("uuid", Edn::str("00010203-0405-0607-0809-0a0b0c0d0e0f")),
       err("bad value #uuid \"00010203-0405-0607-0809-0a0b0c0d0e0f\"")},
      {kId, tagged("uuid", Edn::str("1ffffffffffffffffffffffffffffffff")),
       err("bad value #uuid \"1ffffffffffffffffffffffffffffffff\"")},
      {kId, tagged("uuid", Edn::str("")), err("bad value #uuid \"\"")},
      {kPhoto, tagged("bytes", Edn::str("0aFF")), ok(Value::bytes(core::ByteVec{0x0a, 0xff}))},
      {kPhoto, tagged("bytes", Edn::str("")), ok(Value::bytes(core::ByteVec{}))},
      {kPhoto, tagged("bytes", Edn::str("0af")), err("bad value #bytes \"0af\"")},
      {kPhoto, tagged("bytes", Edn::str("0g")), err("bad value #bytes \"0g\"")},
      {kPhoto, tagged("bytes", Edn::long_(1)), err("bad value #bytes 1")},
      {kAge, tagged("eid", Edn::long_(3)), ok(Value::ref(EntityId(3)))},
      {kAge, tagged("unknown", Edn::long_(3)), err("bad value #unknown 3")},
      {kAge, Edn::nil(), err("bad value nil")},
      {kAge, Edn::symbol("x"), err("bad value x")},
      {kAge, vec({Edn::long_(1)}), err("bad value [1]")},
      {EntityId(4242), Edn::long_(1), err("unknown attribute EntityId(4242)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edn.to_string());
    const Outcome got = read(db, c.attr, c.edn);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.error, c.want.error);
  }
}

TEST(TxValue, KeywordsAreInternedIntoTheCallersInterner) {
  const db::Db db = people();
  core::KeywordInterner interner;  // fresh: knows nothing of the database's keywords
  const auto green = tx_value(db, interner, kColor, kw("color/green"));
  ASSERT_TRUE(green.has_value());
  // The expected id comes from the interner after the call, so value() throws unless tx_value
  // really added the keyword. Reading the same keyword again has to give the same id, not a second
  // entry.
  EXPECT_EQ(*green, Value::keyword(interner.get(Keyword("color", "green")).value()));
  EXPECT_EQ(tx_value(db, interner, kColor, kw("color/green")).value(), *green);
  EXPECT_FALSE(db.interner().get(Keyword("color", "green")).has_value());
}

TEST(AttrOf, KeywordsOnly) {
  const db::Db db = people();
  EXPECT_EQ(attr_of(db.idents(), kw("person/age")).value(), kAge);
  EXPECT_EQ(attr_of(db.idents(), kw("person/none")).error(), TxFormError::unknown_attribute(":person/none"));
  EXPECT_EQ(attr_of(db.idents(), Edn::str("person/age")).error().message(),
            "bad transaction form: attribute position \"person/age\"");
}

// entity_ref only says what a form denotes, so strings and :db/current-tx come back as tempids
// here, although tx_value refuses them in a value position.
TEST(EntityRefs, WhatEachFormDenotes) {
  const db::Db db = people();
  EXPECT_EQ(entity_ref(db, Edn::long_(0)).value(), EntityRef{EntityRef::Entity{EntityId(0)}});
  EXPECT_EQ(entity_ref(db, Edn::str("new")).value(), EntityRef{EntityRef::Tempid{"new"}});
  EXPECT_EQ(entity_ref(db, kw("db/current-tx")).value(), EntityRef{EntityRef::Tempid{"zetrel.tx"}});
  // The value of a lookup ref takes the attribute's type; no lookup happens yet.
  EXPECT_EQ(entity_ref(db, vec({kw("person/score"), Edn::long_(2)})).value(),
            (EntityRef{EntityRef::LookupRef{kScore, Value::double_(2.0)}}));
  // A keyword the database has not interned becomes the largest 64-bit id instead of an error.
  // entity_ref can then leave the interner alone, and the later lookup finds no datom, which is
  // how :color/green ends in "did not resolve" above.
  EXPECT_EQ(entity_ref(db, vec({kw("person/color"), kw("color/green")})).value(),
            (EntityRef{EntityRef::LookupRef{kColor, Value::keyword(std::numeric_limits<std::uint64_t>::max())}}));
}

TEST(TxFormError, MessagesByKind) {
  const std::pair<TxFormError, std::string> cases[] = {
      {TxFormError::bad_form("x"), "bad transaction form: x"},
      {TxFormError::unknown_op(":db/frob"), "unknown transaction op :db/frob"},
      {TxFormError::unknown_attribute(":a/b"), "unknown attribute :a/b"},
      {TxFormError::bad_entity("nil"), "bad entity position: nil"},
      {TxFormError::bad_value("nil"), "bad value nil"},
  };
  // The row number doubles as the expected kind, so the rows must stay in the order of the
  // enumerators, starting at 0.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
  }
}

core::Sealed sample_sealed(core::ByteVec body, EntityId cls = EntityId(17)) {
  return core::Sealed{cls, 2, ValueType::Str, core::SharedBytes(core::ByteSpan(body))};
}

// Keys have no namespace, as in :class. Entries keep the order given and repeated keys are not
// merged, which both the first-occurrence check and the printed error text in WhatTheMapMustHold
// depend on.
Edn sealed_map(std::vector<std::pair<std::string_view, Edn>> entries) {
  edn::EdnMap pairs;
  for (auto& [key, value] : entries) pairs.emplace_back(Edn::keyword(Keyword(std::nullopt, key)), std::move(value));
  return Edn::map(std::move(pairs));
}

TEST(SealedForm, WrittenInKeyOrderAndReadBack) {
  const core::Sealed s = sample_sealed({0x0A, 0xFF});
  const Edn form = sealed_to_edn(s);
  EXPECT_EQ(form.to_string(), "#zetrel/sealed {:body \"0aff\", :class 17, :epoch 2, :vtype :db.type/string}");
  EXPECT_EQ(sealed_value(form), s);
  EXPECT_EQ(sealed_value(form.tagged_value()), s);

  // A class id above the largest Long is written as the largest Long.
  const Edn huge = sealed_to_edn(sample_sealed({1}, EntityId(~std::uint64_t{0})));
  EXPECT_EQ(sealed_value(huge)->class_, EntityId(std::numeric_limits<std::int64_t>::max()));

  // As a value-position literal of any attribute type.
  core::KeywordInterner interner;
  EXPECT_EQ(scalar_value(form, interner), Value::sealed(s));
  EXPECT_EQ(read(people(), kAge, form).value, Value::sealed(s));
}

TEST(SealedForm, WhatTheMapMustHold) {
  const core::Sealed s = sample_sealed({0x0A, 0xFF});
  // Starts from the four entries that describe s and replaces the named ones. A nil override only
  // removes its key, which is how the rows without a body or class are made.
  auto with = [](std::vector<std::pair<std::string_view, Edn>> overrides) {
    std::vector<std::pair<std::string_view, Edn>> entries = {
        {"class", Edn::long_(17)}, {"epoch", Edn::long_(2)}, {"vtype", kw("db.type/string")}, {"body", Edn::str("0aff")}};
    for (auto& [key, value] : overrides) {
      // The old entry has to go before the new one is appended: sealed_value takes the first of
      // two equal keys, so the override would otherwise be ignored. The replacement lands at the
      // end, hence :epoch after :body in the error text below.
      std::erase_if(entries, [&](const auto& e) { return e.first == key; });
      if (!value.is_nil()) entries.emplace_back(key, std::move(value));
    }
    return sealed_map(std::move(entries));
  };
  // The epoch has to fit in 32 unsigned bits: 4294967295 is kept, 4294967296 and -1 are refused.
  // Of :vtype only the name part counts, so :string and :anything/string both mean Str, but the
  // case must match. A body may be hex text in either case or a #bytes literal, and extra keys are
  // ignored.
  const struct {
    Edn map;
    std::optional<core::Sealed> want;
  } cases[] = {
      {with({}), s},
      {with({{"body", Edn::str("0AFF")}}), s},
      {with({{"body", tagged("bytes", Edn::str("0aff"))}}), s},
      {with({{"vtype", kw("string")}}), s},
      {with({{"vtype", kw("anything/string")}}), s},
      {with({{"extra", Edn::long_(1)}}), s},
      {with({{"epoch", Edn::long_(4294967295)}}), core::Sealed{EntityId(17), 4294967295u, ValueType::Str, s.body}},
      {with({{"epoch", Edn::long_(4294967296)}}), std::nullopt},
      {with({{"epoch", Edn::long_(-1)}}), std::nullopt},
      {with({{"epoch", Edn::str("2")}}), std::nullopt},
      {with({{"class", Edn::long_(-1)}}), std::nullopt},
      {with({{"vtype", kw("db.type/text")}}), std::nullopt},
      {with({{"vtype", kw("db.type/String")}}), std::nullopt},
      {with({{"vtype", Edn::str("string")}}), std::nullopt},
      {with({{"body", Edn::str("0af")}}), std::nullopt},
      {with({{"body", tagged("uuid", Edn::str("0aff"))}}), std::nullopt},
      {with({{"body", Edn::nil()}}), std::nullopt},  // missing
      {with({{"class", Edn::nil()}}), std::nullopt},
      {Edn::vector({}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map.to_string());
    EXPECT_EQ(sealed_value(c.map), c.want);
  }

  // Of a repeated key the first occurrence counts.
  Edn repeated = sealed_map({{"class", Edn::long_(17)},
                             {"epoch", Edn::long_(2)},
                             {"epoch", Edn::long_(9)},
                             {"vtype", kw("string")},
                             {"body", Edn::str("0aff")}});
  EXPECT_EQ(sealed_value(repeated), s);

  // A malformed sealed literal is not a value.
  EXPECT_EQ(read(people(), kEmail, tagged("zetrel/sealed", with({{"epoch", Edn::long_(-1)}}))).error,
            "bad value #zetrel/sealed {:class 17, :vtype :db.type/string, :body \"0aff\", :epoch -1}");
}

TEST(ScalarForms, HexTypeNamesAndCoercion) {
  const std::pair<std::string_view, std::optional<core::ByteVec>> hex[] = {
      {"", core::ByteVec{}}, {"00ff", core::ByteVec{0, 255}}, {"AbCd", core::ByteVec{0xab, 0xcd}},
      {"abc", std::nullopt}, {"zz", std::nullopt},             {"0x", std::nullopt},
      {" 0", std::nullopt},
  };
  // Digits are taken two at a time in either case, so AbCd gives 0xab 0xcd, while an odd count, a
  // 0x prefix or a space gives nullopt.
  for (const auto& [text, want] : hex) EXPECT_EQ(decode_hex(text), want) << text;

  const std::pair<std::string_view, std::optional<ValueType>> names[] = {
      {"boolean", ValueType::Bool}, {"long", ValueType::Long},     {"double", ValueType::Double},
      {"instant", ValueType::Instant}, {"uuid", ValueType::Uuid}, {"keyword", ValueType::Keyword},
      {"string", ValueType::Str},   {"bytes", ValueType::Bytes},   {"ref", ValueType::Ref},
      {"String", std::nullopt},     {"str", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(value_type_named(text), want) << text;

  // What coerce does not convert comes back unchanged instead of failing, which leaves mismatches
  // for later. In these rows only a Long converts: -3 becomes an Instant but stays a Long for Ref,
  // where a negative number is no entity id.
  const struct {
    Value in;
    ValueType type;
    Value out;
  } coercions[] = {
      {Value::long_(3), ValueType::Double, Value::double_(3.0)},
      {Value::long_(-3), ValueType::Instant, Value::instant(-3)},
      {Value::long_(3), ValueType::Ref, Value::ref(EntityId(3))},
      {Value::long_(-3), ValueType::Ref, Value::long_(-3)},
      {Value::long_(3), ValueType::Str, Value::long_(3)},
      {Value::double_(3.0), ValueType::Long, Value::double_(3.0)},
      {Value::str("3"), ValueType::Long, Value::str("3")},
  };
  for (const auto& c : coercions) EXPECT_EQ(coerce(c.in, c.type), c.out) << c.in.debug();
}

TEST(ScalarForms, NoValueReadingForCollections) {
  core::KeywordInterner interner;
  // tx_value reports such a nullopt as a bad value. The last form has the sealed tag but a string
  // where the map belongs.
  for (const Edn& edn : {Edn::nil(), Edn::symbol("s"), Edn::list({}), vec({}), Edn::map({}), Edn::set({}),
                         tagged("zetrel/sealed", Edn::str("x"))})
    EXPECT_FALSE(scalar_value(edn, interner).has_value()) << edn.to_string();
}

// A sealed form and the errors about it carry ciphertext, never the key.
TEST(TxFormError, ShowsNoKeyMaterial) {
  const crypt::SharedSecretKey key = db::testing::key_from(0xA0);
  db::ClassKeys keys;
  keys.insert(db::testing::kPii, db::testing::kPiiEpoch, key);
  const core::Schema schema = db::testing::protected_schema();
  const core::KeywordInterner interner;
  const core::Sealed sealed =
      db::protect::seal_value(schema, keys, db::testing::kSsn, Value::str("Ann"), interner).value();
  const Edn form = sealed_to_edn(sealed);
  // sealed_to_edn writes :body first, so index 0 picks the ciphertext entry and leaves out class,
  // epoch and vtype. The form is thus refused while its error text still has ciphertext to print.
  Edn broken = tagged("zetrel/sealed", Edn::map({form.tagged_value().pairs()[0]}));  // :body only
  const db::Db db = people();
  // Besides the form itself, these are three refusals: a malformed literal, a sealed form where a
  // Ref attribute wants an entity, and one used as the value of a lookup ref.
  const std::string messages[] = {
      form.to_string(),
      read(db, kEmail, broken).error,
      read(db, kFriend, form).error,
      read(db, kFriend, vec({kw("person/email"), form})).error,
  };
  for (const std::string& text : messages) {
    // read leaves the error empty when a form is accepted, and an empty text would pass the next
    // check without proving anything.
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(db::testing::shows_no_key_material(text, *key));
  }
}

}  // namespace
}  // namespace zetrel::forms
