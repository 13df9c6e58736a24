/*
 * Renders an Edn tree as one line of text, appended to a string the caller owns. Edn::display
 * switches on the kind: leaves go to a helper or are appended directly, while collections and
 * tagged values write their brackets or prefix and call display again on each child. Nothing
 * clears or rewinds the string, so the pieces join up in call order. The recursion uses native
 * stack in proportion to the nesting depth. Only Str payloads are quoted and escaped; keyword,
 * symbol and tag texts are copied as they are.
 */
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "edn/edn.h"

namespace zetrel::edn {

namespace {

void display_long(std::int64_t v, std::string& out) {
  // The longest value, the minimum int64, takes 20 characters, so the conversion always fits and
  // its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void display_items(const EdnVec& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    items[i].display(out);
  }
}

// One step of UTF-8 decoding. On malformed input `ok` is false and `len` is
// the length of the maximal ill-formed prefix (at least 1), so that each such
// prefix becomes one replacement character and decoding resumes after it.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// Needs n >= 1, as p[0] is read unchecked. E2 82 AC gives 0x2, then 0x82, then U+20AC with len 3;
// E2 82 41 stops at i = 2 with len 2, so the 41 is decoded afresh as "A".
Decoded decode_utf8(const unsigned char* p, std::size_t n) noexcept {
  const unsigned b0 = p[0];
  std::size_t need;
  char32_t cp;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the next continuation byte
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can start no sequence, so just one byte is
    // skipped.
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) return {0, i, false};
    cp = (cp << 6) | (p[i] & 0x3F);
    // The narrowed range holds for the second byte alone; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// Not printable (control, format, unassigned, separators other than the
// space) or grapheme-extending: such characters are written as \u{...}.
bool escape_as_code_point(char32_t c) noexcept {
  const auto uc = static_cast<UChar32>(c);
  switch (u_charType(uc)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      // A combining mark such as U+0301 would otherwise merge visually with the character before
      // it, even the opening quote.
      return u_hasBinaryProperty(uc, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_code_point_escape(char32_t c, std::string& out) {
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out.append("\\u{").append(buf, res.ptr).push_back('}');
}

bool plain_ascii(unsigned char b) noexcept { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

void display_double(double value, std::string& out) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells them apart.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits as d[.ddd]e±XX; the layout is ours.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip output has at most 17 significant digits. 1234.5 arrives as 1.2345e+03 and
  // leaves "12345" here, with exp 3.
  char digits[20];
  std::size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts "-" but not "+", so a plus sign is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  const std::string_view d(digits, n);

  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 1.5e-4 has digits "15" and exp -4: three zeros follow the point, giving 0.00015.
      out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(d);
    } else {
      const auto int_digits = static_cast<std::size_t>(exp) + 1;
      // 1200 has digits "12" and exp 3, so two zeros pad it to four integer digits: 1200.0.
      if (n <= int_digits) {
        out.append(d).append(int_digits - n, '0').append(".0");
      } else {
        out.append(d.substr(0, int_digits)).push_back('.');
        out.append(d.substr(int_digits));
      }
    }
    return;
  }
  out.push_back(d[0]);
  if (n > 1) out.append(".").append(d.substr(1));
  out.push_back('e');
  char ebuf[8];
  // Writing exp anew drops the plus sign and zero padding of the first conversion: e-05 becomes
  // e-5.
  out.append(ebuf, std::to_chars(ebuf, ebuf + sizeof ebuf, exp).ptr);
}

// Malformed UTF-8 is written as U+FFFD (the character itself, which is
// printable), one per maximal ill-formed prefix.
void display_quoted(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const auto* run = p;
    while (p != end && plain_ascii(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    switch (*p) {
      // Each continue here resumes the outer while loop, skipping the decoding below.
      case '\\': out.append("\\\\"); ++p; continue;
      case '"': out.append("\\\""); ++p; continue;
      case '\n': out.append("\\n"); ++p; continue;
      case '\r': out.append("\\r"); ++p; continue;
      case '\t': out.append("\\t"); ++p; continue;
      case '\0': out.append("\\0"); ++p; continue;
      default: break;
    }
    // ASCII control characters without a short escape also come here and decode with len 1.
    const Decoded dc = decode_utf8(p, static_cast<std::size_t>(end - p));
    if (!dc.ok) {
      out.append("\xEF\xBF\xBD");
    } else if (escape_as_code_point(dc.cp)) {
      append_code_point_escape(dc.cp, out);
    } else {
      out.append(reinterpret_cast<const char*>(p), dc.len);
    }
    // len is at least 1 even for malformed input, so the loop always advances.
    p += dc.len;
  }
  out.push_back('"');
}

void Edn::display(std::string& out) const {
  switch (kind()) {
    case Kind::Nil: out.append("nil"); return;
    case Kind::Bool: out.append(as_bool() ? "true" : "false"); return;
    case Kind::Long: display_long(as_long(), out); return;
    case Kind::Double: display_double(as_double(), out); return;
    case Kind::Str: display_quoted(as_str(), out); return;
    case Kind::Keyword: out.push_back(':'); out.append(as_keyword().text()); return;
    case Kind::Symbol: out.append(as_symbol()); return;
    case Kind::List:
      out.push_back('(');
      display_items(items(), out);
      out.push_back(')');
      return;
    case Kind::Vector:
      out.push_back('[');
      display_items(items(), out);
      out.push_back(']');
      return;
    case Kind::Map: {
      out.push_back('{');
      // Pairs are written in stored order, with no sorting here.
      const EdnMap& ps = pairs();
      for (std::size_t i = 0; i < ps.size(); ++i) {
        if (i > 0) out.append(", ");
        ps[i].first.display(out);
        out.push_back(' ');
        ps[i].second.display(out);
      }
      out.push_back('}');
      return;
    }
    case Kind::Set:
      out.append("#{");
      display_items(items(), out);
      out.push_back('}');
      return;
    case Kind::Tagged:
      out.push_back('#');
      out.append(tag()).push_back(' ');
      tagged_value().display(out);
      return;
  }
}

std::string Edn::to_string() const {
  std::string out;
  display(out);
  return out;
}

}  // namespace zetrel::edn
