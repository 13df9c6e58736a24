#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity_id.h"

namespace zetrel::core {

// The value type of an attribute. The numbers are stored (the vtype byte of a
// sealed value, of a seal plaintext and of the wire formats): DO NOT CHANGE.
enum class ValueType : std::uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};
inline constexpr std::uint8_t kMaxValueType = 8;

// The keyword name used by :db/valueType ("boolean", "long", ..., "ref").
std::string_view value_type_name(ValueType type) noexcept;
// Exact, case-sensitive match of a keyword name; anything else is no type.
std::optional<ValueType> value_type_named(std::string_view name) noexcept;
// "Bool", "Long", ..., "Ref": the names used in messages.
std::string_view value_type_label(ValueType type) noexcept;
// The type of a stored number 0..8, or nothing.
std::optional<ValueType> value_type_from_number(std::uint64_t number) noexcept;

enum class Cardinality : std::uint8_t { One = 0, Many = 1 };
std::string_view cardinality_name(Cardinality c) noexcept;  // "one", "many"
std::optional<Cardinality> cardinality_named(std::string_view name) noexcept;

enum class Unique : std::uint8_t { Identity = 0, Value = 1 };
std::string_view unique_name(Unique u) noexcept;  // "identity", "value"
std::optional<Unique> unique_named(std::string_view name) noexcept;

enum class SealAlgorithm : std::uint8_t { Aes256GcmSiv = 0 };
enum class ProtectionScope : std::uint8_t { Attribute = 0, Entity = 1 };
enum class MissingKeyPolicy : std::uint8_t { Redact = 0, Hide = 1, Error = 2 };
enum class LegacyPlaintextPolicy : std::uint8_t { Redact = 0, PassThrough = 1 };

struct Attribute {
  EntityId id;
  ValueType value_type = ValueType::Bool;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool is_component = false;
  bool indexed = false;
  bool no_history = false;

  bool operator==(const Attribute&) const = default;
};

struct ProtectionClass {
  EntityId id;
  std::string key_id;
  SealAlgorithm algorithm = SealAlgorithm::Aes256GcmSiv;
  ProtectionScope scope = ProtectionScope::Attribute;
  std::optional<std::uint32_t> padding;
  MissingKeyPolicy on_missing_key = MissingKeyPolicy::Redact;
  LegacyPlaintextPolicy legacy_plaintext = LegacyPlaintextPolicy::Redact;
  std::uint32_t current_epoch = 0;

  bool operator==(const ProtectionClass&) const = default;
};

// From basis t on, values of the attribute are sealed under `class_id`, or
// unprotected when it is empty.
struct ProtectionEntry {
  std::uint64_t t = 0;
  std::optional<EntityId> class_id;

  bool operator==(const ProtectionEntry&) const = default;
};

// The protection history of one attribute, in recording order (ascending t).
struct ProtectionTimeline {
  std::vector<ProtectionEntry> entries;

  bool empty() const noexcept { return entries.empty(); }
  bool operator==(const ProtectionTimeline&) const = default;
};

// The shared empty timeline of attributes that were never protected.
const ProtectionTimeline& unprotected_timeline() noexcept;

// Attribute definitions, protection classes and protection timelines of a
// database value. Lookups never fail; copies are deep and independent.
class Schema {
 public:
  const Attribute* get(EntityId attr) const;
  void insert(const Attribute& attribute);

  const ProtectionClass* class_(EntityId id) const;
  void insert_class(const ProtectionClass& cls);

  // The attribute's timeline, or the empty unprotected one.
  const ProtectionTimeline& protection(EntityId attr) const;
  // Current state: the timeline is non-empty and its last entry names a class.
  bool is_protected(EntityId attr) const;
  // An empty timeline removes the attribute's entry.
  void set_protection(EntityId attr, ProtectionTimeline timeline);

  void set_doc(EntityId entity, std::optional<std::string> text);
  const std::string* doc(EntityId entity) const;

  void set_retired(EntityId attr, bool retired);
  bool is_retired(EntityId attr) const { return retired.contains(attr); }

  bool operator==(const Schema&) const = default;

  std::map<EntityId, Attribute> attrs;
  std::map<EntityId, ProtectionClass> classes;
  std::map<EntityId, ProtectionTimeline> protection_timelines;
  std::map<EntityId, std::string> docs;
  std::set<EntityId> retired;
};

}  // namespace zetrel::core
