// The protection-classes file: the classes the transactor serves in every
// database's schema, one per line.
//
//   <class-id> <ident> key=<key-id> [epoch=<n>] [scope=attribute|entity]
//       [padding=<n>] [on-missing-key=redact|hide|error]
//       [legacy-plaintext=redact|pass-through]
//
// for example
//
//   # personal data, sealed per entity, re-keyed once
//   100 :class/pii     key=pii-2024 epoch=1 scope=entity padding=16
//   101 :class/notes   key=notes on-missing-key=hide   # readers without the key see nothing
//
// Fields are separated by spaces or tabs; blank lines are ignored, and so is
// everything from a field that starts with '#' to the end of the line. Lines
// may end in "\r\n". Any other control character is an error.
//
//   class-id          decimal, 100 to 1000: ids below 100 belong to the
//                     built-in attributes (10..96), ids from 1001 up are the
//                     schema entities that transactions create. Distinct.
//   ident             a keyword with its colon (:class/pii); distinct; the
//                     namespaces db and db.* are reserved.
//   key               required: the key id the class's keys are looked up under.
//   epoch             the key epoch of new seals, 0..4294967295; default 0.
//   scope             attribute (default) or entity.
//   padding           plaintexts are padded to a multiple of this many bytes,
//                     0..4294967295 (0 pads nothing); default: no padding.
//   on-missing-key    redact (default), hide or error.
//   legacy-plaintext  redact (default) or pass-through.
//
// Every class seals with AES-256-GCM-SIV. Each field may be given once, in
// any order after the ident. An error names the line (from 1) and the problem.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/decimal.h"
#include "store/text_lines.h"
#include "transactor/server.h"
#include "transactor/tx_processor.h"

namespace zetrel::transactor {

namespace {

using core::LegacyPlaintextPolicy;
using core::MissingKeyPolicy;
using core::ProtectionScope;

// Class ids live between the built-in attributes and the first schema entity
// a transaction may allocate, so that neither can ever take a class's id.
constexpr std::uint64_t kFirstClassId = 100;
constexpr std::uint64_t kLastClassId = EntityCounters::kFirstSchemaEntity - 1;
static_assert(kFirstClassId <= kLastClassId);

template <class E>
struct Choice {
  std::string_view name;
  E value;
};
constexpr std::array<Choice<ProtectionScope>, 2> kScopes{{
    {"attribute", ProtectionScope::Attribute},
    {"entity", ProtectionScope::Entity},
}};
constexpr std::array<Choice<MissingKeyPolicy>, 3> kMissingKey{{
    {"redact", MissingKeyPolicy::Redact},
    {"hide", MissingKeyPolicy::Hide},
    {"error", MissingKeyPolicy::Error},
}};
constexpr std::array<Choice<LegacyPlaintextPolicy>, 2> kLegacy{{
    {"redact", LegacyPlaintextPolicy::Redact},
    {"pass-through", LegacyPlaintextPolicy::PassThrough},
}};

// "a, b or c" for a message.
template <class E, std::size_t N>
std::string choice_list(const std::array<Choice<E>, N>& choices) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += choices[i].name;
  }
  return out;
}

template <class E, std::size_t N>
std::optional<E> choose(const std::array<Choice<E>, N>& choices, std::string_view text) {
  for (const auto& c : choices) {
    if (c.name == text) return c.value;
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Control characters other than the tab that separates fields.
bool is_stray_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7f;
}

// The fields of a line up to a comment.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

struct LineError {
  std::string problem;
};

std::unexpected<LineError> fail(std::string problem) { return std::unexpected(LineError{std::move(problem)}); }

std::expected<std::uint32_t, LineError> u32_field(std::string_view name, std::string_view text) {
  const auto n = store::parse_decimal<std::uint32_t>(text);
  if (!n) return fail(std::string(name) + " \"" + std::string(text) + "\" is not a number from 0 to 4294967295");
  return *n;
}

template <class E, std::size_t N>
std::expected<E, LineError> choice_field(std::string_view name, std::string_view text,
                                         const std::array<Choice<E>, N>& choices) {
  const auto value = choose(choices, text);
  if (!value) return fail(std::string(name) + " \"" + std::string(text) + "\" is not " + choice_list(choices));
  return *value;
}

std::expected<core::EntityId, LineError> class_id(std::string_view text) {
  const auto n = store::parse_decimal<std::uint64_t>(text);
  if (!n) return fail("class id \"" + std::string(text) + "\" is not a number");
  if (*n < kFirstClassId || *n > kLastClassId) {
    const std::string first = std::to_string(kFirstClassId);
    const std::string last = std::to_string(kLastClassId);
    return fail("class id " + std::to_string(*n) + " is outside " + first + ".." + last + " (ids below " + first +
                " belong to the built-in attributes, ids above " + last +
                " to schema entities that transactions create)");
  }
  return core::EntityId(*n);
}

std::expected<core::Keyword, LineError> class_ident(std::string_view text) {
  if (text.size() < 2 || text.front() != ':') {
    return fail("ident \"" + std::string(text) + "\" is not a keyword such as :class/pii");
  }
  core::Keyword ident = core::Keyword::parse(text.substr(1));
  const std::string_view ns = ident.namespace_();
  if (ident.has_namespace() && (ns == "db" || ns.starts_with("db."))) {
    return fail("ident " + std::string(text) + " is in a namespace reserved for built-in attributes");
  }
  return ident;
}

// Applies one key=value field to `cls`.
std::expected<void, LineError> apply_field(std::string_view name, std::string_view value,
                                           core::ProtectionClass& cls) {
  if (name == "key") {
    cls.key_id = std::string(value);
  } else if (name == "epoch") {
    auto n = u32_field(name, value);
    if (!n) return std::unexpected(n.error());
    cls.current_epoch = *n;
  } else if (name == "padding") {
    auto n = u32_field(name, value);
    if (!n) return std::unexpected(n.error());
    cls.padding = *n;
  } else if (name == "scope") {
    auto v = choice_field(name, value, kScopes);
    if (!v) return std::unexpected(v.error());
    cls.scope = *v;
  } else if (name == "on-missing-key") {
    auto v = choice_field(name, value, kMissingKey);
    if (!v) return std::unexpected(v.error());
    cls.on_missing_key = *v;
  } else if (name == "legacy-plaintext") {
    auto v = choice_field(name, value, kLegacy);
    if (!v) return std::unexpected(v.error());
    cls.legacy_plaintext = *v;
  } else {
    return fail("unknown field \"" + std::string(name) +
                "\" (known: key, epoch, scope, padding, on-missing-key, legacy-plaintext)");
  }
  return {};
}

// One class line that holds at least one field.
std::expected<ProtectionConfig::Entry, LineError> parse_class(const std::vector<std::string_view>& fields) {
  if (fields.size() < 2) return fail("expected a class id, an ident and key=<key-id>");
  auto id = class_id(fields[0]);
  if (!id) return std::unexpected(id.error());
  auto ident = class_ident(fields[1]);
  if (!ident) return std::unexpected(ident.error());

  core::ProtectionClass cls;
  cls.id = *id;
  std::vector<std::string_view> seen;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) return fail("field \"" + std::string(field) + "\" is not name=value");
    const std::string_view name = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    if (std::ranges::find(seen, name) != seen.end()) return fail("field " + std::string(name) + " is given twice");
    seen.push_back(name);
    if (value.empty()) return fail("field " + std::string(name) + " has no value");
    if (auto applied = apply_field(name, value, cls); !applied) return std::unexpected(applied.error());
  }
  if (cls.key_id.empty()) return fail("missing key=<key-id>");
  return ProtectionConfig::Entry{std::move(*ident), std::move(cls)};
}

}  // namespace

std::expected<ProtectionConfig, ServerError> parse_protection_config(std::string_view text) {
  ProtectionConfig config;
  std::map<core::EntityId, std::size_t> id_lines;
  std::map<core::Keyword, std::size_t> ident_lines;
  store::TextLines lines(text);
  std::size_t number = 0;
  while (const auto line = lines.next()) {
    ++number;
    auto error = [number](std::string problem) {
      return std::unexpected(ServerError{"line " + std::to_string(number) + ": " + problem});
    };
    if (const auto c = std::ranges::find_if(*line, is_stray_control); c != line->end()) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*c)));
      return error("control character " + std::string(hex) + " at column " +
                   std::to_string(c - line->begin() + 1));
    }
    const auto fields = split_fields(*line);
    if (fields.empty()) continue;
    auto entry = parse_class(fields);
    if (!entry) return error(std::move(entry.error().problem));
    if (const auto [it, fresh] = id_lines.emplace(entry->cls.id, number); !fresh) {
      return error("class id " + entry->cls.id.to_string() + " is already used on line " +
                   std::to_string(it->second));
    }
    if (const auto [it, fresh] = ident_lines.emplace(entry->ident, number); !fresh) {
      return error("ident " + entry->ident.to_string() + " is already used on line " + std::to_string(it->second));
    }
    config.classes.push_back(std::move(*entry));
  }
  std::ranges::sort(config.classes, {}, [](const ProtectionConfig::Entry& e) { return e.cls.id; });
  return config;
}

std::expected<ProtectionConfig, ServerError> load_protection_config(const std::filesystem::path& file) {
  const auto cannot_read = [&file](int err) {
    return std::unexpected(
        ServerError{"cannot read protection classes file " + file.string() + ": " + std::strerror(err)});
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return cannot_read(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto config = parse_protection_config(text);
  if (!config) return std::unexpected(ServerError{file.string() + ": " + config.error().message});
  return config;
}

}  // namespace zetrel::transactor
