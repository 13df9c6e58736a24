#pragma once

// Binding rows of the evaluator.
//
// Every variable a run can meet gets a slot, and slots are numbered in the
// order of the variable names, so walking a row slot by slot walks its
// bindings in name order. A row set is one flat array of values, `width` per
// row, with a bit mask per row saying which slots are bound; adding a row
// copies values into that array and allocates nothing per row once the array
// has grown.
//
// Rows compare as ordered maps from name to value: pair by pair in name
// order, names first, then values by the total order of Value, a row that is
// a prefix of another sorting first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "query/ast.h"

namespace zetrel::query {

using Slot = std::uint32_t;

// -1, 0, 1 as `a` sorts before, with, after `b` in the total order of Value,
// with the inline variants compared here (sorting rows and tuples calls this
// for every comparison) and the boxed ones left to Value itself.
[[gnu::always_inline]] inline int order_values(const core::Value& a, const core::Value& b) noexcept {
  using K = core::Value::Kind;
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case K::Long:
    case K::Instant: {
      const std::int64_t x = a.as_long(), y = b.as_long();
      return (x > y) - (x < y);
    }
    case K::Ref: {
      const std::uint64_t x = a.as_ref().value(), y = b.as_ref().value();
      return (x > y) - (x < y);
    }
    case K::Keyword: {
      const std::uint64_t x = a.as_keyword(), y = b.as_keyword();
      return (x > y) - (x < y);
    }
    case K::Bool:
      return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    default: {
      const auto c = a <=> b;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

// From this many rows on, rows whose sorted slots all hold inline values of
// one kind each are sorted by a radix sort, which is stable.
inline constexpr std::size_t kRadixSortFrom = 64;

// Sorts `order`, indices of rows laid out `stride` values apart from
// `cells`, by the values in `slots` compared one after the other with
// order_values. Rows that compare equal keep no particular order, but for
// the stable radix sort (see kRadixSortFrom).
void sort_rows(std::vector<std::size_t>& order, const core::Value* cells, std::size_t stride,
               const std::vector<Slot>& slots);

// Variable names to slots, slots in name order.
class VarLayout {
 public:
  VarLayout() = default;
  explicit VarLayout(const VarSet& names) : names_(names.begin(), names.end()) {}

  std::optional<Slot> slot(std::string_view name) const;
  const std::string& name(Slot slot) const { return names_[slot]; }
  std::size_t width() const noexcept { return names_.size(); }

 private:
  std::vector<std::string> names_;  // sorted
};

class RowSet {
 public:
  explicit RowSet(std::size_t width = 0) : width_(width), words_((width + 63) / 64) {}

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  bool bound(std::size_t row, Slot slot) const noexcept {
    return (masks_[row * words_ + slot / 64] >> (slot % 64)) & 1;
  }
  // The value of a bound slot (an unbound slot holds false).
  const core::Value& value(std::size_t row, Slot slot) const noexcept { return cells_[row * width_ + slot]; }
  // The value of the slot, or nullptr when it is unbound.
  const core::Value* find(std::size_t row, Slot slot) const noexcept {
    return bound(row, slot) ? &value(row, slot) : nullptr;
  }

  // A row binding nothing; returns its index.
  std::size_t add_empty();
  // A copy of row `row` of `from` (which may be this set); returns its index.
  std::size_t add_copy(const RowSet& from, std::size_t row);
  // Binds (or rebinds) a slot of a row.
  void bind(std::size_t row, Slot slot, core::Value value) {
    // Destroy and construct in place rather than assign: both are inline,
    // and binding runs once per slot of every row a clause produces.
    core::Value* cell = &cells_[row * width_ + slot];
    std::destroy_at(cell);
    std::construct_at(cell, std::move(value));
    masks_[row * words_ + slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  // Drops the last row.
  void pop_back();
  // Drops every row, keeping the room they took.
  void clear() noexcept {
    cells_.clear();
    masks_.clear();
    count_ = 0;
  }
  // Appends every row of `other` (same width).
  void append(const RowSet& other);
  void reserve(std::size_t rows);

  // Sorts the rows and removes duplicates.
  void normalize();
  // <0, 0, >0 as row `a` of this set sorts before, with, after row `b` of `other`.
  int compare(std::size_t a, const RowSet& other, std::size_t b) const;

  // The slots bound in every row (none when there are no rows), as mask words.
  std::vector<std::uint64_t> common_mask() const;

  // The `width` values of a row, bound or not, laid out one row after another.
  const core::Value* row_values(std::size_t row) const noexcept { return cells_.data() + row * width_; }
  // Whether every row binds exactly the slots that the first row binds.
  bool uniform_masks() const noexcept;

 private:
  bool bound_after(std::size_t row, Slot slot) const;
  // Room for `rows` more rows without reallocating, growing geometrically.
  void make_room(std::size_t rows);

  std::size_t width_ = 0;
  std::size_t words_ = 0;
  std::size_t count_ = 0;
  std::vector<core::Value> cells_;
  std::vector<std::uint64_t> masks_;
};

}  // namespace zetrel::query
