/*
 * Seals transaction forms against a small people schema and checks the result by opening it again.
 * A form goes through seal_forms or map_form, and the sealed literals found in the output are read
 * back by a hydrator built from the same keys, so expectations are stated as recovered plaintext
 * and not as ciphertext. The schema has one class whose key is held and one whose key is not,
 * which gives both the success and the refusal paths. Failures are compared by kind and exact
 * message. The last test needs none of this and decodes maps from tempids to entity ids.
 */
#include "peer/seal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/keyword_interner.h"
#include "db/hydrator.h"
#include "forms/sealed_form.h"
#include "peer/tempids.h"
#include "protocol/payload_codec.h"
#include "tests/db/protect_fixture.h"

namespace zetrel::peer {
namespace {

using core::EntityId;
using core::Value;
using db::testing::attribute;
using db::testing::key_from;
using db::testing::make_class;
using db::testing::timeline;
using edn::Edn;
using edn::EdnMap;
using edn::EdnVec;

// Every protected plaintext in these tests contains this marker, so a sealed
// result can be searched for a leak in its rendering.
constexpr std::string_view kMarker = "PLAIN";

// Attribute ids are quoted in error messages, so 101 reappears as text in the expected failures
// below; changing an id means changing that text too.
constexpr EntityId kSsn{101};      // :person/ssn      Str, one, unique identity, kPii
constexpr EntityId kAliases{102};  // :person/aliases  Str, many, kPii
constexpr EntityId kName{103};     // :person/name     Str, one
constexpr EntityId kFriend{104};   // :person/friend   Ref, one
constexpr EntityId kFriends{105};  // :person/friends  Ref, many
constexpr EntityId kMood{106};     // :person/mood     Keyword, one, kPii
constexpr EntityId kChart{107};    // :person/chart    Str, one, kVault (no key held)
constexpr EntityId kFormer{108};   // :person/former   Str, one, kPii then unprotected

// Class ids also surface in messages: sealing for kVault is expected to fail with "protection
// class 202".
constexpr EntityId kPii{201};    // key "pii", epoch 2, padding 16; held
constexpr EntityId kVault{202};  // key "vault", epoch 1; not held

// One-letter builders keep the forms in the tests close to their written EDN.
Edn K(std::string_view text) { return Edn::keyword(text); }
Edn S(std::string text) { return Edn::str(std::move(text)); }
Edn L(std::int64_t n) { return Edn::long_(n); }
Edn V(EdnVec items) { return Edn::vector(std::move(items)); }
// Entries pass through map_sorted, so the tests read them back by key with get and not by the
// position they were written in.
Edn M(EdnMap pairs) { return Edn::map_sorted(std::move(pairs)); }
// Two spellings of one entity id: for kSsn, eid gives the tagged literal #eid 101 and id_of gives
// the bare number 101. Sealing must recognise an attribute in both.
Edn eid(EntityId id) { return Edn::tagged("eid", L(static_cast<std::int64_t>(id.value()))); }
Edn id_of(EntityId id) { return L(static_cast<std::int64_t>(id.value())); }

// The attributes are the same whether or not protect is set; only the classes and the attribute
// timelines depend on it. That lets a test compare the two situations without any other difference
// in the schema.
core::Schema people_schema(bool protect) {
  core::Schema s;
  auto def = [&](EntityId id, core::ValueType type, core::Cardinality card = core::Cardinality::One) {
    core::Attribute a = attribute(id, type);
    a.cardinality = card;
    // Uniqueness is what lets a lookup ref such as [:person/ssn "..."] name one entity.
    if (id == kSsn) a.unique = core::Unique::Identity;
    s.insert(a);
  };
  def(kSsn, core::ValueType::Str);
  def(kAliases, core::ValueType::Str, core::Cardinality::Many);
  def(kName, core::ValueType::Str);
  def(kFriend, core::ValueType::Ref);
  def(kFriends, core::ValueType::Ref, core::Cardinality::Many);
  def(kMood, core::ValueType::Keyword);
  def(kChart, core::ValueType::Str);
  def(kFormer, core::ValueType::Str);
  // Without protection the schema is returned with no class and no timeline at all, the case in
  // which sealing must leave forms alone.
  if (!protect) return s;
  core::ProtectionClass pii = make_class(kPii, "pii", 2);
  pii.padding = 16;
  s.insert_class(pii);
  s.insert_class(make_class(kVault, "vault", 1));
  // A one-entry timeline means the attribute is under that class now.
  for (EntityId a : {kSsn, kAliases, kMood}) s.set_protection(a, timeline({kPii}));
  s.set_protection(kChart, timeline({kVault}));
  // The timeline ends in nullopt, so the attribute was protected once and is not any longer. New
  // values for it must go out as plaintext even though its history names kPii.
  s.set_protection(kFormer, timeline({kPii, std::nullopt}));
  return s;
}

// Joins the schema with the keyword names of its attributes. Forms may name an attribute by
// keyword, and sealing can find its protection only if the ident resolves to an id; person/nope is
// absent from this table, which makes it the unknown attribute in the list form cases.
db::Db people_db(bool protect) {
  core::Idents idents;
  const std::pair<const char*, EntityId> names[] = {
      {"person/ssn", kSsn},   {"person/aliases", kAliases}, {"person/name", kName},   {"person/friend", kFriend},
      {"person/friends", kFriends}, {"person/mood", kMood}, {"person/chart", kChart}, {"person/former", kFormer},
  };
  for (const auto& [text, id] : names) idents.insert(core::Keyword::parse(text), id);
  const db::Db db = db::Db::with_schema(people_schema(protect));
  // The database's own interner is passed back in, so adding the names does not swap the one it
  // already uses.
  return db.with_naming(idents, db.shared_interner());
}

// Holds a single key, for epoch 2 of kPii, the current epoch in people_schema. kVault is left out
// on purpose: plaintext for person/chart then has no key to be sealed with.
db::ClassKeys pii_keys() {
  db::ClassKeys keys;
  keys.insert(kPii, 2, key_from(0xA0));
  return keys;
}

// Looks at the tag alone. Whether the content under the tag is a well-formed sealed value is
// decided later by forms::sealed_value in opened.
bool is_sealed_literal(const Edn& v) { return v.kind() == Edn::Kind::Tagged && v.tag() == forms::kTagSealed; }

// Shares one protected database and one key set between sealing and opening, so a value sealed by
// a test can be read back in the same test.
class Seal : public ::testing::Test {
 protected:
  // The one form that seal_forms makes of `form`; a failure fails the test.
  Edn seal(const Edn& form) {
    auto out = seal_forms(db_, keys_, {form});
    if (!out) {
      ADD_FAILURE() << "sealing " << form.to_string() << ": " << out.error().message();
      // The failure is already recorded; returning the input gives the caller a form to go on
      // with, and its later checks may then fail as well.
      return form;
    }
    // A non-fatal check, because the ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_EQ(out->size(), 1u);
    return out->front();
  }

  PeerError seal_error(const Edn& form) {
    auto out = seal_forms(db_, keys_, {form});
    if (out) {
      ADD_FAILURE() << "sealed " << form.to_string() << " to " << (*out)[0].to_string();
      return PeerError::closed();
    }
    return out.error();
  }

  // The value a reader holding the keys sees for the sealed literal `edn` of
  // `attr`: opened by a hydrator, as a query would.
  std::optional<Value> opened(EntityId attr, const Edn& edn) {
    if (!is_sealed_literal(edn)) {
      ADD_FAILURE() << edn.to_string() << " is not sealed";
      return std::nullopt;
    }
    const auto sealed = forms::sealed_value(edn);
    if (!sealed) {
      ADD_FAILURE() << edn.to_string() << " is not a sealed value";
      return std::nullopt;
    }
    // Class and epoch are checked before opening, so a value sealed under the wrong key slot is
    // reported as that and not merely as one that fails to open.
    EXPECT_EQ(sealed->class_, kPii);
    EXPECT_EQ(sealed->epoch, 2u);
    const db::Hydrator hydrator(keys_);
    // The entity is fixed at 1 although the forms also name tempids and other entities. This works
    // because the seal of a value does not depend on the entity it belongs to, which the
    // determinism test below also checks.
    const auto shown = hydrator.hydrate(db_.schema(), db_.interner(), EntityId(1), attr, Value::sealed(*sealed));
    // Hydration can succeed without showing a value, so both the error and every kind other than
    // Show count as not opened.
    if (!shown || shown->kind() != db::Hydrated::Kind::Show) {
      ADD_FAILURE() << edn.to_string() << " does not open";
      return std::nullopt;
    }
    return shown->value();
  }

  void expect_opens_to(EntityId attr, const Edn& edn, std::string_view text) {
    // If opening failed, the optional is empty and compares unequal to the expected value, so this
    // check fails too and prints the literal.
    EXPECT_EQ(opened(attr, edn), Value::str(text)) << edn.to_string();
  }

  // Searches the rendering of the whole form, nested maps included. It proves something only when
  // the protected texts carry kMarker; values meant to stay readable, such as "x" or "n", are
  // written without it.
  static void expect_no_plaintext(const Edn& sealed) {
    EXPECT_EQ(sealed.to_string().find(kMarker), std::string::npos) << sealed.to_string();
  }

  // Each test gets a new fixture object, so nothing interned or sealed in one test is carried into
  // another.
  db::Db db_ = people_db(true);
  db::ClassKeys keys_ = pii_keys();
};

// With no protected attribute there is nothing to look for, so even an input that is not a
// transaction form, here a bare string, comes back equal to what went in. An empty ClassKeys shows
// that missing keys are no error until one is needed.
TEST(SealWithoutProtection, ReturnsTheFormsExactlyAndNeedsNoKeys) {
  const db::Db db = people_db(false);
  const std::vector<Edn> forms = {
      V({K("db/add"), L(1), K("person/ssn"), S("PLAIN-1")}),
      M({{K("db/id"), S("p")}, {K("person/aliases"), V({S("a"), S("b")})}}),
      Edn::list({K("db/cas"), L(1), K("person/ssn"), Edn::nil(), S("x")}),
      S("not a form"),
  };
  const auto out = seal_forms(db, db::ClassKeys(), forms);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, forms);
}

// For each list form: the positions sealed, each opening to its text; every
// other element comes back as it was.
TEST_F(Seal, ListFormsSealTheirValuePositions) {
  // Positions count from 0 with the operation at 0, so the value of [:db/add e a v] is at 3, and a
  // cas has its expected value at 3 and its new value at 4. An empty list means the form must come
  // back unchanged.
  struct Case {
    const char* name;
    Edn form;
    std::vector<std::pair<std::size_t, std::string>> sealed;
  };
  const Edn ssn = K("person/ssn");
  // The cases with no sealed position include forms that are too short, name an unknown attribute
  // or use another operation. Sealing passes these on without an error.
  const std::vector<Case> cases = {
      {"add, keyword attribute", V({K("db/add"), L(1), ssn, S("PLAIN-1")}), {{3, "PLAIN-1"}}},
      {"add, numeric attribute", V({K("db/add"), L(1), id_of(kSsn), S("PLAIN-2")}), {{3, "PLAIN-2"}}},
      {"add, #eid attribute", V({K("db/add"), L(1), eid(kSsn), S("PLAIN-3")}), {{3, "PLAIN-3"}}},
      {"add written as a list", Edn::list({K("db/add"), S("t"), ssn, S("PLAIN-4")}), {{3, "PLAIN-4"}}},
      {"retract", V({K("db/retract"), L(1), ssn, S("PLAIN-5")}), {{3, "PLAIN-5"}}},
      {"retract without a value", V({K("db/retract"), L(1), ssn}), {}},
      {"cas", V({K("db/cas"), L(1), ssn, S("PLAIN-old"), S("PLAIN-new")}), {{3, "PLAIN-old"}, {4, "PLAIN-new"}}},
      {"cas alias", V({K("db.fn/cas"), L(1), ssn, S("PLAIN-old"), S("PLAIN-new")}),
       {{3, "PLAIN-old"}, {4, "PLAIN-new"}}},
      {"cas with nil expected", V({K("db/cas"), L(1), id_of(kSsn), Edn::nil(), S("PLAIN-new")}), {{4, "PLAIN-new"}}},
      {"other operation", V({K("my/op"), L(1), ssn, S("x")}), {}},
      {"operation not a keyword", V({S("db/add"), L(1), ssn, S("x")}), {}},
      {"unprotected attribute", V({K("db/add"), L(1), K("person/name"), S("x")}), {}},
      {"no longer protected", V({K("db/add"), L(1), K("person/former"), S("x")}), {}},
      {"unknown attribute", V({K("db/add"), L(1), K("person/nope"), S("x")}), {}},
      {"negative attribute", V({K("db/add"), L(1), L(-1), S("x")}), {}},
      {"too short", V({K("db/add"), L(1)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Edn out = seal(c.form);
    ASSERT_EQ(out.kind(), c.form.kind());
    // Checked before the loop, which indexes both the input and the output by the same position.
    ASSERT_EQ(out.items().size(), c.form.items().size());
    // For a cas with nil expected, position 3 has no entry and must still equal nil, while
    // position 4 must open to PLAIN-new.
    for (std::size_t i = 0; i < out.items().size(); ++i) {
      std::optional<std::string> text;
      for (const auto& [position, plain] : c.sealed)
        if (position == i) text = plain;
      if (text)
        expect_opens_to(kSsn, out.items()[i], *text);
      else
        EXPECT_EQ(out.items()[i], c.form.items()[i]) << "position " << i;
    }
    // Holds for the unsealed cases too, because their values are plain "x" without the marker.
    expect_no_plaintext(out);
  }
}

TEST_F(Seal, SealingIsDeterministicAndSealedValuesPassUnchanged) {
  const Edn once = seal(V({K("db/cas"), L(1), K("person/ssn"), S("PLAIN-a"), S("PLAIN-b")}));
  // Sealing a form a second time is a no-op: literals already sealed in positions 3 and 4 are
  // recognised and not sealed again.
  EXPECT_EQ(seal(once), once);
  // The same plaintext in another form seals to the same literal, which is
  // what lets the transactor compare and look up sealed values.
  EXPECT_EQ(seal(V({K("db/add"), L(2), id_of(kSsn), S("PLAIN-a")})).items()[3], once.items()[3]);

  // A sealed literal the peer could not have made (another class, no key)
  // is passed on for the transactor to judge, in any position.
  const Edn foreign = forms::sealed_to_edn(core::Sealed{kVault, 1, core::ValueType::Str, core::SharedBytes()});
  // The same attribute with plaintext in this position fails for want of a key, so the literal has
  // to be recognised before any key is looked up.
  const Edn chart = V({K("db/add"), L(1), K("person/chart"), foreign});
  EXPECT_EQ(seal(chart), chart);
  // Here the literal's class, kVault, differs from the class of the attribute, kPii, and the
  // elements of a cardinality-many value are passed through one by one.
  const Edn aliases = M({{K("db/id"), L(1)}, {K("person/aliases"), V({foreign, foreign})}});
  EXPECT_EQ(seal(aliases), aliases);
}

// One map mixes protected and unprotected attributes, a tempid and a reference, so a change that
// seals too much shows up as well as one that seals too little.
TEST_F(Seal, MapFormsSealEveryProtectedValue) {
  const Edn form = M({
      {K("db/id"), S("p")},
      {K("person/aliases"), V({S("PLAIN-a"), S("PLAIN-b")})},
      {K("person/ssn"), S("PLAIN-s")},
      {K("person/name"), S("n")},
      {K("person/friend"), L(7)},
  });
  const Edn out = seal(form);
  ASSERT_EQ(out.kind(), Edn::Kind::Map);
  ASSERT_EQ(out.pairs().size(), form.pairs().size());
  EXPECT_EQ(*out.get(K("db/id")), S("p"));
  EXPECT_EQ(*out.get(K("person/name")), S("n"));
  EXPECT_EQ(*out.get(K("person/friend")), L(7));
  expect_opens_to(kSsn, *out.get(K("person/ssn")), "PLAIN-s");
  const Edn& aliases = *out.get(K("person/aliases"));
  // A cardinality-many value is sealed element by element and keeps its collection kind and order;
  // sealing the vector as one value would lose the separate aliases.
  ASSERT_EQ(aliases.kind(), Edn::Kind::Vector);
  ASSERT_EQ(aliases.items().size(), 2u);
  expect_opens_to(kAliases, aliases.items()[0], "PLAIN-a");
  expect_opens_to(kAliases, aliases.items()[1], "PLAIN-b");
  expect_no_plaintext(out);
}

// Attribute keys given as entity ids, and cardinality-many values given as a
// list or a set, are read by the transactor as well as keywords and vectors.
TEST_F(Seal, MapFormsSealNumericKeysAndEveryCollectionKind) {
  // map_form is called directly here and is given an interner of the test's own. Its result is a
  // list of pairs in input order, so the entries can be checked by index, including the two that
  // name person/aliases in different spellings.
  core::KeywordInterner interner = db_.interner();
  const auto pairs = map_form(db_, keys_, interner,
                              {{id_of(kSsn), S("PLAIN-n")},
                               {eid(kAliases), Edn::list({S("PLAIN-l")})},
                               {K("person/aliases"), Edn::set({S("PLAIN-x"), S("PLAIN-y")})}});
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].first, id_of(kSsn));
  expect_opens_to(kSsn, (*pairs)[0].second, "PLAIN-n");
  ASSERT_EQ((*pairs)[1].second.kind(), Edn::Kind::List);
  expect_opens_to(kAliases, (*pairs)[1].second.items()[0], "PLAIN-l");
  const Edn& set = (*pairs)[2].second;
  // The elements are read by index below, so the sealed set is also expected to keep PLAIN-x ahead
  // of PLAIN-y.
  ASSERT_EQ(set.kind(), Edn::Kind::Set);
  ASSERT_EQ(set.items().size(), 2u);
  expect_opens_to(kAliases, set.items()[0], "PLAIN-x");
  expect_opens_to(kAliases, set.items()[1], "PLAIN-y");
  expect_no_plaintext(Edn::map(*pairs));
}

// An entity map can stand wherever a ref value can, so sealing has to recurse through both
// cardinalities and not stop at the outer map.
TEST_F(Seal, NestedEntityMapsAreSealedAtAnyDepth) {
  const Edn form = M({
      {K("db/id"), L(1)},
      {K("person/friend"), M({{K("person/friend"), M({{K("person/ssn"), S("PLAIN-deep")}})}})},
      {K("person/friends"), V({M({{K("person/ssn"), S("PLAIN-1")}}), M({{K("person/name"), S("x")}})})},
  });
  const Edn out = seal(form);
  // Follows friend, then friend again, then ssn: the protected value sits in the third map down.
  expect_opens_to(kSsn, *out.get(K("person/friend"))->get(K("person/friend"))->get(K("person/ssn")), "PLAIN-deep");
  const Edn& friends = *out.get(K("person/friends"));
  expect_opens_to(kSsn, *friends.items()[0].get(K("person/ssn")), "PLAIN-1");
  // A nested map without protected attributes must come through equal to what was written.
  EXPECT_EQ(friends.items()[1], M({{K("person/name"), S("x")}}));
  expect_no_plaintext(out);

  // The value of a list form's ref attribute may be an entity map too.
  const Edn list = seal(V({K("db/add"), L(1), K("person/friend"), M({{K("person/aliases"), V({S("PLAIN-a")})}})}));
  expect_opens_to(kAliases, list.items()[3].get(K("person/aliases"))->items()[0], "PLAIN-a");
  expect_no_plaintext(list);
}

// A lookup ref on a protected attribute names its entity by a protected value:
// it goes out sealed, equal to the stored seal of the same plaintext.
TEST_F(Seal, LookupRefsOnProtectedAttributesAreSealed) {
  // Taken from an ordinary db/add, this literal is what the database would hold. Because sealing
  // is deterministic, the refs below can be compared with it by equality.
  const Edn stored = seal(V({K("db/add"), L(1), K("person/ssn"), S("PLAIN-id")})).items()[3];
  const Edn plain_ref = V({K("person/ssn"), S("PLAIN-id")});
  const Edn sealed_ref = V({K("person/ssn"), stored});

  // A ref is sealed in each place an entity may be named: the entity position here, then the
  // argument of retractEntity, a ref value, and the :db/id of a map.
  EXPECT_EQ(seal(V({K("db/add"), plain_ref, K("person/name"), S("x")})).items()[1], sealed_ref);
  EXPECT_EQ(seal(V({K("db.fn/retractEntity"), plain_ref})), V({K("db.fn/retractEntity"), sealed_ref}));
  EXPECT_EQ(seal(V({K("db/add"), L(1), K("person/friend"), plain_ref})).items()[3], sealed_ref);
  EXPECT_EQ(*seal(M({{K("db/id"), plain_ref}, {K("person/name"), S("x")}})).get(K("db/id")), sealed_ref);
  // In a cardinality-many ref attribute, a vector naming an attribute first is
  // one lookup ref; any other vector is several references.
  EXPECT_EQ(*seal(M({{K("db/id"), L(1)}, {K("person/friends"), plain_ref}})).get(K("person/friends")), sealed_ref);
  // The vector starts with another vector, not with an attribute keyword, so it is read as two
  // references: the first is a lookup ref and gets sealed, the second is the number 7 and stays.
  EXPECT_EQ(*seal(M({{K("db/id"), L(1)}, {K("person/friends"), V({plain_ref, L(7)})}})).get(K("person/friends")),
            V({sealed_ref, L(7)}));
  // The first element is the number 101, which is also the id of kSsn, but a number does not mark
  // a lookup ref in this position. The vector is two references, so "tempid" must not be sealed.
  const Edn refs = M({{K("db/id"), L(1)}, {K("person/friends"), V({id_of(kSsn), S("tempid")})}});
  EXPECT_EQ(seal(refs), refs);
  // A lookup ref on an unprotected attribute is left alone.
  const Edn by_name = V({K("db/add"), V({K("person/name"), S("n")}), K("person/name"), S("m")});
  EXPECT_EQ(seal(by_name), by_name);
}

TEST_F(Seal, KeywordValuesNewToTheDatabaseSealAndOpen) {
  // The name part carries the marker, so the leak check at the end covers keywords as well as
  // strings.
  const core::Keyword mood = core::Keyword::parse("mood/PLAIN-elated");
  const Edn out = seal(M({{K("db/id"), L(1)}, {K("person/mood"), Edn::keyword(mood)}}));
  const auto value = opened(kMood, *out.get(K("person/mood")));
  ASSERT_TRUE(value);
  ASSERT_EQ(value->kind(), Value::Kind::Keyword);
  // The opened value holds an interned keyword, not its text, so it has to be resolved through the
  // database's interner before it can be compared with the one written.
  EXPECT_EQ(db_.interner().resolve(value->as_keyword()), mood);
  expect_no_plaintext(out);
}

// Each failure ends the whole call, so the caller has no forms to send.
TEST_F(Seal, FailuresReturnTheErrorAndNoForms) {
  struct Case {
    const char* name;
    Edn form;
    PeerError::Kind kind;
    std::string message;
  };
  // Wraps a sealable map in 200 friend maps, far past the limit of 64 quoted in the expected
  // message, so the depth check must stop the recursion before the inner value is reached.
  Edn deep = M({{K("person/ssn"), S("PLAIN")}});
  for (int i = 0; i < 200; ++i) deep = M({{K("person/friend"), std::move(deep)}});
  // The two "bad value" vector cases mark where splitting ends: a map form splits a collection
  // only for a cardinality-many attribute, and a list form does not split one even then.
  const std::vector<Case> cases = {
      {"no class key", V({K("db/add"), L(1), K("person/chart"), S("PLAIN")}), PeerError::Kind::NoClassKey,
       "cannot seal for protection class 202: this peer holds no key"},
      {"no class key, nested", M({{K("person/friend"), M({{id_of(kChart), S("PLAIN")}})}}),
       PeerError::Kind::NoClassKey, "cannot seal for protection class 202: this peer holds no key"},
      {"vector for a cardinality-one attribute", M({{K("person/ssn"), V({S("PLAIN-a"), S("PLAIN-b")})}}),
       PeerError::Kind::TxForm, "bad value [\"PLAIN-a\" \"PLAIN-b\"]"},
      {"list forms do not split", V({K("db/add"), L(1), K("person/aliases"), V({S("PLAIN")})}),
       PeerError::Kind::TxForm, "bad value [\"PLAIN\"]"},
      {"wrong type", V({K("db/add"), L(1), K("person/ssn"), L(5)}), PeerError::Kind::Protect,
       "attribute 101 holds Str values; this one is not"},
      {"extra value", V({K("db/add"), L(1), K("person/ssn"), S("PLAIN"), S("PLAIN")}), PeerError::Kind::TxForm,
       "bad transaction form: wrong number of arguments to :db/add: expected [:db/add e a v]"},
      {"entity map for a protected string", V({K("db/cas"), L(1), K("person/ssn"), Edn::nil(), M({})}),
       PeerError::Kind::TxForm, "bad value {}"},
      {"nested too deep", deep, PeerError::Kind::TxForm, "bad transaction form: forms nested deeper than 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first form can be sealed without trouble. Placing it ahead of the failing one shows that
    // an error in a later form discards the work already done.
    const auto out = seal_forms(db_, keys_, {V({K("db/add"), L(1), K("person/ssn"), S("PLAIN-ok")}), c.form});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// A repeated tempid is not an error: "a" appears with 5 and then 9, and the later entry wins.
TEST(DecodeTempids, ReadsAMapOfTempidsToEntities) {
  // Encoding the bad maps with the real codec makes them valid payloads, so their errors come from
  // checking the content; only the empty byte vector fails in the codec itself.
  auto bytes = [](const Edn& v) { return protocol::encode_edn(v); };
  const auto ok = decode_tempids(bytes(Edn::map({{S("a"), L(5)}, {S("b"), L(7)}, {S("a"), L(9)}})));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (TempidMap{{"a", EntityId(9)}, {"b", EntityId(7)}}));

  struct Case {
    const char* name;
    core::ByteVec bytes;
    PeerError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a payload", {}, PeerError::Kind::Codec, "truncated wire payload"},
      {"a vector", bytes(V({S("a"), L(1)})), PeerError::Kind::Protocol, "protocol error: tempids must be a map"},
      {"negative id", bytes(Edn::map({{S("a"), L(-1)}})), PeerError::Kind::Protocol, "protocol error: bad entity id"},
      {"keyword key", bytes(Edn::map({{K("a"), L(1)}})), PeerError::Kind::Protocol,
       "protocol error: bad tempid entry"},
      {"text value", bytes(Edn::map({{S("a"), S("1")}})), PeerError::Kind::Protocol,
       "protocol error: bad tempid entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = decode_tempids(c.bytes);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zetrel::peer
