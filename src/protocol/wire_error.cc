/*
 * Builds an error's text by visiting its payload with one lambda per alternative; adding an
 * alternative without a lambda stops the build.
 */
#include "protocol/wire_error.h"

namespace zetrel::protocol {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

// Every lambda must return std::string, as std::visit requires one common type.
std::string WireError::message() const {
  return std::visit(
      Overload{
          [](const Transport& e) { return e.text; },
          [](const Status& e) { return e.message; },
          [](const CodecError& e) { return e.message(); },
          [](const Protocol& e) { return "protocol error: " + e.text; },
          [](const Closed&) { return std::string("connection closed"); },
      },
      payload_);
}

}  // namespace zetrel::protocol
