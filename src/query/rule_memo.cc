/*
 * Holds the out-of-line half of the tuple sets and of the memo table that keeps one set per rule
 * call key. Both find their items through a power-of-two table of 64-bit slots, where 0 means
 * empty and any other slot joins the high half of a hash to an item number plus one. Lookups and
 * inserts compare that tag before they read values, so the hash computed for a batch, a lookup and
 * a rebuild must come from the same function. A set moves from inline values to a heap array, and
 * from linear search to a table, as it grows.
 */
#include "query/rule_memo.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <string_view>

#include "query/exec.h"

namespace zetrel::query {

// The kind is mixed into the top bits, so a string and a byte array with the same contents usually
// hash apart. Values that same_value calls equal must get the same result here, or a set would
// store duplicates.
std::uint64_t boxed_value_hash(const core::Value& v) noexcept {
  using K = core::Value::Kind;
  const auto kind = static_cast<std::uint64_t>(v.kind()) << 59;
  switch (v.kind()) {
    case K::Str: return kind ^ std::hash<std::string_view>{}(v.as_str());
    case K::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      return kind ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case K::Uuid: return kind ^ (v.as_uuid().hi * 0x9e3779b97f4a7c15ULL) ^ v.as_uuid().lo;
    // Equal by class, epoch, type and body: all hash alike.
    case K::Sealed: return kind;
    default: return kind ^ static_cast<std::uint64_t>(v.as_long());
  }
}

bool TupleSet::contains(std::span<const core::Value> tuple) const noexcept {
  // An empty set has no meaningful arity, and a tuple of another length cannot be a member. The
  // check also keeps the comparisons below within the tuple.
  if (count_ == 0 || tuple.size() != arity_) return false;
  auto at = [&](std::size_t i) -> const core::Value& { return tuple[i]; };
  if (table_size_ == 0) return find_linear(arity_, at);
  return table_[probe(arity_, at, hash(arity_, at))] != 0;
}

void TupleSet::insert_from(const TupleBatch& batch, std::span<const std::size_t> which) {
  for (const std::size_t i : which) {
    const std::span<const core::Value> t = batch[i];
    // The batch's hash goes unused while the set is small enough for linear search. Later it must
    // match what grow computes from the stored values.
    insert_hashed(batch.hash(i), t.size(), [&](std::size_t j) -> const core::Value& { return t[j]; });
  }
}

void TupleSet::insert_all(const TupleBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::span<const core::Value> t = batch[i];
    insert_hashed(batch.hash(i), t.size(), [&](std::size_t j) -> const core::Value& { return t[j]; });
  }
}

TupleBatch::TupleBatch(const RowSet& rows, std::span<const Slot> slots) : arity_(slots.size()) {
  values_.reserve(rows.size() * arity_);
  hashes_.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const core::Value* row = rows.row_values(r);
    for (const Slot s : slots) values_.push_back(row[s]);
    // Hashed from the row itself, in the same slot order as the values just copied, so hash(i)
    // belongs to batch[i].
    hashes_.push_back(TupleSet::hash(arity_, [&](std::size_t j) -> const core::Value& { return row[slots[j]]; }));
  }
}

// The member initialisers make an empty set first, so the release inside the assignment has
// nothing to free.
TupleSet::TupleSet(const TupleSet& other) { *this = other; }

TupleSet::TupleSet(TupleSet&& other) noexcept { *this = std::move(other); }

TupleSet& TupleSet::operator=(const TupleSet& other) {
  if (this == &other) return *this;
  release();
  arity_ = other.arity_;
  count_ = other.count_;
  const std::size_t used = std::size_t{count_} * arity_;
  if (other.capacity_ == 0) {
    for (std::size_t i = 0; i < used; ++i) inline_[i] = other.inline_[i];
  } else {
    heap_ = std::allocator<core::Value>().allocate(used);
    // A copy gets exactly the room it uses, so its next insert of a non-empty tuple reallocates.
    capacity_ = static_cast<std::uint32_t>(used);
    std::uninitialized_copy_n(other.heap_, used, heap_);
  }
  if (other.table_size_ != 0) {
    table_ = new std::uint64_t[other.table_size_];
    table_size_ = other.table_size_;
    // Slots hold tuple numbers, not addresses, so they stay right for the copied values.
    std::copy_n(other.table_, table_size_, table_);
  }
  return *this;
}

TupleSet& TupleSet::operator=(TupleSet&& other) noexcept {
  if (this == &other) return *this;
  release();
  // The source is left as a valid empty set that owns no memory, so its destructor frees nothing
  // twice.
  arity_ = std::exchange(other.arity_, 0);
  count_ = std::exchange(other.count_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  table_size_ = std::exchange(other.table_size_, 0);
  inline_ = std::move(other.inline_);
  heap_ = std::exchange(other.heap_, nullptr);
  table_ = std::exchange(other.table_, nullptr);
  return *this;
}

TupleSet::~TupleSet() { release(); }

void TupleSet::release() noexcept {
  // A nonzero capacity_ marks the values as being on the heap. The count is needed to destroy
  // them, so it is reset last.
  if (capacity_ != 0) {
    std::destroy_n(heap_, std::size_t{count_} * arity_);
    std::allocator<core::Value>().deallocate(heap_, capacity_);
  }
  delete[] table_;
  inline_ = {};
  heap_ = nullptr;
  table_ = nullptr;
  count_ = capacity_ = table_size_ = 0;
}

void TupleSet::reserve_values(std::size_t values) {
  // For tuples of two values, the first stays inline, the second asks for 4 and gets 4, and the
  // third asks for 6 and gets 8.
  const std::size_t room = std::max({values, 2 * kInlineValues, 2 * std::size_t{capacity_}});
  core::Value* moved = std::allocator<core::Value>().allocate(room);
  const std::size_t used = std::size_t{count_} * arity_;
  if (capacity_ == 0) {
    std::uninitialized_move_n(inline_.data(), used, moved);
    inline_ = {};
  } else {
    std::uninitialized_move_n(heap_, used, moved);
    // Moved-from values are still live objects and must be destroyed before their memory goes
    // back.
    std::destroy_n(heap_, used);
    std::allocator<core::Value>().deallocate(heap_, capacity_);
  }
  heap_ = moved;
  capacity_ = static_cast<std::uint32_t>(room);
}

// The hashes of the tuples are not kept: growing rehashes them from their
// values, which costs less over a set's life than a word per tuple costs
// its cache lines.
void TupleSet::grow() {
  // The ninth tuple brings the first table of 32 slots. It serves 16 tuples, and the next insert
  // doubles it to 64.
  const std::size_t slots = table_size_ == 0 ? 32 : 2 * std::size_t{table_size_};
  auto* table = new std::uint64_t[slots]();
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    const core::Value* t = values() + i * arity_;
    const std::uint64_t h = hash(arity_, [&](std::size_t j) -> const core::Value& { return t[j]; });
    // The tuples are known to be distinct, so the first free slot will do. At least half the slots
    // stay empty, which ends the search.
    std::size_t at = h & mask;
    while (table[at] != 0) at = (at + 1) & mask;
    table[at] = (h & ~kIndexMask) | static_cast<std::uint64_t>(i + 1);
  }
  delete[] table_;
  table_ = table;
  table_size_ = static_cast<std::uint32_t>(slots);
}

MemoTable::MemoTable() = default;
MemoTable::~MemoTable() = default;

// An id is the name's position in names_, so key comparisons need just an integer. Ids start again
// after clear, and one obtained earlier must not be reused.
std::uint32_t MemoTable::name_id(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<std::uint32_t>(i);
  }
  names_.emplace_back(name);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

// Looks at the home slot alone and compares the tag, not the key. A displaced key gives nullptr
// and a tag collision gives the wrong entry, so the result serves as a prefetch hint and not as a
// lookup.
const MemoEntry* MemoTable::candidate(std::uint64_t h) const noexcept {
  if (table_.empty()) return nullptr;
  const std::uint64_t slot = table_[h & (table_.size() - 1)];
  if (slot == 0 || (slot & ~kIndexMask) != (h & ~kIndexMask)) return nullptr;
  return &(*this)[(slot & kIndexMask) - 1];
}

void MemoTable::prefetch(std::uint64_t h, int stage) const noexcept {
  if (stage == 0) {
    if (!table_.empty()) __builtin_prefetch(&table_[h & (table_.size() - 1)]);
    return;
  }
  const MemoEntry* entry = candidate(h);
  if (!entry) return;
  if (stage == 1) {
    __builtin_prefetch(entry);
    __builtin_prefetch(reinterpret_cast<const char*>(entry) + 64);
  } else {
    // Reading the set here touches the entry itself, which is why stage 1 must have asked for it
    // some rows earlier.
    if (!entry->tuples.empty()) __builtin_prefetch(entry->tuples[0].data());
  }
}

// Both block lists grow together because one index addresses both: key 64 opens block 1 in each.
// Growing the lists moves pointers, not entries.
void MemoTable::add_block() {
  blocks_.push_back(std::make_unique<MemoEntry[]>(kBlock));
  cold_blocks_.push_back(std::make_unique<Cold[]>(kBlock));
}

void MemoTable::grow() {
  table_.assign(table_.empty() ? 16 : 2 * table_.size(), 0);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    // The stored hash spares reading the arguments again. The ninth key takes the table from 16 to
    // 32 slots, before find_or_add_with picks a slot, since a rebuild moves them.
    const std::uint64_t h = cold(i).hash;
    std::size_t at = h & mask;
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = (h & ~kIndexMask) | static_cast<std::uint64_t>(i + 1);
  }
}

void MemoTable::clear() {
  names_.clear();
  args_.clear();
  size_ = 0;
  blocks_.clear();
  cold_blocks_.clear();
  table_.clear();
  grew_after_read_ = false;
}

}  // namespace zetrel::query
