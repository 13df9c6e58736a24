/*
 * Defines the built-in attributes and loads them into a schema and its ident table. A constant
 * table of plain rows is turned, on first use, into one shared list of keyword and attribute
 * pairs; both install functions walk that list, so an ident resolves to the same id its definition
 * was inserted under. install_schema alone adds no idents.
 */
#include "db/bootstrap.h"

#include <optional>
#include <string_view>

namespace zetrel::db::bootstrap {

namespace {

struct Row {
  std::uint64_t id;
  std::string_view ns;
  std::string_view name;
  core::ValueType type;
  core::Cardinality cardinality;
  bool unique_identity;
  bool indexed;
};

using core::Cardinality;
using core::ValueType;

// The ids from 10 to 81 are also spelled out as attr_id constants in the header, so the two lists
// must agree. The last two columns are unique_identity and indexed: db/ident sets both, while
// db/txInstant is indexed without being unique.
constexpr Row kRows[] = {
    {10, "db", "ident", ValueType::Keyword, Cardinality::One, true, true},
    {40, "db", "valueType", ValueType::Keyword, Cardinality::One, false, false},
    {41, "db", "cardinality", ValueType::Keyword, Cardinality::One, false, false},
    {42, "db", "unique", ValueType::Keyword, Cardinality::One, false, false},
    {43, "db", "isComponent", ValueType::Bool, Cardinality::One, false, false},
    {44, "db", "index", ValueType::Bool, Cardinality::One, false, false},
    {45, "db", "noHistory", ValueType::Bool, Cardinality::One, false, false},
    {50, "db", "txInstant", ValueType::Instant, Cardinality::One, false, true},
    {62, "db", "doc", ValueType::Str, Cardinality::One, false, false},
    {80, "db", "protection", ValueType::Ref, Cardinality::One, false, false},
    {81, "db", "retired", ValueType::Bool, Cardinality::One, false, false},
    {90, "db.schemaUpdate", "requester", ValueType::Str, Cardinality::One, false, false},
    {91, "db.schemaUpdate", "desiredDigest", ValueType::Str, Cardinality::One, false, false},
    {92, "db.schemaUpdate", "planDigest", ValueType::Str, Cardinality::One, false, false},
    {93, "db.schemaUpdate", "observedBasis", ValueType::Long, Cardinality::One, false, false},
    {94, "db.schemaUpdate", "tool", ValueType::Str, Cardinality::One, false, false},
    {95, "db.schemaUpdate", "class", ValueType::Str, Cardinality::Many, false, false},
    {96, "db.schemaUpdate", "ack", ValueType::Str, Cardinality::Many, false, false},
};

}  // namespace

const std::vector<BootstrapAttribute>& attributes() {
  // Built once, on the first call, and thread-safe as a function-local static; later calls return
  // the same vector.
  static const std::vector<BootstrapAttribute> all = [] {
    std::vector<BootstrapAttribute> out;
    for (const Row& r : kRows) {
      core::Attribute a;
      a.id = core::EntityId(r.id);
      a.value_type = r.type;
      a.cardinality = r.cardinality;
      // Rows without the flag leave unique at the default of core::Attribute.
      if (r.unique_identity) a.unique = core::Unique::Identity;
      a.indexed = r.indexed;
      out.push_back({core::Keyword(r.ns, r.name), a});
    }
    return out;
  }();
  return all;
}

void install_schema(core::Schema& schema) {
  for (const BootstrapAttribute& b : attributes()) schema.insert(b.attribute);
}

void install(core::Schema& schema, core::Idents& idents) {
  install_schema(schema);
  for (const BootstrapAttribute& b : attributes()) idents.insert(b.ident, b.attribute.id);
}

}  // namespace zetrel::db::bootstrap
