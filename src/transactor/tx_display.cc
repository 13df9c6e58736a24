/*
 * Builds the text that rejection messages quote. Stored values first become EDN forms in
 * value_edn, with ids turned back into keywords where the table knows them, and are then printed
 * and clipped like any other form.
 */
#include "transactor/tx_display.h"

#include "core/hex.h"
#include "forms/sealed_form.h"

namespace zetrel::transactor::detail {

namespace {

// Fills both halves from the right, one hex digit per 4 bits, so leading zeros stay: hi = 0 and lo
// = 0x1f gives thirty zeros and then "1f".
std::string hex32(std::uint64_t hi, std::uint64_t lo) {
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[static_cast<std::size_t>(15 - i)] = core::kHexDigits[(hi >> (4 * i)) & 0xF];
    out[static_cast<std::size_t>(31 - i)] = core::kHexDigits[(lo >> (4 * i)) & 0xF];
  }
  return out;
}

edn::Edn tagged(std::string_view tag, edn::Edn value) { return edn::Edn::tagged(std::string(tag), std::move(value)); }

edn::Edn value_edn(const core::Value& v, const KeywordTable& keywords) {
  using Kind = core::Value::Kind;
  switch (v.kind()) {
    case Kind::Bool: return edn::Edn::boolean(v.as_bool());
    case Kind::Long: return edn::Edn::long_(v.as_long());
    case Kind::Double: return edn::Edn::double_(v.as_double());
    case Kind::Instant: return tagged(forms::kTagInst, edn::Edn::long_(v.as_instant()));
    case Kind::Uuid: return tagged(forms::kTagUuid, edn::Edn::str(hex32(v.as_uuid().hi, v.as_uuid().lo)));
    case Kind::Keyword: {
      if (auto k = keywords.resolve(v.as_keyword())) return edn::Edn::keyword(std::move(*k));
      // An id the table cannot resolve still gets a readable form, such as keyword#7, instead of
      // failing the message.
      return edn::Edn::symbol("keyword#" + std::to_string(v.as_keyword()));
    }
    case Kind::Str: return edn::Edn::str(std::string(v.as_str()));
    case Kind::Bytes: return tagged(forms::kTagBytes, edn::Edn::str(core::hex_encode(v.as_bytes())));
    case Kind::Ref: return edn::Edn::long_(static_cast<std::int64_t>(v.as_ref().value()));
    case Kind::Sealed: return forms::sealed_to_edn(v.as_sealed());
  }
  return edn::Edn();
}

}  // namespace

std::string clip(std::string text) {
  if (text.size() <= kMaxShown) return text;
  // If a three-byte character fills bytes 511 to 513, byte 512 is a continuation byte and the cut
  // moves back to 511. The dots come on top, so a result can reach 515 bytes.
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  text.resize(cut);
  text += "...";
  return text;
}

std::string show(const edn::Edn& form) { return clip(form.to_string()); }

std::string show_value(const core::Value& value, const KeywordTable& keywords) {
  // Handled apart because value_edn would print a reference as a plain number, indistinguishable
  // from a long.
  if (value.kind() == core::Value::Kind::Ref) return value.as_ref().to_string();
  return clip(value_edn(value, keywords).to_string());
}

std::string show_attr(const core::Idents& idents, core::EntityId attr) {
  if (const core::Keyword* k = idents.ident(attr)) return k->to_string();
  return attr.to_string();
}

}  // namespace zetrel::transactor::detail
