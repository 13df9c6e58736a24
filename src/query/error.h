#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/entity_id.h"
#include "core/keyword.h"

namespace zetrel::query {

// The one error of the query engine: parsing, planning, evaluation, built-ins,
// aggregates, pull and the query entry all fail with it. Each kind carries one
// field; `message()` is the display text, the kind's prefix around that field.
class QueryError {
 public:
  enum class Kind : std::uint8_t {
    Parse,          // "query parse error: {message}"
    UnknownIdent,   // "unknown ident {keyword}"
    UnknownSource,  // "unknown database source {source name}"
    Unbound,        // "unbound variable {message}"
    Arity,          // "arity error: {message}"
    Type,           // "type error: {message}"
    Unsupported,    // "unsupported: {message}"
    FuelExhausted,  // "query fuel exhausted"
    Protected,      // "protection class {class id} is not readable without its key"
  };

  static QueryError parse(std::string message) { return QueryError(Kind::Parse, std::move(message)); }
  static QueryError unknown_ident(core::Keyword keyword);
  static QueryError unknown_source(std::string source) {
    return QueryError(Kind::UnknownSource, std::move(source));
  }
  static QueryError unbound(std::string message) { return QueryError(Kind::Unbound, std::move(message)); }
  static QueryError arity(std::string message) { return QueryError(Kind::Arity, std::move(message)); }
  static QueryError type(std::string message) { return QueryError(Kind::Type, std::move(message)); }
  static QueryError unsupported(std::string message) {
    return QueryError(Kind::Unsupported, std::move(message));
  }
  static QueryError fuel_exhausted() { return QueryError(Kind::FuelExhausted, {}); }
  static QueryError protected_(core::EntityId protection_class);

  Kind kind() const noexcept { return kind_; }
  // The inner message without the kind's prefix: the message of Parse, Unbound,
  // Arity, Type and Unsupported, the source name of UnknownSource, the keyword
  // text (with its colon) of UnknownIdent, the decimal class id of Protected,
  // empty for FuelExhausted.
  const std::string& detail() const noexcept { return detail_; }
  // Set for UnknownIdent only.
  const core::Keyword& keyword() const noexcept { return keyword_; }
  // Set for Protected only.
  core::EntityId protection_class() const noexcept { return class_; }

  // The display text.
  std::string message() const;

  bool operator==(const QueryError&) const = default;

 private:
  QueryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  core::Keyword keyword_;
  core::EntityId class_;
};

template <class T>
using QueryResult = std::expected<T, QueryError>;

}  // namespace zetrel::query
