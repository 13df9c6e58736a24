/*
 * Builds the two query errors that keep a typed value beside their text, and renders an error for
 * display by wrapping its stored detail in wording chosen by kind.
 */
#include "query/error.h"

namespace zetrel::query {

QueryError QueryError::unknown_ident(core::Keyword keyword) {
  // The text has to be taken before the keyword is moved from below.
  QueryError e(Kind::UnknownIdent, keyword.to_string());
  e.keyword_ = std::move(keyword);
  return e;
}

QueryError QueryError::protected_(core::EntityId protection_class) {
  QueryError e(Kind::Protected, protection_class.to_string());
  e.class_ = protection_class;
  return e;
}

std::string QueryError::message() const {
  switch (kind_) {
    case Kind::Parse:
      return "query parse error: " + detail_;
    case Kind::UnknownIdent:
      return "unknown ident " + detail_;
    case Kind::UnknownSource:
      return "unknown database source " + detail_;
    case Kind::Unbound:
      return "unbound variable " + detail_;
    case Kind::Arity:
      return "arity error: " + detail_;
    case Kind::Type:
      return "type error: " + detail_;
    case Kind::Unsupported:
      return "unsupported: " + detail_;
    case Kind::FuelExhausted:
      return "query fuel exhausted";
    case Kind::Protected:
      return "protection class " + detail_ + " is not readable without its key";
  }
  // Reached only if kind_ holds no declared enumerator, since each case above returns.
  return "query error";
}

}  // namespace zetrel::query
