/*
 * Converts a database root between its line-based text and DbRoot. Fields carry no names, so
 * decode and encode must go through them in the same order. decode gives up on a bad header,
 * counter or index id, but lets the fields after the index ids fall back to defaults.
 */
#include "store/db_root.h"

#include <string_view>

#include "core/utf8.h"
#include "store/decimal.h"
#include "store/text_lines.h"

namespace zetrel::store {

namespace {

constexpr std::string_view kNoIndex = "-";
constexpr std::string_view kEmptyText = "-";

std::string optional_text(std::optional<std::string_view> line) {
  if (!line || *line == kEmptyText) return {};
  return std::string(*line);
}

// An unparsable line counts as a missing one: "12x" yields the fallback and does not reject the
// root.
template <class T>
T optional_number(std::optional<std::string_view> line, T fallback) {
  if (!line) return fallback;
  return parse_decimal<T>(*line).value_or(fallback);
}

// A lone "-" would read back as empty, and a line break would push every later field down a line.
bool writable_text(const std::string& text) {
  return text != kEmptyText && text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::optional<DbRoot> DbRoot::decode(core::ByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  TextLines lines(text);
  DbRoot root;

  auto line = lines.next();
  // Without the prefix this line is already first_counter, so another line is fetched only after a
  // header. "zetrel-root-v2" gives version 2, while the bare prefix has no digits and is rejected.
  if (line && line->starts_with(kRootHeaderPrefix)) {
    auto version = parse_decimal<std::uint32_t>(line->substr(kRootHeaderPrefix.size()));
    if (!version) return std::nullopt;
    root.version = *version;
    line = lines.next();
  }
  if (!line) return std::nullopt;
  auto first_counter = parse_decimal<std::uint64_t>(*line);
  if (!first_counter) return std::nullopt;
  root.first_counter = *first_counter;

  line = lines.next();
  if (!line) return std::nullopt;
  auto basis = parse_decimal<std::uint64_t>(*line);
  if (!basis) return std::nullopt;
  root.basis_t = *basis;

  // Either four ids or four "-" lines; any mix is malformed.
  std::array<std::optional<BlobId>, 4> ids;
  int dashes = 0;
  for (auto& id : ids) {
    line = lines.next();
    if (!line) return std::nullopt;
    if (*line == kNoIndex) {
      ++dashes;
    } else {
      id = BlobId::from_hex(*line);
      if (!id) return std::nullopt;
    }
  }
  // Zero dashes means each pass stored an id, so all four dereferences are valid. Four dashes
  // leave index_roots empty.
  if (dashes == 0) {
    root.index_roots = std::array<BlobId, 4>{*ids[0], *ids[1], *ids[2], *ids[3]};
  } else if (dashes != 4) {
    return std::nullopt;
  }

  root.first_text = optional_text(lines.next());
  // The member's own initial value serves as the fallback, so the defaults live only in the
  // struct.
  root.first_signed = optional_number(lines.next(), root.first_signed);
  root.second_text = optional_text(lines.next());
  root.second_counter = optional_number(lines.next(), root.second_counter);
  root.second_signed = optional_number(lines.next(), root.second_signed);
  root.third_counter = optional_number(lines.next(), root.third_counter);
  return root;
}

std::expected<core::ByteVec, IoError> DbRoot::encode() const {
  if (!writable_text(first_text) || !writable_text(second_text)) {
    return std::unexpected(IoError{IoError::Kind::InvalidInput, "root text field cannot be stored as one line"});
  }
  std::string out;
  auto line = [&out](std::string_view field) {
    out.append(field);
    out.push_back('\n');
  };
  line(std::string(kRootHeaderPrefix) + std::to_string(version));
  line(std::to_string(first_counter));
  line(std::to_string(basis_t));
  for (int i = 0; i < 4; ++i) line(index_roots ? (*index_roots)[i].text() : kNoIndex);
  // Empty text is written as "-", which optional_text turns back into an empty string.
  line(first_text.empty() ? kEmptyText : std::string_view(first_text));
  line(std::to_string(first_signed));
  line(second_text.empty() ? kEmptyText : std::string_view(second_text));
  line(std::to_string(second_counter));
  line(std::to_string(second_signed));
  line(std::to_string(third_counter));
  return core::ByteVec(out.begin(), out.end());
}

}  // namespace zetrel::store
