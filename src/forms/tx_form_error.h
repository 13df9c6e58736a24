#pragma once

// The one error of reading transaction forms.

#include <cstdint>
#include <string>
#include <utility>

namespace zetrel::forms {

class TxFormError {
 public:
  // DO NOT RENUMBER: the numbers are the kinds' public identities.
  enum class Kind : std::uint8_t {
    BadForm = 0,           // "bad transaction form: " + text
    UnknownOp = 1,         // "unknown transaction op " + text
    UnknownAttribute = 2,  // "unknown attribute " + text
    BadEntity = 3,         // "bad entity position: " + text
    BadValue = 4,          // "bad value " + text
  };

  TxFormError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static TxFormError bad_form(std::string text) { return {Kind::BadForm, std::move(text)}; }
  static TxFormError unknown_op(std::string text) { return {Kind::UnknownOp, std::move(text)}; }
  static TxFormError unknown_attribute(std::string text) { return {Kind::UnknownAttribute, std::move(text)}; }
  static TxFormError bad_entity(std::string text) { return {Kind::BadEntity, std::move(text)}; }
  static TxFormError bad_value(std::string text) { return {Kind::BadValue, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The detail after the kind's prefix: usually the display of the offending form.
  const std::string& text() const noexcept { return text_; }
  std::string message() const;  // Display

  bool operator==(const TxFormError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace zetrel::forms
