#include "query/rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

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

// The key of every row's value in one slot, into `keys` (one per row of
// `order`), when all of them are inline values of one kind; false otherwise.
// One loop per kind keeps the kind test out of the loop body.
bool column_keys(const std::vector<std::size_t>& order, const core::Value* cells, std::size_t stride, Slot slot,
                 std::uint64_t* keys) {
  using K = core::Value::Kind;
  const K kind = cells[order[0] * stride + slot].kind();
  const std::size_t n = order.size();
  auto fill = [&](auto key_of) {
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) {
      const core::Value& v = cells[order[i] * stride + slot];
      same &= v.kind() == kind;
      keys[i] = key_of(v);
    }
    return same;
  };
  switch (kind) {
    case K::Long:
    case K::Instant:
      return fill([](const core::Value& v) { return static_cast<std::uint64_t>(v.as_long()) ^ (std::uint64_t{1} << 63); });
    case K::Double:
      return fill([](const core::Value& v) { return core::double_order_key(std::bit_cast<std::uint64_t>(v.as_double())); });
    case K::Ref:
      return fill([](const core::Value& v) { return v.as_ref().value(); });
    case K::Keyword:
      return fill([](const core::Value& v) { return v.as_keyword(); });
    case K::Bool:
      return fill([](const core::Value& v) { return std::uint64_t{v.as_bool()}; });
    default:
      return false;
  }
}

// Sets of this many rows or more lie mostly outside the core's own caches:
// their sorts read them in as few passes as they can.
constexpr std::size_t kFarFrom = std::size_t{1} << 16;

// column_keys for slots[0], slots[1], ... as long as it succeeds, returning
// how many did. Many rows are read once, each for all of its slots, rather
// than once per slot: a large set is read from memory once.
std::size_t leading_keys(const std::vector<std::size_t>& order, const core::Value* cells, std::size_t stride,
                         const std::vector<Slot>& slots, std::uint64_t* keys) {
  const std::size_t n = order.size(), m = slots.size();
  constexpr std::size_t kMaxSlots = 8;
  if (n < kFarFrom || m < 2 || m > kMaxSlots) {
    std::size_t lead = 0;
    while (lead < m && column_keys(order, cells, stride, slots[lead], &keys[lead * n])) ++lead;
    return lead;
  }
  std::array<core::Value::Kind, kMaxSlots> kinds;
  std::array<bool, kMaxSlots> same;
  std::uint64_t ignored = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const core::Value& v = cells[order[0] * stride + slots[j]];
    kinds[j] = v.kind();
    same[j] = inline_key(v, ignored);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const core::Value* row = cells + order[i] * stride;
    for (std::size_t j = 0; j < m; ++j) {
      const core::Value& v = row[slots[j]];
      same[j] &= v.kind() == kinds[j];
      inline_key(v, keys[j * n + i]);
    }
  }
  std::size_t lead = 0;
  while (lead < m && same[lead]) ++lead;
  return lead;
}

// Sorts positions 0..n-1 of `keys` (m columns of n keys each) by their keys
// compared one column after the other, as unsigned integers.
//
// Large sets go through a least-significant-digit radix sort over the bytes
// that differ between rows: keys of one kind usually share most of their
// bytes (entity ids, small numbers, interned keywords), so a few linear
// passes replace n log n comparisons.
std::vector<std::uint32_t> sort_keys(const std::uint64_t* keys, std::size_t n, std::size_t m) {
  std::vector<std::uint32_t> pos(n);
  std::iota(pos.begin(), pos.end(), std::uint32_t{0});
  if (n < kRadixSortFrom) {
    std::sort(pos.begin(), pos.end(), [&](std::uint32_t x, std::uint32_t y) {
      for (std::size_t j = 0; j < m; ++j) {
        const std::uint64_t a = keys[j * n + x], b = keys[j * n + y];
        if (a != b) return a < b;
      }
      return false;
    });
    return pos;
  }
  // Rows often come sorted by their later columns already (a clause that
  // binds a leading slot of rows sorted by the others): the radix sort being
  // stable, the columns from the first one the rows are in order by need no
  // pass. `from` is that column (0 when the rows are in order already).
  // `order[i]` is the order of rows i - 1 and i by the columns from j on.
  std::vector<std::uint64_t> differs(m, 0);
  std::vector<signed char> order(n, 0);
  std::size_t from = m;
  for (std::size_t j = m; j-- > 0;) {
    const std::uint64_t* k = &keys[j * n];
    std::uint64_t d = 0;
    bool in_order = true;
    for (std::size_t i = 1; i < n; ++i) {
      d |= k[i] ^ k[0];
      if (k[i - 1] != k[i]) order[i] = k[i - 1] < k[i] ? -1 : 1;
      in_order &= order[i] <= 0;
    }
    differs[j] = d;
    if (in_order) from = j;
  }
  // The digits, least significant first: the last column's low byte first.
  struct Digit {
    const std::uint64_t* keys;
    std::uint32_t shift;
  };
  std::vector<Digit> digits;
  for (std::size_t j = from; j-- > 0;) {
    for (std::uint32_t shift = 0; shift < 64; shift += 8) {
      if ((differs[j] >> shift) & 0xFF) digits.push_back({&keys[j * n], shift});
    }
  }
  if (digits.empty()) return pos;  // in order already, or all keys equal
  // Usually every digit is of one column (the others tie or are in order
  // already): the keys of a column too large for the cache then travel with
  // their positions, so that each pass reads one array front to back instead
  // of the column at random.
  if (n >= kFarFrom && std::ranges::all_of(digits, [&](const Digit& d) { return d.keys == digits[0].keys; })) {
    struct Keyed {
      std::uint64_t key;
      std::uint32_t pos;
    };
    const std::uint64_t* k = digits[0].keys;
    std::vector<Keyed> from_keys(n), to_keys(n);
    for (std::size_t i = 0; i < n; ++i) from_keys[i] = {k[i], static_cast<std::uint32_t>(i)};
    std::array<std::uint32_t, 256> c;
    for (const Digit& d : digits) {
      c.fill(0);
      for (const Keyed& e : from_keys) ++c[(e.key >> d.shift) & 0xFF];
      std::uint32_t sum = 0;
      for (std::uint32_t& b : c) sum += std::exchange(b, sum);
      for (const Keyed& e : from_keys) to_keys[c[(e.key >> d.shift) & 0xFF]++] = e;
      from_keys.swap(to_keys);
    }
    for (std::size_t i = 0; i < n; ++i) pos[i] = from_keys[i].pos;
    return pos;
  }
  std::vector<std::uint32_t> counts(digits.size() * 256, 0);
  for (std::size_t d = 0; d < digits.size(); ++d) {
    std::uint32_t* c = &counts[d * 256];
    for (std::size_t i = 0; i < n; ++i) ++c[(digits[d].keys[i] >> digits[d].shift) & 0xFF];
  }
  std::vector<std::uint32_t> next(n);
  for (std::size_t d = 0; d < digits.size(); ++d) {
    std::uint32_t* c = &counts[d * 256];
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < 256; ++b) sum += std::exchange(c[b], sum);
    const std::uint64_t* k = digits[d].keys;
    const std::uint32_t shift = digits[d].shift;
    for (const std::uint32_t p : pos) next[c[(k[p] >> shift) & 0xFF]++] = p;
    pos.swap(next);
  }
  return pos;
}

}  // namespace

void sort_rows(std::vector<std::size_t>& order, const core::Value* cells, std::size_t stride,
               const std::vector<Slot>& slots) {
  const std::size_t n = order.size();
  const std::size_t m = slots.size();
  if (n < 2 || m == 0) return;
  // Usually each sorted slot holds inline values of one kind in every row;
  // then unsigned keys alone decide.
  // When only the leading slots are such (a string bound after an id, say),
  // their keys sort the rows and the later slots order only the runs that
  // tie on all of them, which are usually single rows.
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n * m);
    const std::size_t lead = leading_keys(order, cells, stride, slots, keys.get());
    if (lead > 0) {
      const std::vector<std::uint32_t> pos = sort_keys(keys.get(), n, lead);
      const std::vector<std::size_t> unsorted = order;
      for (std::size_t i = 0; i < n; ++i) order[i] = unsorted[pos[i]];
      if (lead == m) return;
      auto ties = [&](std::uint32_t x, std::uint32_t y) {
        for (std::size_t j = 0; j < lead; ++j) {
          if (keys[j * n + x] != keys[j * n + y]) return false;
        }
        return true;
      };
      auto rest_less = [&](std::size_t x, std::size_t y) {
        const core::Value* a = cells + x * stride;
        const core::Value* b = cells + y * stride;
        for (std::size_t j = lead; j < m; ++j) {
          if (const int c = order_values(a[slots[j]], b[slots[j]])) return c < 0;
        }
        return false;
      };
      for (std::size_t from = 0; from < n;) {
        std::size_t to = from + 1;
        while (to < n && ties(pos[from], pos[to])) ++to;
        if (to - from > 1) {
          std::sort(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(to),
                    rest_less);
        }
        from = to;
      }
      return;
    }
  }
  // The first three slots are copied into the sort array as (kind, key), so
  // most comparisons touch no row; boxed values and later slots compare
  // through the rows.
  constexpr std::size_t kLead = 3;
  const std::size_t lead = std::min(kLead, m);
  struct Entry {
    std::uint64_t key[kLead];
    core::Value::Kind kind[kLead];
    bool inline_[kLead];
    std::size_t row;
  };
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = entries[i];
    e.row = order[i];
    for (std::size_t j = 0; j < lead; ++j) {
      const core::Value& v = cells[e.row * stride + slots[j]];
      e.kind[j] = v.kind();
      e.inline_[j] = inline_key(v, e.key[j]);
    }
  }
  auto rest = [&](std::size_t x, std::size_t y, std::size_t from) {
    const core::Value* a = cells + x * stride;
    const core::Value* b = cells + y * stride;
    for (std::size_t j = from; j < m; ++j) {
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
  for (std::size_t i = 0; i < n; ++i) order[i] = entries[i].row;
}

std::optional<Slot> VarLayout::slot(std::string_view name) const {
  const auto it = std::lower_bound(names_.begin(), names_.end(), name,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<Slot>(it - names_.begin());
}

void RowSet::make_room(std::size_t rows) {
  if (cells_.size() + rows * width_ <= cells_.capacity() && masks_.size() + rows * words_ <= masks_.capacity()) {
    return;
  }
  // A set that grows at all usually grows past one row, so it starts at
  // several; but most sets of a run stay small, and a first array past the
  // allocator's per-thread cache takes its slow path (which also merges the
  // cache's small free blocks, slowing the next small allocations): the
  // first array stays within a few hundred bytes.
  constexpr std::size_t kFirstBytes = 512;
  constexpr std::size_t kMaxFirstRows = 32;
  const std::size_t row_bytes = std::max<std::size_t>(width_ * sizeof(core::Value) + words_ * sizeof(std::uint64_t), 1);
  const std::size_t first = std::clamp<std::size_t>(kFirstBytes / row_bytes, 1, kMaxFirstRows);
  reserve(std::max({count_ + rows, 2 * count_, first}));
}

std::size_t RowSet::add_empty() {
  make_room(1);
  for (std::size_t i = 0; i < width_; ++i) cells_.emplace_back();
  for (std::size_t i = 0; i < words_; ++i) masks_.push_back(0);
  return count_++;
}

std::size_t RowSet::add_copy(const RowSet& from, std::size_t row) {
  // Most calls find room: the test is inlined, the growth is not.
  if (cells_.capacity() - cells_.size() < width_ || masks_.capacity() - masks_.size() < words_) [[unlikely]] {
    // A set filled from another often ends up about as large (a filter
    // keeps most rows): room for all of them at once.
    make_room(count_ == 0 && &from != this ? std::max(from.count_ - row, std::size_t{1}) : 1);
  }
  // Taken after making room: `from` may be this set.
  const core::Value* values = from.cells_.data() + row * width_;
  const std::uint64_t* mask = from.masks_.data() + row * words_;
  for (std::size_t i = 0; i < width_; ++i) cells_.emplace_back(values[i]);
  for (std::size_t i = 0; i < words_; ++i) masks_.push_back(mask[i]);
  return count_++;
}

void RowSet::pop_back() {
  cells_.erase(cells_.end() - static_cast<std::ptrdiff_t>(width_), cells_.end());
  masks_.erase(masks_.end() - static_cast<std::ptrdiff_t>(words_), masks_.end());
  --count_;
}

void RowSet::append(const RowSet& other) {
  const std::size_t rows = other.count_;
  make_room(rows);
  // By index, and after making room: `other` may be this set.
  for (std::size_t i = 0; i < rows * width_; ++i) cells_.emplace_back(other.cells_[i]);
  for (std::size_t i = 0; i < rows * words_; ++i) masks_.push_back(other.masks_[i]);
  count_ += rows;
}

void RowSet::reserve(std::size_t rows) {
  cells_.reserve(rows * width_);
  masks_.reserve(rows * words_);
}

bool RowSet::uniform_masks() const noexcept {
  if (words_ == 1) {
    for (std::size_t r = 1; r < count_; ++r) {
      if (masks_[r] != masks_[0]) return false;
    }
    return true;
  }
  for (std::size_t r = 1; r < count_; ++r) {
    if (!std::equal(masks_.begin() + static_cast<std::ptrdiff_t>(r * words_),
                    masks_.begin() + static_cast<std::ptrdiff_t>((r + 1) * words_), masks_.begin())) {
      return false;
    }
  }
  return true;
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
  // When every row binds the same slots (the usual case), rows compare slot
  // by slot over those slots alone.
  const bool uniform = uniform_masks();
  std::vector<Slot> slots;
  if (uniform) {
    for (std::size_t i = 0; i < width_; ++i) {
      if (bound(0, static_cast<Slot>(i))) slots.push_back(static_cast<Slot>(i));
    }
  }
  auto row_compare = [&](std::size_t x, std::size_t y) __attribute__((always_inline)) {
    if (!uniform) return compare(x, *this, y);
    const core::Value* a = &cells_[x * width_];
    const core::Value* b = &cells_[y * width_];
    for (const Slot s : slots) {
      if (const int c = order_values(a[s], b[s])) return c;
    }
    return 0;
  };
  // Scans of one index often produce rows already in order: one linear pass
  // spares the sort and the copy.
  bool ascending = true;
  if (uniform) {
    // Row after row through the cells, without the mask test of each pair.
    const core::Value* a = cells_.data();
    for (std::size_t r = 1; r < count_ && ascending; ++r, a += width_) {
      int c = 0;
      for (const Slot s : slots) {
        if ((c = order_values(a[s], a[width_ + s])) != 0) break;
      }
      ascending = c < 0;
    }
  } else {
    for (std::size_t r = 1; r < count_ && ascending; ++r) ascending = compare(r - 1, *this, r) < 0;
  }
  if (ascending) return;
  std::vector<std::size_t> order(count_);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (uniform) {
    sort_rows(order, cells_.data(), width_, slots);
  } else {
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return row_compare(x, y) < 0; });
  }
  // The rows move into their new places: this set gives them up. Each row
  // is read once in its new order, duplicates compared against the last
  // row kept, which was just written.
  std::vector<core::Value> cells;
  std::vector<std::uint64_t> masks;
  cells.reserve(count_ * width_);
  std::size_t kept = 0;
  if (uniform) {
    // The rows are read in their new order, at random: a large set's are
    // each asked for a few rows ahead, so that the reads overlap.
    constexpr std::size_t kAhead = 16;
    const std::size_t row_bytes = width_ * sizeof(core::Value);
    const bool far = order.size() >= kFarFrom;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (far && k + kAhead < order.size()) {
        const char* ahead = reinterpret_cast<const char*>(&cells_[order[k + kAhead] * width_]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + row_bytes - 1);
      }
      const std::size_t r = order[k];
      core::Value* values = &cells_[r * width_];
      if (kept > 0) {
        const core::Value* last = &cells[(kept - 1) * width_];
        bool same = true;
        for (const Slot s : slots) {
          if (order_values(values[s], last[s]) != 0) {
            same = false;
            break;
          }
        }
        if (same) continue;
      }
      for (std::size_t i = 0; i < width_; ++i) cells.emplace_back(std::move(values[i]));
      ++kept;
    }
    // Every row binds the first row's slots.
    masks.resize(kept * words_);
    for (std::size_t k = 0; k < kept; ++k) std::copy_n(masks_.begin(), words_, masks.begin() + static_cast<std::ptrdiff_t>(k * words_));
  } else {
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (kept > 0 && row_compare(order[k], order[kept - 1]) == 0) continue;
      order[kept++] = order[k];
    }
    masks.reserve(kept * words_);
    for (std::size_t k = 0; k < kept; ++k) {
      core::Value* values = &cells_[order[k] * width_];
      for (std::size_t i = 0; i < width_; ++i) cells.emplace_back(std::move(values[i]));
      const std::uint64_t* mask = &masks_[order[k] * words_];
      for (std::size_t i = 0; i < words_; ++i) masks.push_back(mask[i]);
    }
  }
  cells_ = std::move(cells);
  masks_ = std::move(masks);
  count_ = kept;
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
