#include "query/rows.h"

#include <algorithm>
#include <numeric>

namespace zetrel::query {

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
      const auto c = value(a, s) <=> other.value(b, s);
      if (c != 0) return c < 0 ? -1 : 1;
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
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return compare(x, *this, y) < 0; });
  RowSet sorted(width_);
  sorted.reserve(count_);
  std::size_t last = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && compare(order[k], *this, last) == 0) continue;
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
