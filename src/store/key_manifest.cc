/*
 * Converts a database's key list between its line-based text and structures, and unwraps the
 * stored keys through a keyring. Decoding takes the lines in a fixed order, splits entry lines
 * into fields, and finishes with checks that compare entries with one another, so a decoded
 * manifest has ordered entries. Encoding and unwrapping do not repeat those checks; a manifest
 * assembled in memory should pass through validation first. The reader and the writer each spell
 * out the field order, so a change to one must be matched in the other.
 */
#include "store/key_manifest.h"

#include "core/hex.h"
#include "core/utf8.h"
#include "store/decimal.h"
#include "store/text_lines.h"

namespace zetrel::store {

namespace {

StoreError invalid(std::string_view message) { return StoreError::invalid_key_manifest(std::string(message)); }

// Fields of one entry line, split at single spaces; two spaces in a row give
// an empty field.
class Fields {
 public:
  explicit Fields(std::string_view line) noexcept : rest_(line) {}

  std::optional<std::string_view> next() noexcept {
    if (!rest_) return std::nullopt;
    const std::size_t sp = rest_->find(' ');
    std::string_view field = rest_->substr(0, sp);
    // The last field has no space after it, so the remainder is cleared rather than shortened. A
    // line "a " therefore gives "a", then an empty field, then nothing.
    if (sp == std::string_view::npos) {
      rest_.reset();
    } else {
      rest_->remove_prefix(sp + 1);
    }
    return field;
  }
  // Everything after the fields taken so far, spaces included.
  std::optional<std::string_view> rest() noexcept {
    auto r = rest_;
    rest_.reset();
    return r;
  }

 private:
  // Nullopt means the line is used up; an empty view means one more, empty field is still to come.
  // Callers rely on this to tell a truncated line from an empty value.
  std::optional<std::string_view> rest_;
};

std::optional<std::uint64_t> parse_count(std::string_view line) { return parse_decimal<std::uint64_t>(line); }

std::optional<core::ByteVec> unhex(std::string_view text) { return core::hex_decode(text); }

// Takes the next field and parses it with `parse`; a missing field is
// `truncated`, an unparsable one `bad`.
template <class T, class Parse>
std::expected<T, StoreError> field(Fields& fields, Parse parse, std::string_view truncated, std::string_view bad) {
  const auto text = fields.next();
  if (!text) return std::unexpected(invalid(truncated));
  auto value = parse(*text);
  if (!value) return std::unexpected(invalid(bad));
  return std::move(*value);
}

std::expected<crypt::KeyId, StoreError> key_id(std::string_view text) {
  auto id = crypt::KeyId::make(std::string(text));
  // A rejected key id is reported as a key error, not as an invalid manifest, so callers that
  // branch on the error see a different kind.
  if (!id) return std::unexpected(StoreError::key(std::move(id.error())));
  return std::move(*id);
}

}  // namespace

// The name is not checked here. For "orders" the result is "keys:orders"; a database name holding
// "/" would give a root name that validate_root_name refuses.
std::string keys_root_name(std::string_view database) { return "keys:" + std::string(database); }

std::optional<StorageKeyState> parse_storage_key_state(std::string_view text) noexcept {
  if (text == "active") return StorageKeyState::Active;
  if (text == "retiring") return StorageKeyState::Retiring;
  if (text == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

std::string_view storage_key_state_text(StorageKeyState state) noexcept {
  switch (state) {
    case StorageKeyState::Active: return "active";
    case StorageKeyState::Retiring: return "retiring";
    case StorageKeyState::Retired: return "retired";
  }
  return "active";
}

// Takes eight fields in order and stops at the first bad one. "3 1 aes-256 active 1700 42 7 0aff"
// gives epoch 3, KEK epoch 1, an active key, timestamp 1700, basis 42, 7 live objects and the
// wrapped bytes 0x0a 0xff.
std::expected<StorageKey, StoreError> decode_storage_key(std::string_view line) {
  constexpr std::string_view kTruncated = "truncated storage key";
  Fields fields(line);
  StorageKey key;
  auto epoch = field<std::uint32_t>(fields, parse_decimal<std::uint32_t>, kTruncated, "invalid storage-key epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  key.epoch = *epoch;
  auto kek_epoch = field<std::uint32_t>(fields, parse_decimal<std::uint32_t>, kTruncated, "invalid KEK epoch");
  if (!kek_epoch) return std::unexpected(std::move(kek_epoch.error()));
  key.kek_epoch = *kek_epoch;
  const auto algorithm = fields.next();
  if (!algorithm) return std::unexpected(invalid(kTruncated));
  // Read without the field helper because the error carries the unknown token. It is tested before
  // the later fields, so an unsupported algorithm is reported even if those fields are malformed
  // too.
  if (*algorithm != kStorageKeyAlgorithm) return std::unexpected(StoreError::unsupported_algorithm(std::string(*algorithm)));
  auto state = field<StorageKeyState>(fields, parse_storage_key_state, kTruncated, "invalid storage-key state");
  if (!state) return std::unexpected(std::move(state.error()));
  key.state = *state;
  auto timestamp = field<std::int64_t>(fields, parse_decimal<std::int64_t>, kTruncated, "invalid storage-key timestamp");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  key.timestamp = *timestamp;
  auto basis = field<std::uint64_t>(fields, parse_decimal<std::uint64_t>, kTruncated, "invalid storage-key basis");
  if (!basis) return std::unexpected(std::move(basis.error()));
  key.basis = *basis;
  auto live = field<std::uint64_t>(fields, parse_decimal<std::uint64_t>, kTruncated, "invalid live-object count");
  if (!live) return std::unexpected(std::move(live.error()));
  key.live_objects = *live;
  // A line that ends in a space after the live-object count has an empty last field and yields an
  // empty wrapped key; without that space the line is truncated.
  auto wrapped = field<core::ByteVec>(fields, unhex, kTruncated, "wrapped key is not hex");
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  key.wrapped_key = std::move(*wrapped);
  // Even a single space after the hex digits opens a ninth, empty field and is refused here.
  if (fields.next()) return std::unexpected(invalid("trailing storage-key field"));
  return key;
}

std::expected<ProtectionClassKey, StoreError> decode_class_key(std::string_view line) {
  constexpr std::string_view kTruncated = "truncated class key";
  Fields fields(line);
  auto cls = field<std::uint64_t>(fields, parse_decimal<std::uint64_t>, kTruncated, "invalid class id");
  if (!cls) return std::unexpected(std::move(cls.error()));
  auto epoch = field<std::uint32_t>(fields, parse_decimal<std::uint32_t>, kTruncated, "invalid class epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // The key id may contain spaces, so it takes the whole remainder: "5 2 my key" is class 5, epoch
  // 2, key id "my key". With "5 2 " the remainder is empty and key_id fails, while "5 2" is
  // truncated.
  const auto rest = fields.rest();
  if (!rest) return std::unexpected(invalid(kTruncated));
  auto id = key_id(*rest);
  if (!id) return std::unexpected(std::move(id.error()));
  return ProtectionClassKey{core::EntityId(*cls), *epoch, std::move(*id)};
}

std::expected<KeyManifest, StoreError> KeyManifest::decode(core::ByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return std::unexpected(invalid("manifest is not UTF-8"));
  TextLines lines(text);

  const auto header = lines.next();
  // The length must exceed the prefix, so a header without a number is rejected before its digits
  // are parsed.
  if (!header || header->size() <= kKeyManifestHeaderPrefix.size() || !header->starts_with(kKeyManifestHeaderPrefix)) {
    return std::unexpected(invalid("missing manifest header"));
  }
  const auto format = parse_decimal<std::uint32_t>(header->substr(kKeyManifestHeaderPrefix.size()));
  if (!format) return std::unexpected(invalid("missing manifest header"));
  // Tested before any other line is read, so a manifest in a newer layout is reported as too new
  // rather than as malformed.
  if (*format > kKeyManifestFormat) {
    return std::unexpected(StoreError::key_manifest_too_new(*format, kKeyManifestFormat));
  }

  const auto kek_line = lines.next();
  if (!kek_line) return std::unexpected(invalid("missing key-encryption key"));
  auto kek = key_id(*kek_line);
  if (!kek) return std::unexpected(std::move(kek.error()));
  // The format is kept as read, so encoding a format 0 manifest again writes 0 and not the newest
  // number.
  KeyManifest manifest{std::move(*kek), {}, {}, *format};

  // Counts come from storage: entries are read one line at a time, never
  // reserved up front, so a huge count fails on the missing lines instead of
  // allocating.
  const auto storage_count = lines.next().and_then(parse_count);
  if (!storage_count) return std::unexpected(invalid("missing entry count"));
  for (std::uint64_t i = 0; i < *storage_count; ++i) {
    const auto line = lines.next();
    if (!line) return std::unexpected(invalid("truncated storage key"));
    // If the count is one too high, the class-count line is taken for a key: a line "4" parses as
    // epoch 4 and then fails as truncated.
    auto key = decode_storage_key(*line);
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.storage_keys.push_back(std::move(*key));
  }

  const auto class_count = lines.next().and_then(parse_count);
  if (!class_count) return std::unexpected(invalid("missing entry count"));
  for (std::uint64_t i = 0; i < *class_count; ++i) {
    const auto line = lines.next();
    if (!line) return std::unexpected(invalid("truncated class key"));
    auto key = decode_class_key(*line);
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.class_keys.push_back(std::move(*key));
  }

  if (lines.next()) return std::unexpected(invalid("trailing content after the class entries"));
  // Runs last because its rules compare entries with each other, which a single line cannot show.
  if (auto valid = validate(manifest); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

std::expected<void, StoreError> KeyManifest::validate(const KeyManifest& manifest) {
  const auto& keys = manifest.storage_keys;
  // Comparing neighbours is enough to prove the order of the whole list, and the strict test also
  // catches duplicates: epochs 1, 2, 2 fail at i = 2. Basis may repeat, so 10, 10, 12 passes and
  // 10, 9 does not. Lists of zero or one entry skip the loop.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].epoch >= keys[i].epoch) return std::unexpected(invalid("storage-key epochs are not strictly ascending"));
    if (keys[i].basis < keys[i - 1].basis) return std::unexpected(invalid("storage-key epochs are not ordered in t"));
  }
  const auto& classes = manifest.class_keys;
  for (std::size_t i = 1; i < classes.size(); ++i) {
    if (classes[i - 1].class_id >= classes[i].class_id) {
      return std::unexpected(invalid("class entries are not strictly ascending"));
    }
  }
  // An empty list is valid and means storage is not encrypted, so an active key is required only
  // when there are entries.
  if (!keys.empty()) {
    std::size_t active = 0;
    // Each comparison adds 0 or 1. Retiring and retired keys are not counted, so any number of
    // them may accompany the active one.
    for (const auto& key : keys) active += key.state == StorageKeyState::Active;
    if (active == 0) return std::unexpected(invalid("no active storage-key epoch"));
    if (active > 1) return std::unexpected(invalid("more than one active storage-key epoch"));
  }
  return {};
}

runtime::Awaitable<std::expected<StorageKeys, StoreError>> KeyManifest::unwrap_storage_keys(
    const KeyManifest& manifest, const db::Keyring& keyring) {
  StorageKeys keys;
  for (const auto& entry : manifest.storage_keys) {
    // All entries share the manifest's key-encryption key id, but each names the epoch of that key
    // under which it was wrapped.
    auto key = co_await keyring.open_wrapped_key(manifest.kek_id, entry.kek_epoch, entry.wrapped_key);
    if (!key) co_return std::unexpected(StoreError::key(std::move(key.error())));
    // Should an unvalidated manifest repeat an epoch, the later entry replaces the earlier one;
    // validated epochs are unique.
    keys.insert_or_assign(entry.epoch, std::move(*key));
  }
  co_return keys;
}

core::ByteVec KeyManifest::encode() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line(std::string(kKeyManifestHeaderPrefix) + std::to_string(format));
  line(kek_id.text());
  // The count comes from the vector itself and must equal the number of lines that follow, since
  // the decoder uses it to find where the next section starts.
  line(std::to_string(storage_keys.size()));
  for (const auto& key : storage_keys) {
    std::string wrapped;
    for (const std::uint8_t b : key.wrapped_key) {
      // The high four bits come first: 0xAF becomes "af". Digits are written in lower case
      // although the decoder takes either.
      wrapped.push_back(kHex[b >> 4]);
      wrapped.push_back(kHex[b & 0x0F]);
    }
    // The separators are single spaces because the decoder reads a doubled one as an empty field.
    // An empty wrapped key leaves the line ending in a space, which decodes back to an empty key.
    line(std::to_string(key.epoch) + ' ' + std::to_string(key.kek_epoch) + ' ' + std::string(kStorageKeyAlgorithm) +
         ' ' + std::string(storage_key_state_text(key.state)) + ' ' + std::to_string(key.timestamp) + ' ' +
         std::to_string(key.basis) + ' ' + std::to_string(key.live_objects) + ' ' + wrapped);
  }
  line(std::to_string(class_keys.size()));
  for (const auto& key : class_keys) {
    line(std::to_string(key.class_id.value()) + ' ' + std::to_string(key.epoch) + ' ' + key.key_id.text());
  }
  return core::ByteVec(out.begin(), out.end());
}

}  // namespace zetrel::store
