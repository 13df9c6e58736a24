/*
 * Checks the text of each query error and the conversion between EDN forms and database values in
 * both directions. The fixture holds a small keyword interner and an ident table, which the
 * conversions use to turn numbers into names and back. Two tests pin each direction with a table,
 * and a third chains the two to show which values survive the trip and which do not. Passing null
 * in place of the tables exercises the behaviour without a database.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/value.h"
#include "edn_builders.h"
#include "query/boundary.h"
#include "query/error.h"

namespace zetrel::query {
namespace {

using namespace testing;
using core::EntityId;
using core::Value;
using boundary::edn_to_value;
using boundary::value_to_edn;

// The largest entity id that still fits an EDN integer, used both as an accepted input and as the
// value that larger refs are clamped to.
constexpr std::int64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

TEST(QueryError, DisplaysEachKindWithItsPrefix) {
  const struct {
    QueryError error;
    const char* display;
  } cases[] = {
      {QueryError::parse("bad clause 1"), "query parse error: bad clause 1"},
      {QueryError::unknown_ident(core::Keyword::parse("person/name")), "unknown ident :person/name"},
      {QueryError::unknown_source("$hist"), "unknown database source $hist"},
      {QueryError::unbound("?x"), "unbound variable ?x"},
      {QueryError::arity("wrong number of arguments to +"), "arity error: wrong number of arguments to +"},
      {QueryError::type("division by zero"), "type error: division by zero"},
      {QueryError::unsupported("unknown rule r"), "unsupported: unknown rule r"},
      {QueryError::fuel_exhausted(), "query fuel exhausted"},
      {QueryError::protected_(EntityId(77)), "protection class 77 is not readable without its key"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.display);
  // The class and the keyword can be read back from the error as data, so a caller need not take
  // them out of the message.
  EXPECT_EQ(QueryError::protected_(EntityId(77)).protection_class(), EntityId(77));
  EXPECT_EQ(QueryError::unknown_ident(core::Keyword::parse("a/b")).keyword(), core::Keyword::parse("a/b"));
}

// GoogleTest builds a new fixture for each test, so nothing interned in one test is visible in
// another.
class Boundary : public ::testing::Test {
 protected:
  Boundary() {
    // The ids come from the interner and are kept rather than written as numbers, so the tests do
    // not depend on how it numbers keywords.
    name_ = keywords_.intern(core::Keyword::parse("person/name"));
    age_ = keywords_.intern(core::Keyword::parse("person/age"));
    // Entity 500 stands for a protection class that has a name; the sealed rows use 501 for one
    // without.
    idents_.insert(core::Keyword::parse("secret/pii"), EntityId(500));
  }
  core::KeywordInterner keywords_;
  core::Idents idents_;
  std::uint64_t name_ = 0;
  std::uint64_t age_ = 0;
};

// An empty optional means that the form has no value at all. An unknown keyword is different: it
// becomes a keyword value with the all-ones id, so a query can still carry it.
TEST_F(Boundary, EdnToValueConvertsEveryRow) {
  const std::uint64_t all_ones = ~std::uint64_t{0};
  // A transaction number is cut to its low 42 bits and added to 2^42: for 2^50 + 9 the high bit is
  // dropped and the result is 2^42 + 9. A UUID is read as one hex number of up to 32 digits in
  // either case, with an optional plus, so "+ff" fills only the low end. The length is checked
  // apart from the value: 33 zeros are refused.
  const struct {
    const char* what;
    Edn edn;
    std::optional<Value> want;
  } cases[] = {
      {"bool", B(true), Value::boolean(true)},
      {"long", L(-7), Value::long_(-7)},
      {"double", D(-0.0), Value::double_(-0.0)},
      {"string", S("héllo"), Value::str("héllo")},
      {"known keyword", K("person/age"), Value::keyword(age_)},
      {"unknown keyword", K("person/shoe"), Value::keyword(all_ones)},
      {"eid", T("eid", L(42)), Value::ref(EntityId(42))},
      {"eid max", T("eid", L(kMaxLong)), Value::ref(EntityId(kMaxLong))},
      {"tx 5", T("tx", L(5)), Value::ref(EntityId((std::uint64_t{1} << 42) + 5))},
      {"tx keeps the low 42 bits", T("tx", L((std::int64_t{1} << 50) | 9)),
       Value::ref(EntityId((std::uint64_t{1} << 42) + 9))},
      {"inst negative", T("inst", L(-86400000)), Value::instant(-86400000)},
      {"uuid", T("uuid", S("00000000000000000000000000000aBc")), Value::uuid({0, 0xabc})},
      {"uuid plus, short", T("uuid", S("+ff")), Value::uuid({0, 0xff})},
      {"uuid full", T("uuid", S("0123456789abcdef0FEDCBA987654321")),
       Value::uuid({0x0123456789abcdefull, 0x0fedcba987654321ull})},
      {"nil", Edn::nil(), std::nullopt},
      {"symbol", Y("x"), std::nullopt},
      {"vector", V({L(1)}), std::nullopt},
      {"list", Li({}), std::nullopt},
      {"map", M({}), std::nullopt},
      {"set", Edn::set({}), std::nullopt},
      {"unknown tag", T("foo", L(1)), std::nullopt},
      {"bytes tag", T("bytes", S("00")), std::nullopt},
      {"eid negative", T("eid", L(-1)), std::nullopt},
      {"eid text", T("eid", S("5")), std::nullopt},
      {"tx negative", T("tx", L(-1)), std::nullopt},
      {"inst text", T("inst", S("2020")), std::nullopt},
      {"uuid empty", T("uuid", S("")), std::nullopt},
      {"uuid plus only", T("uuid", S("+")), std::nullopt},
      {"uuid minus", T("uuid", S("-1")), std::nullopt},
      {"uuid dashes", T("uuid", S("0000-0000")), std::nullopt},
      {"uuid 33 digits", T("uuid", S(std::string(33, '0'))), std::nullopt},
      {"uuid non-hex", T("uuid", S("xyz")), std::nullopt},
      {"uuid long payload", T("uuid", L(5)), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edn_to_value(&keywords_, c.edn), c.want) << c.what;
  }
  // Without a database every keyword is unknown.
  EXPECT_EQ(edn_to_value(nullptr, K("person/age")), Value::keyword(all_ones));
}

TEST_F(Boundary, ValueToEdnConvertsEveryRow) {
  // The two differ in whether the class has an ident: 500 prints as a keyword, while 501 falls
  // back to its number.
  core::Sealed with_ident{EntityId(500), 3, core::ValueType::Str, core::SharedBytes()};
  core::Sealed without_ident{EntityId(501), 0, core::ValueType::Long, core::SharedBytes()};
  const std::uint8_t raw[] = {0x00, 0xab, 0x10};
  // Ids above the signed range are handled in two ways: a keyword id is reinterpreted, so all ones
  // becomes -1, while a ref is clamped to the largest long. A UUID is padded to 32 digits here,
  // unlike in the display text. A sealed value gives away its class and type but not its payload.
  const struct {
    const char* what;
    Value value;
    Edn want;
  } cases[] = {
      {"bool", Value::boolean(false), B(false)},
      {"long", Value::long_(-3), L(-3)},
      {"double", Value::double_(2.5), D(2.5)},
      {"string", Value::str("x"), S("x")},
      {"instant", Value::instant(-5), T("inst", L(-5))},
      {"uuid zero-padded", Value::uuid({0, 0xabc}), T("uuid", S("00000000000000000000000000000abc"))},
      {"uuid full", Value::uuid({0xffffffffffffffffull, 1}), T("uuid", S("ffffffffffffffff0000000000000001"))},
      {"known keyword", Value::keyword(name_), K("person/name")},
      {"unknown keyword", Value::keyword(99), T("kw", L(99))},
      {"keyword beyond long", Value::keyword(~std::uint64_t{0}), T("kw", L(-1))},
      {"bytes", Value::bytes(core::ByteSpan(raw, 3)), T("bytes", S("00ab10"))},
      {"empty bytes", Value::bytes(core::ByteSpan()), T("bytes", S(""))},
      {"ref", Value::ref(EntityId(12)), L(12)},
      {"ref clamped", Value::ref(EntityId(~std::uint64_t{0})), L(kMaxLong)},
      {"sealed with ident", Value::sealed(with_ident),
       T("zetrel/redacted", M({{K("class"), K("secret/pii")}, {K("type"), K("db.type/string")}}))},
      {"sealed without ident", Value::sealed(without_ident),
       T("zetrel/redacted", M({{K("class"), L(501)}, {K("type"), K("db.type/long")}}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_edn(&keywords_, &idents_, c.value), c.want) << c.what;
  }
  // With null tables the conversion still succeeds: keywords and classes appear as numbers instead
  // of names.
  EXPECT_EQ(value_to_edn(nullptr, nullptr, Value::keyword(name_)), T("kw", L(static_cast<std::int64_t>(name_))));
  EXPECT_EQ(value_to_edn(nullptr, nullptr, Value::sealed(with_ident)).to_string(),
            "#zetrel/redacted {:class 500, :type :db.type/string}");
}

TEST_F(Boundary, RoundTripsWhatConvertsBack) {
  // These include the values easiest to damage on the way, such as -0.0, the smallest long and
  // text with multi-byte characters.
  const Value back_unchanged[] = {
      Value::boolean(true), Value::long_(std::numeric_limits<std::int64_t>::min()), Value::double_(-0.0),
      Value::str("ünï"),    Value::instant(1700000000000),    Value::uuid({1, 2}),
      Value::keyword(age_),
  };
  for (const Value& v : back_unchanged) {
    EXPECT_EQ(edn_to_value(&keywords_, value_to_edn(&keywords_, &idents_, v)), v) << v.debug();
  }
  // A ref comes back as a long; bytes, unknown keywords and sealed values do
  // not come back at all.
  EXPECT_EQ(edn_to_value(&keywords_, value_to_edn(&keywords_, &idents_, Value::ref(EntityId(9)))), Value::long_(9));
  const std::uint8_t raw[] = {1};
  // Each of these is written under a tag that reading does not accept: `bytes`, `kw` and
  // `zetrel/redacted`. Keyword 1234 was never interned here, which is what sends it to the `kw`
  // form.
  const Value one_way[] = {
      Value::bytes(core::ByteSpan(raw, 1)),
      Value::keyword(1234),
      Value::sealed(core::Sealed{EntityId(500), 0, core::ValueType::Str, core::SharedBytes()}),
  };
  for (const Value& v : one_way) {
    EXPECT_EQ(edn_to_value(&keywords_, value_to_edn(&keywords_, &idents_, v)), std::nullopt) << v.debug();
  }
}

}  // namespace
}  // namespace zetrel::query
