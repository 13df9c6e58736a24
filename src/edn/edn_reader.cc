#include "edn/edn_reader.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/hex.h"

namespace zetrel::edn {

namespace {

using Byte = unsigned char;

// Byte classes: one table lookup decides where a token ends and what it may
// contain.
enum : std::uint8_t {
  kSpace = 1,        // skipped between forms; commas included
  kDelimiter = 2,    // ends a token: spaces, brackets, quote, ";", controls
  kConstituent = 4,  // may appear in a symbol, keyword or tag name
  kDigit = 8,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kDelimiter;
  t[0x7F] = kDelimiter;
  for (char c : std::string_view(" \t\n\r\f\v,")) t[static_cast<Byte>(c)] = kSpace | kDelimiter;
  for (char c : std::string_view("()[]{}\";")) t[static_cast<Byte>(c)] = kDelimiter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kConstituent | kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kConstituent;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kConstituent;
  for (char c : std::string_view(".*+!-_?$%&=<>/:#")) t[static_cast<Byte>(c)] = kConstituent;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kConstituent;
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

constexpr bool is_digit(Byte c) noexcept { return (kClasses[c] & kDigit) != 0; }
constexpr bool is_delimiter(Byte c) noexcept { return (kClasses[c] & kDelimiter) != 0; }
constexpr bool is_ascii_letter(Byte c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

const Byte* bytes_of(std::string_view text) noexcept { return reinterpret_cast<const Byte*>(text.data()); }

// Every byte a name constituent, and the non-ASCII ones well-formed UTF-8.
bool name_chars_ok(std::string_view text) noexcept {
  const Byte* p = bytes_of(text);
  const Byte* const end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      if ((kClasses[*p] & kConstituent) == 0) return false;
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of four hexadecimal digits at p (which has at least four bytes
// before `end`), or -1.
int hex4(const Byte* p, const Byte* end) noexcept {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = core::hex_digit(static_cast<char>(p[i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr bool is_high_surrogate(int cp) noexcept { return cp >= 0xD800 && cp <= 0xDBFF; }
constexpr bool is_low_surrogate(int cp) noexcept { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Lowercase hex of `text` when it has an even number of hexadecimal digits.
std::optional<std::string> lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    if (core::hex_digit(c) < 0) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The 32 lowercase digits of an 8-4-4-4-12 UUID text (either case).
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int d = core::hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    digits.push_back(core::kHexDigits[d]);
  }
  return digits;
}

const std::string& nesting_reason() {
  static const std::string reason = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
  return reason;
}

std::string unexpected_closer(Byte c) { return std::string("unexpected ") + static_cast<char>(c); }

// Reads one document without recursion: the forms still open (collections,
// tagged values waiting for their value, discards) are frames on an explicit
// stack, and finished values wait on a value stack until their collection
// closes. So nesting costs heap, not native stack, and its limit is a plain
// count. A failure records the first error and returns false all the way up.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept
      : begin_(bytes_of(text)), p_(begin_), end_(begin_ + text.size()) {}

  std::expected<Edn, ReadError> read_document() {
    if (!run(true)) return std::unexpected(error());
    return std::move(result_);
  }

 private:
  enum class FrameKind : std::uint8_t { List, Vector, Map, Set, Tagged, Discard };

  struct Frame {
    FrameKind kind;
    const Byte* open;               // first byte of the form
    std::size_t start = 0;          // stack_ size when it opened
    std::size_t first_offset = 0;   // offsets_ size when it opened
    std::string_view tag = {};      // Tagged
    const Byte* payload = nullptr;  // Tagged: where its value starts
  };

  // Reads until the first top-level form is complete; for a `document`, on
  // to the end of the text, which may only hold space, comments and discards.
  bool run(bool document) {
    for (;;) {
      skip_blank();
      if (p_ == end_) return at_end();
      const Byte c = *p_;
      if (c == '#' && end_ - p_ >= 2 && p_[1] == '_') {
        if (!open_frame(FrameKind::Discard, 2)) return false;
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        if (!close_frame(c)) return false;
      } else {
        if (done_ && frames_.empty()) return fail(p_, "unexpected text after the value");
        begin_form();
        if (!start_form(c)) return false;
      }
      if (done_ && !document) return true;
    }
  }

  bool fail(const Byte* at, std::string reason) {
    error_at_ = at;
    error_reason_ = std::move(reason);
    return false;
  }

  ReadError error() const {
    ReadError e;
    e.reason = error_reason_;
    e.line = 1;
    const Byte* line_start = begin_;
    for (const Byte* q = begin_; q != error_at_; ++q) {
      if (*q == '\n') {
        ++e.line;
        line_start = q + 1;
      }
    }
    e.column = 1;
    for (const Byte* q = line_start; q != error_at_; ++q) {
      if ((*q & 0xC0) != 0x80) ++e.column;  // continuation bytes belong to the character before
    }
    return e;
  }

  // Whitespace and comments.
  void skip_blank() noexcept {
    for (;;) {
      while (p_ != end_ && (kClasses[*p_] & kSpace) != 0) ++p_;
      if (p_ == end_ || *p_ != ';') return;
      const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
      p_ = nl ? static_cast<const Byte*>(nl) + 1 : end_;
    }
  }

  bool at_end() {
    if (frames_.empty()) return done_ || fail(p_, "unexpected end of input");
    const Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::List: return fail(top.open, "unclosed (");
      case FrameKind::Vector: return fail(top.open, "unclosed [");
      case FrameKind::Map: return fail(top.open, "unclosed {");
      case FrameKind::Set: return fail(top.open, "unclosed #{");
      default: return fail(p_, "unexpected end of input");
    }
  }

  bool open_frame(FrameKind kind, std::size_t width) {
    if (frames_.size() >= kMaxNesting) return fail(p_, nesting_reason());
    frames_.push_back(Frame{kind, p_, stack_.size(), offsets_.size()});
    p_ += width;
    return true;
  }

  // Notes where a form starts, for the frame that will receive it.
  void begin_form() {
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    if (top.kind == FrameKind::Map || top.kind == FrameKind::Set) {
      offsets_.push_back(static_cast<std::size_t>(p_ - begin_));
    } else if (top.kind == FrameKind::Tagged) {
      top.payload = p_;
    }
  }

  bool start_form(Byte c) {
    switch (c) {
      case '(': return open_frame(FrameKind::List, 1);
      case '[': return open_frame(FrameKind::Vector, 1);
      case '{': return open_frame(FrameKind::Map, 1);
      case '"': return deliver(read_string());
      case '\\': return deliver(read_character());
      case '#':
        if (end_ - p_ >= 2 && p_[1] == '{') return open_frame(FrameKind::Set, 2);
        if (end_ - p_ >= 2 && is_ascii_letter(p_[1])) return open_tagged();
        return deliver(read_symbolic());
      default: break;
    }
    if (is_delimiter(c)) {  // a control character: spaces and the rest are handled above
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      return fail(p_, std::string("unexpected character ") + buf);
    }
    return deliver(read_token());
  }

  bool open_tagged() {
    if (frames_.size() >= kMaxNesting) return fail(p_, nesting_reason());
    const Byte* hash = p_++;
    const std::string_view tag = token();
    if (!is_tag_text(tag)) return fail(hash, "invalid tag");
    frames_.push_back(Frame{FrameKind::Tagged, hash, 0, 0, tag});
    return true;
  }

  bool close_frame(Byte c) {
    if (frames_.empty()) return fail(p_, unexpected_closer(c));
    const Frame top = frames_.back();
    const Byte closer = top.kind == FrameKind::List     ? ')'
                        : top.kind == FrameKind::Vector ? ']'
                        : top.kind == FrameKind::Map || top.kind == FrameKind::Set ? '}'
                                                                                  : 0;
    if (c != closer) return fail(p_, unexpected_closer(c));
    ++p_;
    frames_.pop_back();
    switch (top.kind) {
      case FrameKind::List: return deliver(Edn::list(take_from(top.start)));
      case FrameKind::Vector: return deliver(Edn::vector(take_from(top.start)));
      case FrameKind::Map: return deliver(finish_map(top));
      default: return deliver(finish_set(top));
    }
  }

  // Hands a finished value to the innermost open form: a collection keeps
  // it, a discard drops it, a tagged form wraps it and is finished in turn.
  // With no open form it is the result.
  bool deliver(std::optional<Edn> value) {
    if (!value) return false;
    while (!frames_.empty()) {
      const Frame& top = frames_.back();
      if (top.kind == FrameKind::Discard) {
        frames_.pop_back();
        return true;
      }
      if (top.kind != FrameKind::Tagged) {
        stack_.push_back(std::move(*value));
        return true;
      }
      const Frame tagged = top;
      frames_.pop_back();
      value = finish_tagged(tagged, std::move(*value));
      if (!value) return false;
    }
    result_ = std::move(*value);
    done_ = true;
    return true;
  }

  EdnVec take_from(std::size_t start) {
    EdnVec items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(start)),
                 std::make_move_iterator(stack_.end()));
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
    return items;
  }

  std::optional<Edn> finish_map(const Frame& frame) {
    const std::size_t n = stack_.size() - frame.start;
    if (n % 2 != 0) return fail_value(frame.open, "map has an odd number of forms");
    EdnMap pairs;
    pairs.reserve(n / 2);
    for (std::size_t i = frame.start; i < stack_.size(); i += 2) {
      pairs.emplace_back(std::move(stack_[i]), std::move(stack_[i + 1]));
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(frame.start), stack_.end());
    Edn map = Edn::map_sorted(std::move(pairs));
    const EdnMap& sorted = map.pairs();
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].first == sorted[i - 1].first) return fail_duplicate(frame.first_offset, 2, "duplicate map key");
    }
    offsets_.resize(frame.first_offset);
    return map;
  }

  std::optional<Edn> finish_set(const Frame& frame) {
    const std::size_t n = stack_.size() - frame.start;
    Edn set = Edn::set_sorted(take_from(frame.start));
    if (set.items().size() != n) return fail_duplicate(frame.first_offset, 1, "duplicate set element");
    offsets_.resize(frame.first_offset);
    return set;
  }

  std::nullopt_t fail_value(const Byte* at, std::string reason) {
    fail(at, std::move(reason));
    return std::nullopt;
  }

  // The failure for a map or set known to repeat an element: its forms are
  // read again from their recorded offsets (every `stride`-th one, from
  // offsets_[first]) to find the first one equal to an earlier one. Only
  // this error path pays for positions of elements.
  std::nullopt_t fail_duplicate(std::size_t first, std::size_t stride, std::string reason) {
    std::set<Edn> seen;
    const std::string_view text(reinterpret_cast<const char*>(begin_), static_cast<std::size_t>(end_ - begin_));
    for (std::size_t i = first; i < offsets_.size(); i += stride) {
      Reader again(text);
      again.p_ = begin_ + offsets_[i];
      if (!again.run(false)) break;  // cannot happen: the form was read once already
      if (!seen.insert(std::move(again.result_)).second) return fail_value(begin_ + offsets_[i], std::move(reason));
    }
    return fail_value(begin_ + offsets_[first], std::move(reason));
  }

  // The reserved tags take only their one payload form and convert it.
  std::optional<Edn> finish_tagged(const Frame& frame, Edn value) {
    const std::string_view tag = frame.tag;
    if (tag == kReservedTagInst) {
      if (value.kind() != Edn::Kind::Str) return fail_value(frame.payload, "#inst needs a timestamp string");
      const auto millis = parse_rfc3339_millis(value.as_str());
      if (!millis) return fail_value(frame.payload, "invalid #inst timestamp");
      value = Edn::long_(*millis);
    } else if (tag == kReservedTagUuid) {
      if (value.kind() != Edn::Kind::Str) return fail_value(frame.payload, "#uuid needs a string");
      auto digits = uuid_digits(value.as_str());
      if (!digits) return fail_value(frame.payload, "invalid #uuid text");
      value = Edn::str(std::move(*digits));
    } else if (tag == kReservedTagEid) {
      if (value.kind() != Edn::Kind::Long || value.as_long() < 0) {
        return fail_value(frame.payload, "#eid needs a non-negative integer");
      }
    } else if (tag == kReservedTagBytes) {
      if (value.kind() != Edn::Kind::Str) return fail_value(frame.payload, "#bytes needs a string");
      auto hex = lower_hex(value.as_str());
      if (!hex) return fail_value(frame.payload, "invalid #bytes hex");
      value = Edn::str(std::move(*hex));
    }
    return Edn::tagged(std::string(tag), std::move(value));
  }

  // The run of non-delimiter bytes at p_; p_ moves past it.
  std::string_view token() noexcept {
    const Byte* start = p_;
    while (p_ != end_ && !is_delimiter(*p_)) ++p_;
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)};
  }

  // ##Inf, ##-Inf, ##NaN; p_ is at a "#" that starts no other form.
  std::optional<Edn> read_symbolic() {
    const Byte* hash = p_;
    if (end_ - p_ < 2 || p_[1] != '#') return fail_value(hash, "invalid # form");
    p_ += 2;
    const std::string_view name = token();
    if (name == "Inf") return Edn::double_(std::numeric_limits<double>::infinity());
    if (name == "-Inf") return Edn::double_(-std::numeric_limits<double>::infinity());
    if (name == "NaN") return Edn::double_(std::numeric_limits<double>::quiet_NaN());
    return fail_value(hash, "invalid symbolic value");
  }

  std::optional<Edn> read_token() {
    const Byte* start = p_;
    const std::string_view text = token();
    const auto c0 = static_cast<Byte>(text[0]);
    if (is_digit(c0) || ((c0 == '+' || c0 == '-') && text.size() > 1 && is_digit(static_cast<Byte>(text[1])))) {
      return read_number(text, start);
    }
    if (text == "nil") return Edn::nil();
    if (text == "true" || text == "false") return Edn::boolean(text == "true");
    if (c0 == ':') {
      const std::string_view name = text.substr(1);
      if (!is_keyword_text(name)) return fail_value(start, "invalid keyword");
      return Edn::keyword(name);
    }
    if (!is_symbol_text(text)) return fail_value(start, "invalid symbol");
    return Edn::symbol(std::string(text));
  }

  // [+-](0|[1-9][0-9]*) then N, or a fraction and/or exponent for a double.
  std::optional<Edn> read_number(std::string_view text, const Byte* start) {
    const std::size_t n = text.size();
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const std::size_t int_begin = i;
    while (i < n && is_digit(static_cast<Byte>(text[i]))) ++i;
    if (i - int_begin > 1 && text[int_begin] == '0') return fail_value(start, "invalid number");
    bool is_double = false;
    if (i < n && text[i] == '.') {
      is_double = true;
      ++i;
      while (i < n && is_digit(static_cast<Byte>(text[i]))) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      is_double = true;
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      const std::size_t exp_begin = i;
      while (i < n && is_digit(static_cast<Byte>(text[i]))) ++i;
      if (i == exp_begin) return fail_value(start, "invalid number");
    }
    if (i < n) {
      const std::string_view suffix = text.substr(i);
      if (suffix == "M") return fail_value(start, "exact decimal numbers (M) are not supported");
      if (is_double || suffix != "N") return fail_value(start, "invalid number");
    }
    // from_chars takes a leading "-" but not "+".
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + i;
    if (is_double) {
      double value = 0;
      if (std::from_chars(first, last, value).ec != std::errc()) return fail_value(start, "float out of range");
      return Edn::double_(value);
    }
    std::int64_t value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) return fail_value(start, "integer out of range");
    return Edn::long_(value);
  }

  std::optional<Edn> read_string() {
    const Byte* open = p_++;
    const Byte* run = p_;
    bool escaped = false;
    for (;;) {
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ < 0x80) ++p_;
      if (p_ == end_) return fail_value(open, "unterminated string");
      if (*p_ == '"') break;
      if (*p_ >= 0x80) {
        const std::size_t len = utf8_sequence_length(p_, end_);
        if (len == 0) return fail_value(p_, "invalid UTF-8");
        p_ += len;
        continue;
      }
      if (!escaped) {
        escaped = true;
        scratch_.clear();
      }
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (!read_escape(open)) return std::nullopt;
      run = p_;
    }
    const std::string_view tail(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    ++p_;
    if (!escaped) return Edn::str(std::string(tail));
    scratch_.append(tail);
    return Edn::str(scratch_);
  }

  // p_ is at a backslash inside the string that opens at `open`; appends the
  // escaped character to scratch_.
  bool read_escape(const Byte* open) {
    const Byte* esc = p_++;
    if (p_ == end_) return fail(open, "unterminated string");
    switch (*p_++) {
      case 't': scratch_.push_back('\t'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '"': scratch_.push_back('"'); return true;
      case 'u': break;
      default: return fail(esc, "invalid string escape");
    }
    int cp = hex4(p_, end_);
    if (cp < 0) return fail(esc, "invalid \\u escape");
    p_ += 4;
    if (is_low_surrogate(cp)) return fail(esc, "unpaired surrogate in \\u escape");
    if (is_high_surrogate(cp)) {
      const int low = end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2, end_) : -1;
      if (!is_low_surrogate(low)) return fail(esc, "unpaired surrogate in \\u escape");
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(static_cast<char32_t>(cp), scratch_);
    return true;
  }

  // \c, a named character or \uXXXX: a one-character Str.
  std::optional<Edn> read_character() {
    const Byte* start = p_++;
    // A space or control character cannot follow the backslash.
    if (p_ == end_ || (kClasses[*p_] & kSpace) != 0 || *p_ < 0x20 || *p_ == 0x7F) {
      return fail_value(start, "invalid character literal");
    }
    const std::size_t first_len = utf8_sequence_length(p_, end_);
    if (first_len == 0) return fail_value(p_, "invalid UTF-8");
    const Byte* first = p_;
    p_ += first_len;  // the first character is taken even when it is a delimiter: \( \"
    while (p_ != end_ && !is_delimiter(*p_)) ++p_;
    const std::string_view name(reinterpret_cast<const char*>(first), static_cast<std::size_t>(p_ - first));
    if (name.size() == first_len) return Edn::str(std::string(name));
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"newline", '\n'}, {"space", ' '}, {"tab", '\t'}, {"return", '\r'}, {"formfeed", '\f'}, {"backspace", '\b'},
    };
    for (const auto& [n, c] : kNamed) {
      if (name == n) return Edn::str(std::string(1, c));
    }
    if (name.size() == 5 && name[0] == 'u') {
      const int cp = hex4(first + 1, p_);
      if (cp >= 0 && !is_high_surrogate(cp) && !is_low_surrogate(cp)) {
        std::string text;
        append_utf8(static_cast<char32_t>(cp), text);
        return Edn::str(std::move(text));
      }
    }
    return fail_value(start, "invalid character literal");
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  std::vector<Frame> frames_;
  std::vector<Edn> stack_;  // finished values of the open collections
  // Text offsets of the elements of the open maps and sets, for the
  // position of a duplicate.
  std::vector<std::size_t> offsets_;
  std::string scratch_;  // a string with escapes, as it is decoded
  Edn result_;
  bool done_ = false;  // result_ holds the top-level form
  const Byte* error_at_ = nullptr;
  std::string error_reason_;
};

}  // namespace

std::string ReadError::message() const {
  return reason + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::expected<Edn, ReadError> read_edn(std::string_view text) { return Reader(text).read_document(); }

bool is_symbol_text(std::string_view text) {
  if (text == "/") return true;
  if (text.empty() || !name_chars_ok(text)) return false;
  const auto c0 = static_cast<Byte>(text[0]);
  if (is_digit(c0) || c0 == ':' || c0 == '#') return false;
  if ((c0 == '+' || c0 == '-' || c0 == '.') && text.size() > 1 && is_digit(static_cast<Byte>(text[1]))) return false;
  if (text.front() == '/' || text.back() == '/') return false;
  return text != "nil" && text != "true" && text != "false";
}

bool is_keyword_text(std::string_view text) {
  if (text.empty() || !name_chars_ok(text)) return false;
  if (text[0] == ':' || text[0] == '#') return false;
  return text.front() != '/' && text.back() != '/';
}

bool is_tag_text(std::string_view text) {
  if (text.empty() || !is_ascii_letter(static_cast<Byte>(text[0])) || !name_chars_ok(text)) return false;
  return text.back() != '/';
}

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the byte after the first
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (p[i] < lo || p[i] > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  // Fixed layout up to the seconds: YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!is_digit(static_cast<Byte>(text[i]))) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;

  std::size_t i = 19;
  int millis = 0;
  if (text[i] == '.') {
    const std::size_t first = ++i;
    while (i < text.size() && is_digit(static_cast<Byte>(text[i]))) {
      if (i - first < 3) millis = millis * 10 + (text[i] - '0');
      ++i;
    }
    if (i == first) return std::nullopt;
    for (std::size_t kept = i - first; kept < 3; ++kept) millis *= 10;
  }
  if (i >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    if (text.size() - i != 6 || text[i + 3] != ':') return std::nullopt;
    const int oh = number(i + 1, 2);
    const int om = number(i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset_minutes = (text[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t minutes = days * 1440 + hour * 60 + minute - offset_minutes;
  const std::int64_t result = (minutes * 60 + second) * 1000 + millis;
  // An offset can move the instant out of the four-digit years in UTC, where
  // it would have no text to be written back as.
  if (result < kFirstInstantMillis || result > kLastInstantMillis) return std::nullopt;
  return result;
}

}  // namespace zetrel::edn
