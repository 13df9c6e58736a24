/*
 * Walks an Edn tree depth first and appends its text to a string, checking before each name,
 * literal or collection that the reader would give the same value back. One Writer serves a whole
 * call: the output string and the error are its shared state, and the depth travels as an argument
 * through the recursion. A refusal stores its reason and returns false, which every caller passes
 * straight up, so nothing is written after it and nothing already written is removed. The lexical
 * tests, the nesting limit and the instant range come from the reader's header, which keeps both
 * directions in step.
 */
#include "edn/edn_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/hex.h"
#include "edn/edn_reader.h"

namespace zetrel::edn {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date `days` after 1970-01-01.
constexpr Civil civil_from_days(std::int64_t days) noexcept {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap-year case. For 1970-01-01 the sum is 719468, giving era 4, doe 135080,
  // yoe 369, doy 306 and mp 10.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative days are
  // shifted first to round down; January and February of year 0 need this and land in era -1.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0; every five of them from March span 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year: 369 +
  // 1600 + 1 = 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// Whether the keyword's text, read back, splits into the same namespace and
// name: reading splits at the first "/" (the text neither starts nor ends
// with one), so a namespace must be exactly the part before it.
bool splits_back(const core::Keyword& k) noexcept {
  // Namespace "a/b" with name "c" has its first slash at 1, not 3, and is rejected because it
  // would read back as "a" and "b/c".
  const std::size_t slash = k.text().find('/');
  if (!k.has_namespace()) return slash == std::string::npos;
  return slash == k.namespace_().size();
}

// True for empty text, so callers that need a certain length test it themselves.
bool is_lower_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when every key (or element) differs from every other. Sorted input,
// the usual case, is recognised in one pass.
template <class Key>
bool all_distinct(std::size_t n, Key key) {
  // Strictly ascending neighbours prove that all keys differ. Keys 3, 1, 3 fail at the first pair
  // and go on to the sort, where the two 3s become adjacent.
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = (key(i - 1) <=> key(i)) < 0;
  if (ascending) return true;
  // Sorting pointers leaves the stored order alone and copies no trees. It requires `key` to
  // return references to lasting elements, which is why the callers' lambdas spell out `-> const
  // Edn&`.
  std::vector<const Edn*> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = &key(i);
  std::sort(sorted.begin(), sorted.end(), [](const Edn* a, const Edn* b) { return (*a <=> *b) < 0; });
  return std::adjacent_find(sorted.begin(), sorted.end(), [](const Edn* a, const Edn* b) { return *a == *b; }) ==
         sorted.end();
}

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  // `depth` is the number of forms around `e`. Only collections and tagged values test it, so a
  // scalar may still stand inside the innermost permitted form.
  bool write(const Edn& e, std::size_t depth) {
    switch (e.kind()) {
      case Edn::Kind::Nil: out_.append("nil"); return true;
      case Edn::Kind::Bool: out_.append(e.as_bool() ? "true" : "false"); return true;
      case Edn::Kind::Long: write_long(e.as_long()); return true;
      case Edn::Kind::Double: write_double(e.as_double()); return true;
      case Edn::Kind::Str: return write_string(e.as_str());
      case Edn::Kind::Keyword: {
        const core::Keyword& k = e.as_keyword();
        if (!is_keyword_text(k.text()) || !splits_back(k)) return refuse_name("keyword", k.text());
        out_.push_back(':');
        out_.append(k.text());
        return true;
      }
      case Edn::Kind::Symbol:
        if (!is_symbol_text(e.as_symbol())) return refuse_name("symbol", e.as_symbol());
        out_.append(e.as_symbol());
        return true;
      case Edn::Kind::List: return write_items("(", e.items(), ")", depth);
      case Edn::Kind::Vector: return write_items("[", e.items(), "]", depth);
      case Edn::Kind::Set: {
        const EdnVec& items = e.items();
        if (!all_distinct(items.size(), [&](std::size_t i) -> const Edn& { return items[i]; })) {
          return refuse("set has duplicate elements");
        }
        return write_items("#{", items, "}", depth);
      }
      case Edn::Kind::Map: return write_map(e.pairs(), depth);
      case Edn::Kind::Tagged: return write_tagged(e.tag(), e.tagged_value(), depth);
    }
    // Every case above returns, so only a kind that none of them names gets here.
    return refuse("unknown Edn variant");
  }

  WriteError error;

 private:
  bool refuse(std::string reason) {
    error.reason = std::move(reason);
    return false;
  }

  bool refuse_name(const char* what, std::string_view name) {
    std::string reason = std::string(what) + " ";
    display_quoted(name, reason);
    reason += " has no EDN text form";
    return refuse(std::move(reason));
  }

  // Depths 0 to kMaxNesting - 1 may open a form. Called before descending, this also bounds the
  // recursion of write.
  bool enter(std::size_t depth) {
    if (depth < kMaxNesting) return true;
    return refuse("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  void write_long(std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
    // so the end pointer sets the length.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }

  void write_double(double v) {
    if (std::isnan(v)) {
      out_.append("##NaN");
    } else if (std::isinf(v)) {
      out_.append(v < 0 ? "##-Inf" : "##Inf");
    } else {
      display_double(v, out_);  // always a point or an exponent, so it reads back as a double
    }
  }

  bool write_string(std::string_view text) {
    out_.push_back('"');
    // Unsigned bytes make the range tests below work for non-ASCII text, whatever the signedness
    // of char.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end) {
      // Bytes that need no escape are copied as one run; the loop then handles the single
      // character that stopped it.
      const auto* run = p;
      while (p != end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
      out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) break;
      const unsigned char c = *p;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return refuse("string is not valid UTF-8");
        out_.append(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out_.append(buf);
        }
      }
      ++p;
    }
    out_.push_back('"');
    return true;
  }

  bool write_items(const char* open, const EdnVec& items, const char* close, std::size_t depth) {
    if (!enter(depth)) return false;
    out_.append(open);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(' ');
      if (!write(items[i], depth + 1)) return false;
    }
    out_.append(close);
    return true;
  }

  bool write_map(const EdnMap& pairs, std::size_t depth) {
    if (!enter(depth)) return false;
    if (!all_distinct(pairs.size(), [&](std::size_t i) -> const Edn& { return pairs[i].first; })) {
      return refuse("map has duplicate keys");
    }
    out_.push_back('{');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out_.append(", ");
      if (!write(pairs[i].first, depth + 1)) return false;
      out_.push_back(' ');
      if (!write(pairs[i].second, depth + 1)) return false;
    }
    out_.push_back('}');
    return true;
  }

  bool write_tagged(const std::string& tag, const Edn& value, std::size_t depth) {
    if (!enter(depth)) return false;
    if (!is_tag_text(tag)) return refuse_name("tag", tag);
    // Reserved tags are settled before the general form, so a payload of the wrong kind is refused
    // and never written as an ordinary tagged value.
    if (tag == kReservedTagInst) return write_instant(value);
    if (tag == kReservedTagEid) {
      if (value.kind() != Edn::Kind::Long || value.as_long() < 0) return refuse("#eid needs a non-negative Long");
      out_.append("#eid ");
      write_long(value.as_long());
      return true;
    }
    if (tag == kReservedTagUuid) {
      // The length test comes before the slicing below, which relies on exactly 32 digits.
      if (value.kind() != Edn::Kind::Str || value.as_str().size() != 32 || !is_lower_hex(value.as_str())) {
        return refuse("#uuid needs a Str of 32 lowercase hex digits");
      }
      const std::string_view h = value.as_str();
      out_.append("#uuid \"");
      out_.append(h.substr(0, 8)).append("-").append(h.substr(8, 4)).append("-").append(h.substr(12, 4));
      out_.append("-").append(h.substr(16, 4)).append("-").append(h.substr(20)).append("\"");
      return true;
    }
    if (tag == kReservedTagBytes) {
      // An empty Str passes and gives #bytes "".
      if (value.kind() != Edn::Kind::Str || value.as_str().size() % 2 != 0 || !is_lower_hex(value.as_str())) {
        return refuse("#bytes needs a Str of lowercase hex digit pairs");
      }
      out_.append("#bytes \"").append(value.as_str()).append("\"");
      return true;
    }
    out_.push_back('#');
    out_.append(tag).push_back(' ');
    return write(value, depth + 1);
  }

  // #inst "YYYY-MM-DDTHH:MM:SS.mmmZ"
  bool write_instant(const Edn& value) {
    if (value.kind() != Edn::Kind::Long) return refuse("#inst needs a Long");
    constexpr std::int64_t kMillisPerDay = 86'400'000;
    const std::int64_t ms = value.as_long();
    // Tested before the conversion, so the year has at most four digits and the text fits the
    // buffer.
    if (ms < kFirstInstantMillis || ms > kLastInstantMillis) return refuse("#inst outside the years 0000 to 9999");
    std::int64_t days = ms / kMillisPerDay;
    std::int64_t rest = ms % kMillisPerDay;
    // Division truncates towards zero, so instants before 1970 borrow a day: -1 ms becomes day -1
    // with 86399999 ms left, or 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
      rest += kMillisPerDay;
      days -= 1;
    }
    const Civil date = civil_from_days(days);
    char buf[40];
    // `rest` is now within one day; 3723004 ms prints as 01:02:03.004.
    std::snprintf(buf, sizeof buf, "#inst \"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\"", static_cast<int>(date.year),
                  date.month, date.day, static_cast<int>(rest / 3'600'000), static_cast<int>(rest / 60'000 % 60),
                  static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    out_.append(buf);
    return true;
  }

  // Borrowed from the caller, so it must outlive the Writer; text already in it is kept.
  std::string& out_;
};

}  // namespace

std::expected<void, WriteError> write_edn(const Edn& value, std::string& out) {
  Writer writer(out);
  if (!writer.write(value, 0)) return std::unexpected(std::move(writer.error));
  return {};
}

// Builds into a local string, so a failed write discards the partial text and hands back only the
// error.
std::expected<std::string, WriteError> write_edn(const Edn& value) {
  std::string out;
  if (auto done = write_edn(value, out); !done) return std::unexpected(std::move(done).error());
  return out;
}

}  // namespace zetrel::edn
