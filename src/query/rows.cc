#include "query/rows.h"

#include <algorithm>
#include <numeric>
#include <bit>

namespace zetrel::query {

namespace {

// An unsigned key ordered as the value is among values of its kind, for the
// variants held inline.
bool inline_key(const core::Value& v, std::uint64_t& key) noexcept {
  using K = core::Value::Kind;
  switch (v.kind()) {
    case K::Long:
    case K::Instant: key = static_cast<std::uint64_t>(v.as_long()) ^ (std::uint64_t{1} << 63); return true;
    case K::Double: key = core::double_order_key(std::bit_cast<std::uint64_t>(v.as_double())); return true;
    case K::Ref: key = v.as_ref().value(); return true;
    case K::Keyword: key = v.as_keyword(); return true;
    case K::Bool: key = v.as_bool() ? 1 : 0; return true;
    default: key = 0; return false;
  }
}

}  // namespace

void sort_rows(std::vector<std::size_t>& order, const core::Value* cells, std::size_t stride,
               const std::vector<Slot>& slots) {
  // The first three slots are copied into the sort array as (kind, key), so
  // most comparisons touch no row; boxed values and later slots compare
  // through the rows.
  constexpr std::size_t kLead = 3;
  const std::size_t lead = std::min(kLead, slots.size());
  struct Entry {
    std::uint64_t key[kLead];
    core::Value::Kind kind[kLead];
    bool inline_[kLead];
    std::size_t row;
  };
  std::vector<Entry> entries(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    Entry& e = entries[i];
    e.row = order[i];
    for (std::size_t j = 0; j < lead; ++j) {
      const core::Value& v = cells[e.row * stride + slots[j]];
      e.kind[j] = v.kind();
      e.inline_[j] = inline_key(v, e.key[j]);
    }
  }
  // Usually each sorted slot holds inline values of one kind in every row;
  // then the keys alone decide.
  bool keys_decide = slots.size() <= kLead;
  for (std::size_t i = 0; i < entries.size() && keys_decide; ++i) {
    for (std::size_t j = 0; j < lead; ++j) {
      keys_decide = keys_decide && entries[i].inline_[j] && entries[i].kind[j] == entries[0].kind[j];
    }
  }
  if (keys_decide) {
    std::sort(entries.begin(), entries.end(), [lead](const Entry& x, const Entry& y) {
      for (std::size_t j = 0; j < lead; ++j) {
        if (x.key[j] != y.key[j]) return x.key[j] < y.key[j];
      }
      return false;
    });
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = entries[i].row;
    return;
  }
  auto rest = [&](std::size_t x, std::size_t y, std::size_t from) {
    const core::Value* a = cells + x * stride;
    const core::Value* b = cells + y * stride;
    for (std::size_t j = from; j < slots.size(); ++j) {
      if (const int c = order_values(a[slots[j]], b[slots[j]])) return c < 0;
    }
    return false;
  };
  std::sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
    for (std::size_t j = 0; j < lead; ++j) {
      if (x.kind[j] != y.kind[j]) return x.kind[j] < y.kind[j];
      if (!x.inline_[j]) return rest(x.row, y.row, j);
      if (x.key[j] != y.key[j]) return x.key[j] < y.key[j];
    }
    return rest(x.row, y.row, lead);
  });
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = entries[i].row;
}

std::optional<Slot> VarLayout::slot(std::string_view name) const {
  const auto it = std::lower_bound(names_.begin(), names_.end(), name,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<Slot>(it - names_.begin());
}

std::size_t RowSet::add_empty() {
  cells_.resize(cells_.size() + width_);
  masks_.resize(masks_.size() + words_, 0);
  return count_++;
}

std::size_t RowSet::add_copy(const RowSet& from, std::size_t row) {
  const std::size_t at = add_empty();
  // Index-based copies stay valid when `from` is this set and just grew.
  for (std::size_t i = 0; i < width_; ++i) cells_[at * width_ + i] = from.cells_[row * width_ + i];
  for (std::size_t i = 0; i < words_; ++i) masks_[at * words_ + i] = from.masks_[row * words_ + i];
  return at;
}

void RowSet::pop_back() {
  cells_.resize(cells_.size() - width_);
  masks_.resize(masks_.size() - words_);
  --count_;
}

void RowSet::append(const RowSet& other) {
  cells_.insert(cells_.end(), other.cells_.begin(), other.cells_.end());
  masks_.insert(masks_.end(), other.masks_.begin(), other.masks_.end());
  count_ += other.count_;
}

void RowSet::reserve(std::size_t rows) {
  cells_.reserve(rows * width_);
  masks_.reserve(rows * words_);
}

bool RowSet::bound_after(std::size_t row, Slot slot) const {
  for (std::size_t s = slot + 1; s < width_; ++s) {
    if (bound(row, static_cast<Slot>(s))) return true;
  }
  return false;
}

int RowSet::compare(std::size_t a, const RowSet& other, std::size_t b) const {
  for (std::size_t i = 0; i < width_; ++i) {
    const Slot s = static_cast<Slot>(i);
    const bool in_a = bound(a, s);
    const bool in_b = other.bound(b, s);
    if (in_a && in_b) {
      if (const int c = order_values(value(a, s), other.value(b, s))) return c;
    } else if (in_a != in_b) {
      // The row without this name either goes on with a later name (which
      // sorts after this one) or has ended (and is a prefix of the other).
      if (in_a) return other.bound_after(b, s) ? -1 : 1;
      return bound_after(a, s) ? 1 : -1;
    }
  }
  return 0;
}

void RowSet::normalize() {
  if (count_ < 2) return;
  // Scans of one index often produce rows already in order: one linear pass
  // spares the sort and the copy.
  bool ascending = true;
  for (std::size_t r = 1; r < count_ && ascending; ++r) ascending = compare(r - 1, *this, r) < 0;
  if (ascending) return;
  std::vector<std::size_t> order(count_);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // When every row binds the same slots (the usual case), rows compare slot
  // by slot over those slots alone.
  bool uniform = true;
  for (std::size_t r = 1; r < count_ && uniform; ++r) {
    uniform = std::equal(masks_.begin() + static_cast<std::ptrdiff_t>(r * words_),
                         masks_.begin() + static_cast<std::ptrdiff_t>((r + 1) * words_), masks_.begin());
  }
  std::vector<Slot> slots;
  if (uniform) {
    for (std::size_t i = 0; i < width_; ++i) {
      if (bound(0, static_cast<Slot>(i))) slots.push_back(static_cast<Slot>(i));
    }
  }
  auto row_compare = [&](std::size_t x, std::size_t y) {
    if (!uniform) return compare(x, *this, y);
    const core::Value* a = &cells_[x * width_];
    const core::Value* b = &cells_[y * width_];
    for (const Slot s : slots) {
      if (const int c = order_values(a[s], b[s])) return c;
    }
    return 0;
  };
  if (uniform) {
    sort_rows(order, cells_.data(), width_, slots);
  } else {
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return row_compare(x, y) < 0; });
  }
  RowSet sorted(width_);
  sorted.reserve(count_);
  std::size_t last = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && row_compare(order[k], last) == 0) continue;
    last = order[k];
    sorted.add_copy(*this, last);
  }
  *this = std::move(sorted);
}

std::vector<std::uint64_t> RowSet::common_mask() const {
  std::vector<std::uint64_t> mask(words_, count_ == 0 ? 0 : ~std::uint64_t{0});
  for (std::size_t r = 0; r < count_; ++r) {
    for (std::size_t i = 0; i < words_; ++i) mask[i] &= masks_[r * words_ + i];
  }
  if (count_ != 0 && width_ % 64 != 0 && words_ > 0) mask.back() &= (std::uint64_t{1} << (width_ % 64)) - 1;
  return mask;
}

}  // namespace zetrel::query
