/*
 * Builds the display text of a transaction form error by putting its kind's fixed prefix before
 * the stored detail.
 */
#include "forms/tx_form_error.h"

namespace zetrel::forms {

std::string TxFormError::message() const {
  switch (kind_) {
    case Kind::BadForm: return "bad transaction form: " + text_;
    case Kind::UnknownOp: return "unknown transaction op " + text_;
    case Kind::UnknownAttribute: return "unknown attribute " + text_;
    case Kind::BadEntity: return "bad entity position: " + text_;
    case Kind::BadValue: return "bad value " + text_;
  }
  return text_;
}

}  // namespace zetrel::forms
