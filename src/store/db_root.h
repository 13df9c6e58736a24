#pragma once

// The database root: a small text record naming a snapshot's basis t and its
// index blobs. UTF-8, one field per line; a line ends with "\n" or "\r\n"
// (the terminator is not part of the field); lines after the last field are
// ignored. DO NOT CHANGE: the layout is read from storage written by the
// transactor.
//
//   line  field            form                                 absent/unparsable
//   [1]   header           "zetrel-root-v" + u32 version        (optional; absent
//                                                                means version 1)
//   2     first_counter    u64                                  malformed
//   3     basis_t          u64                                  malformed
//   4-7   index_roots      four BlobIds, or four lines "-"      malformed
//   8     first_text       text, "-" = empty                    empty
//   9     first_signed     i64                                  0
//   10    second_text      text, "-" = empty                    empty
//   11    second_counter   u64                                  0
//   12    second_signed    i64                                  INT64_MIN
//   13    third_counter    u64                                  0
//
// Numbers are decimal digits with an optional leading "+" ("-" too for the
// signed fields). Index roots are in index order: eavt, aevt, avet, vaet.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace zetrel::store {

inline constexpr std::string_view kRootHeaderPrefix = "zetrel-root-v";  // DO NOT CHANGE

struct DbRoot {
  std::uint32_t version = 1;
  std::uint64_t first_counter = 0;
  std::uint64_t basis_t = 0;
  // Nothing when the snapshot has no indexes (the four "-" lines).
  std::optional<std::array<BlobId, 4>> index_roots;
  std::string first_text;
  std::int64_t first_signed = 0;
  std::string second_text;
  std::uint64_t second_counter = 0;
  std::int64_t second_signed = std::numeric_limits<std::int64_t>::min();
  std::uint64_t third_counter = 0;

  // The root, or nothing when the bytes are not UTF-8 or the root is
  // malformed (no reason is given; callers say "malformed"). Any version
  // number is accepted here.
  static std::optional<DbRoot> decode(core::ByteSpan bytes);

  // The stored form, always with the header and every field. InvalidInput
  // when a text field cannot be written back as itself (it holds a line
  // break, or is exactly "-").
  std::expected<core::ByteVec, IoError> encode() const;

  bool operator==(const DbRoot&) const = default;
};

}  // namespace zetrel::store
