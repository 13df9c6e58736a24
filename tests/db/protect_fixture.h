#pragma once

// A small protected schema, keys with recognisable bytes, and a runner for
// keyring coroutines, shared by the value-protection tests.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/schema.h"
#include "crypt/secret_key.h"
#include "db/keyring.h"

namespace zetrel::db::testing {

using core::EntityId;

// Attributes.
inline constexpr EntityId kSsn{2001};      // Str; sealed under kOld, then kPii
inline constexpr EntityId kSalary{2002};   // Long; kPii
inline constexpr EntityId kPlain{2003};    // Str; never protected
inline constexpr EntityId kFormer{2004};   // Str; kPii, then unprotected
inline constexpr EntityId kUntyped{2005};  // not in the schema; kPii
inline constexpr EntityId kGhostly{2006};  // Str; kGhost, which is not installed
inline constexpr EntityId kScoped{2007};   // Str; kEntity, entity-scoped

// Protection classes.
inline constexpr EntityId kPii{3001};     // key "pii", current epoch 2, padding 16
inline constexpr EntityId kOld{3002};     // key "old", current epoch 1
inline constexpr EntityId kEntity{3003};  // key "ent", entity scope
inline constexpr EntityId kGhost{3004};   // never installed

inline constexpr std::uint32_t kPiiEpoch = 2;

// 32 bytes starting at `first`, counting up: easy to spot in any rendering.
inline crypt::SharedSecretKey key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return *crypt::SecretKey::from_bytes(bytes);
}

inline core::ProtectionClass make_class(EntityId id, std::string key_id, std::uint32_t epoch) {
  core::ProtectionClass cls;
  cls.id = id;
  cls.key_id = std::move(key_id);
  cls.current_epoch = epoch;
  return cls;
}

inline core::ProtectionTimeline timeline(std::initializer_list<std::optional<EntityId>> classes) {
  core::ProtectionTimeline out;
  std::uint64_t t = 1;
  for (const auto& cls : classes) out.entries.push_back({t++, cls});
  return out;
}

inline core::Attribute attribute(EntityId id, core::ValueType type) {
  core::Attribute a;
  a.id = id;
  a.value_type = type;
  return a;
}

inline core::Schema protected_schema() {
  core::Schema s;
  auto def = [&](EntityId id, core::ValueType type) { s.insert(attribute(id, type)); };
  def(kSsn, core::ValueType::Str);
  def(kSalary, core::ValueType::Long);
  def(kPlain, core::ValueType::Str);
  def(kFormer, core::ValueType::Str);
  def(kGhostly, core::ValueType::Str);
  def(kScoped, core::ValueType::Str);

  core::ProtectionClass pii = make_class(kPii, "pii", kPiiEpoch);
  pii.padding = 16;
  s.insert_class(pii);
  s.insert_class(make_class(kOld, "old", 1));
  core::ProtectionClass ent = make_class(kEntity, "ent", 0);
  ent.scope = core::ProtectionScope::Entity;
  s.insert_class(ent);

  s.set_protection(kSsn, timeline({kOld, kPii}));
  s.set_protection(kSalary, timeline({kPii}));
  s.set_protection(kFormer, timeline({kPii, std::nullopt}));
  s.set_protection(kUntyped, timeline({kPii}));
  s.set_protection(kGhostly, timeline({kGhost}));
  s.set_protection(kScoped, timeline({kEntity}));
  return s;
}

// Keys for kPii at its current epoch and kOld at epoch 1.
inline ClassKeys all_keys() {
  ClassKeys keys;
  keys.insert(kPii, kPiiEpoch, key_from(0xA0));
  keys.insert(kOld, 1, key_from(0x40));
  return keys;
}

// Success when `text` shows no 4-byte run of `key`'s material: neither raw,
// nor as hex digits in either case, nor in the dashed hex of a byte dump.
inline ::testing::AssertionResult shows_no_key_material(const std::string& text, const crypt::SecretKey& key) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const auto bytes = key.bytes();
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
    std::string raw, lower, upper, dashed;
    for (std::size_t j = i; j < i + 4; ++j) {
      raw.push_back(static_cast<char>(bytes[j]));
      lower += {kLower[bytes[j] >> 4], kLower[bytes[j] & 15]};
      upper += {kUpper[bytes[j] >> 4], kUpper[bytes[j] & 15]};
      if (j > i) dashed.push_back('-');
      dashed += {kUpper[bytes[j] >> 4], kUpper[bytes[j] & 15]};
    }
    for (const std::string* needle : {&raw, &lower, &upper, &dashed})
      if (text.find(*needle) != std::string::npos)
        return ::testing::AssertionFailure() << "key bytes " << i << ".." << i + 3 << " appear in a rendering of "
                                             << text.size() << " characters";
  }
  return ::testing::AssertionSuccess();
}

// Runs a coroutine to completion on a private io_context, on this thread.
template <typename T>
T run(asio::awaitable<T> awaitable) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(result).value();
}

}  // namespace zetrel::db::testing
