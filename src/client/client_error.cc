/*
 * Turns a client error of whichever kind into its display text, by visiting the variant that holds
 * it.
 */
#include "client/client_error.h"

namespace zetrel::client {

std::string ClientError::message() const {
  // There is no catch-all overload, so a new payload alternative that fits none of these stops the
  // build.
  struct Visitor {
    std::string operator()(const peer::PeerError& e) const { return e.message(); }
    std::string operator()(const query::QueryError& e) const { return e.message(); }
    std::string operator()(const Status& s) const { return s.message; }
    std::string operator()(const Transport& t) const { return t.text; }
    std::string operator()(const protocol::CodecError& e) const { return e.message(); }
    std::string operator()(const Invalid& i) const { return i.text; }
    std::string operator()(const Protocol& p) const { return p.text; }
  };
  return std::visit(Visitor{}, payload_);
}

}  // namespace zetrel::client
