/*
 * Translates the schema enums to and from their names and numbers, and keeps the per-entity tables
 * of a schema: attributes, protection classes, protection timelines, docs and retired flags. The
 * name tables are indexed by enum number, so one table serves both directions. Lookups return
 * pointers or references into the schema's own maps, with null or a shared empty timeline for a
 * missing entry; they must not be held across a change to that entry.
 */
#include "core/schema.h"

#include <array>

namespace zetrel::core {

namespace {

// Indexed by the ValueType number.
constexpr std::array<std::string_view, kMaxValueType + 1> kValueTypeNames = {
    "boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref",
};
// Also indexed by the ValueType number. Both arrays take their size from kMaxValueType, so a type
// added without a text here compiles and yields an empty one.
constexpr std::array<std::string_view, kMaxValueType + 1> kValueTypeLabels = {
    "Bool", "Long", "Double", "Instant", "Uuid", "Keyword", "Str", "Bytes", "Ref",
};
// The order must match the enumerators, since a position is cast straight to the enum and back.
constexpr std::array<std::string_view, 2> kCardinalityNames = {"one", "many"};
constexpr std::array<std::string_view, 2> kUniqueNames = {"identity", "value"};

// The position of `name` in `names`, matched exactly.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// The index is not range-checked: `type` must be a real enumerator. Numbers from outside go
// through value_type_from_number first.
std::string_view value_type_name(ValueType type) noexcept {
  return kValueTypeNames[static_cast<std::size_t>(type)];
}

std::optional<ValueType> value_type_named(std::string_view name) noexcept {
  const auto i = index_of(kValueTypeNames, name);
  if (!i) return std::nullopt;
  return static_cast<ValueType>(*i);
}

std::string_view value_type_label(ValueType type) noexcept {
  return kValueTypeLabels[static_cast<std::size_t>(type)];
}

std::optional<ValueType> value_type_from_number(std::uint64_t number) noexcept {
  // Compared at full 64-bit width before the cast, so that a large number cannot be narrowed into
  // a valid type.
  if (number > kMaxValueType) return std::nullopt;
  return static_cast<ValueType>(number);
}

std::string_view cardinality_name(Cardinality c) noexcept {
  return kCardinalityNames[static_cast<std::size_t>(c)];
}

std::optional<Cardinality> cardinality_named(std::string_view name) noexcept {
  const auto i = index_of(kCardinalityNames, name);
  if (!i) return std::nullopt;
  return static_cast<Cardinality>(*i);
}

std::string_view unique_name(Unique u) noexcept { return kUniqueNames[static_cast<std::size_t>(u)]; }

std::optional<Unique> unique_named(std::string_view name) noexcept {
  const auto i = index_of(kUniqueNames, name);
  if (!i) return std::nullopt;
  return static_cast<Unique>(*i);
}

// One immutable empty timeline for the whole process, which lets protection() return a reference
// even when the attribute has no entry.
const ProtectionTimeline& unprotected_timeline() noexcept {
  static const ProtectionTimeline kUnprotected;
  return kUnprotected;
}

const Attribute* Schema::get(EntityId attr) const {
  const auto it = attrs.find(attr);
  return it == attrs.end() ? nullptr : &it->second;
}

// Replaces the whole attribute stored under the same id; nothing is merged.
void Schema::insert(const Attribute& attribute) { attrs.insert_or_assign(attribute.id, attribute); }

const ProtectionClass* Schema::class_(EntityId id) const {
  const auto it = classes.find(id);
  return it == classes.end() ? nullptr : &it->second;
}

void Schema::insert_class(const ProtectionClass& cls) { classes.insert_or_assign(cls.id, cls); }

const ProtectionTimeline& Schema::protection(EntityId attr) const {
  const auto it = protection_timelines.find(attr);
  return it == protection_timelines.end() ? unprotected_timeline() : it->second;
}

// Only the last entry decides. A timeline whose last entry carries no class counts as unprotected,
// even if earlier entries had one.
bool Schema::is_protected(EntityId attr) const {
  const auto& entries = protection(attr).entries;
  return !entries.empty() && entries.back().class_id.has_value();
}

void Schema::set_protection(EntityId attr, ProtectionTimeline timeline) {
  // An empty timeline is stored as no entry at all, which protection() reads back as empty just
  // the same.
  if (timeline.empty()) {
    protection_timelines.erase(attr);
  } else {
    protection_timelines.insert_or_assign(attr, std::move(timeline));
  }
}

// No text removes the doc, whereas an empty string is kept as one: doc() then returns a pointer to
// it, not null.
void Schema::set_doc(EntityId entity, std::optional<std::string> text) {
  if (text) {
    docs.insert_or_assign(entity, std::move(*text));
  } else {
    docs.erase(entity);
  }
}

const std::string* Schema::doc(EntityId entity) const {
  const auto it = docs.find(entity);
  return it == docs.end() ? nullptr : &it->second;
}

// Setting or clearing the flag twice has no further effect.
void Schema::set_retired(EntityId attr, bool flag) {
  if (flag) {
    retired.insert(attr);
  } else {
    retired.erase(attr);
  }
}

}  // namespace zetrel::core
