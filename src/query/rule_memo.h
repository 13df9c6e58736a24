#pragma once

// The memo table of rule results, and the sets of value tuples it and the
// record of rows a rule body has already taken through its tail keep.
//
// Recursive rules add and look up a tuple for every row they produce, so a
// set keeps all its tuples in one array, one after another in insertion order
// (`arity` values each), and finds them through an open-addressing table of
// their positions: adding a tuple copies its values and allocates nothing
// once the arrays have grown, and a lookup compares stored hashes before it
// reads any value. A recursion over single nodes makes a memo entry per
// node holding one tuple of two values, and a record of known rows per
// definition holding one row: a set keeps that many values in itself, so
// that reading them costs no fetch beyond the set's own.
//
// A rule-heavy run looks up a memo entry for every row that reaches a rule
// call, so the table is built the same way: an open-addressing table of key
// numbers, and entries, which hold their keys, allocated in blocks that
// never move.
//
// Not thread-safe; a set or a table belongs to one run.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "query/rows.h"

namespace zetrel::query {

// The equality of Value, with the inline variants (whose payload is one word)
// compared here and the boxed ones left to Value itself.
[[gnu::always_inline]] inline bool same_value(const core::Value& a, const core::Value& b) noexcept {
  using K = core::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Str:
    case K::Bytes:
    case K::Uuid:
    case K::Sealed: return a == b;
    default: return a.as_long() == b.as_long();  // the payload word
  }
}

// Consistent with same_value: equal values hash alike.
std::uint64_t boxed_value_hash(const core::Value& v) noexcept;
[[gnu::always_inline]] inline std::uint64_t value_hash(const core::Value& v) noexcept {
  using K = core::Value::Kind;
  switch (v.kind()) {
    case K::Str:
    case K::Bytes:
    case K::Uuid:
    case K::Sealed: return boxed_value_hash(v);
    default: return static_cast<std::uint64_t>(v.as_long()) ^ (static_cast<std::uint64_t>(v.kind()) << 59);
  }
}

class TupleBatch;

// A set is one cache line until it outgrows its inline values: the memo
// holds one per key and known rows one per key and definition, and a
// recursion over many nodes reads them all every pass.
class TupleSet {
 public:
  TupleSet() = default;
  TupleSet(const TupleSet& other);
  TupleSet(TupleSet&& other) noexcept;
  TupleSet& operator=(const TupleSet& other);
  TupleSet& operator=(TupleSet&& other) noexcept;
  ~TupleSet();

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // Tuple `i` in insertion order; valid until the next insert.
  std::span<const core::Value> operator[](std::size_t i) const noexcept {
    return {values() + i * arity_, arity_};
  }

  bool contains(std::span<const core::Value> tuple) const noexcept;
  // Adds a copy of `tuple` unless an equal one is present; true when added.
  // Every tuple of a set has the length of the first one added.
  bool insert(std::span<const core::Value> tuple) {
    return insert_with(tuple.size(), [&](std::size_t i) -> const core::Value& { return tuple[i]; });
  }
  // The same for the tuple whose value `i` is at(i), read where it lies.
  template <class At>
  bool insert_with(std::size_t arity, At at) {
    return insert_hashed(hash(arity, at), arity, at);
  }

  // Adding many tuples, most of them present already, waits on memory for
  // each: a caller that knows the hashes of the tuples to come asks for
  // their slots (and then for the values a slot points at) ahead of time.
  template <class At>
  static std::uint64_t hash(std::size_t arity, At at) noexcept {
    std::uint64_t h = arity;
    for (std::size_t i = 0; i < arity; ++i) h = (h ^ value_hash(at(i))) * 0x9e3779b97f4a7c15ULL;
    // A finaliser: every bit of h reaches the low bits (the slot) and the
    // high ones (the tag).
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
  }
  void prefetch_slot(std::uint64_t h) const noexcept {
    if (table_size_ != 0) __builtin_prefetch(&table_[h & (table_size_ - 1)]);
  }
  void prefetch_values(std::uint64_t h) const noexcept {
    if (table_size_ == 0) return;
    const std::uint64_t slot = table_[h & (table_size_ - 1)];
    if (slot != 0 && (slot & ~kIndexMask) == (h & ~kIndexMask)) {
      __builtin_prefetch(values() + ((slot & kIndexMask) - 1) * arity_);
    }
  }
  // insert_with for a tuple whose hash is `h`.
  template <class At>
  bool insert_hashed(std::uint64_t h, std::size_t arity, At at);

  // found(i, contains(batch[i])) for each tuple of the batch in order.
  template <class Found>
  void find_each(const TupleBatch& batch, Found found) const;
  // Adds batch[i] for each i of `which`.
  void insert_from(const TupleBatch& batch, std::span<const std::size_t> which);
  void insert_all(const TupleBatch& batch);

 private:
  static constexpr std::uint64_t kIndexMask = 0xffffffffULL;

  // The table slot holding the tuple, or the empty slot where it would go.
  template <class At>
  std::size_t probe(std::size_t arity, At at, std::uint64_t h) const noexcept {
    const std::size_t mask = table_size_ - 1;
    const std::uint64_t tag = h & ~kIndexMask;
    for (std::size_t slot_at = h & mask;; slot_at = (slot_at + 1) & mask) {
      const std::uint64_t slot = table_[slot_at];
      if (slot == 0) return slot_at;
      if ((slot & ~kIndexMask) != tag) continue;
      const core::Value* stored = values() + ((slot & kIndexMask) - 1) * arity;
      bool equal = true;
      for (std::size_t i = 0; i < arity && equal; ++i) equal = same_value(stored[i], at(i));
      if (equal) return slot_at;
    }
  }
  // Whether one of the tuples equals the given one, by comparing with each.
  template <class At>
  bool find_linear(std::size_t arity, At at) const noexcept {
    const core::Value* const all = values();
    for (std::size_t t = 0; t < count_; ++t) {
      const core::Value* stored = all + t * arity;
      bool equal = true;
      for (std::size_t i = 0; i < arity && equal; ++i) equal = same_value(stored[i], at(i));
      if (equal) return true;
    }
    return false;
  }
  void grow();

  const core::Value* values() const noexcept { return capacity_ != 0 ? heap_ : inline_.data(); }
  // Appends tuple at(0..arity) to the values.
  template <class At>
  void append(std::size_t arity, At at) {
    const std::size_t used = count_ * arity;
    if (capacity_ == 0 && used + arity <= kInlineValues) {
      for (std::size_t i = 0; i < arity; ++i) inline_[used + i] = at(i);
      return;
    }
    if (used + arity > capacity_) reserve_values(used + arity);
    for (std::size_t i = 0; i < arity; ++i) std::construct_at(heap_ + used + i, at(i));
  }
  // Room on the heap for at least `values` values, growing geometrically;
  // the values kept so far move there.
  void reserve_values(std::size_t values);
  void release() noexcept;

  // Most memo entries of a recursion over single nodes hold a tuple or two:
  // up to this many tuples a set has no table and compares with each.
  static constexpr std::size_t kLinear = 8;
  // Values kept in the set itself until a tuple no longer fits.
  static constexpr std::size_t kInlineValues = 2;

  std::uint32_t arity_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;    // values room at heap_; 0 while the values are inline
  std::uint32_t table_size_ = 0;  // slots of table_
  std::array<core::Value, kInlineValues> inline_;
  core::Value* heap_ = nullptr;  // count_ * arity_ values constructed, once out of line
  // None up to kLinear tuples, then a power of two of slots, at most half of
  // them used: 0 for an empty slot, else the high 32 bits of the tuple's hash
  // and its index plus one.
  std::uint64_t* table_ = nullptr;
};

static_assert(sizeof(TupleSet) == 64);

template <class At>
bool TupleSet::insert_hashed(std::uint64_t h, std::size_t arity, At at) {
  if (count_ == 0) arity_ = static_cast<std::uint32_t>(arity);
  assert(arity == arity_);
  if (count_ < kLinear) {
    if (find_linear(arity, at)) return false;
    append(arity, at);
    ++count_;
    return true;
  }
  if (2 * (count_ + 1) > table_size_) grow();
  const std::size_t slot_at = probe(arity, at, h);
  if (table_[slot_at] != 0) return false;
  append(arity, at);
  ++count_;
  table_[slot_at] = (h & ~kIndexMask) | static_cast<std::uint64_t>(count_);
  return true;
}

// The values of some slots of each row of a row set, hashed, to look up in
// or add to a TupleSet all at once: the set fetches slots a few tuples ahead.
class TupleBatch {
 public:
  TupleBatch(const RowSet& rows, std::span<const Slot> slots);

  std::size_t size() const noexcept { return hashes_.size(); }
  std::span<const core::Value> operator[](std::size_t i) const noexcept {
    return {values_.data() + i * arity_, arity_};
  }
  std::uint64_t hash(std::size_t i) const noexcept { return hashes_[i]; }

 private:
  std::size_t arity_;
  std::vector<core::Value> values_;
  std::vector<std::uint64_t> hashes_;
};

template <class Found>
void TupleSet::find_each(const TupleBatch& batch, Found found) const {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = batch.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const core::Value> t = batch[i];
    if (count_ == 0 || t.size() != arity_) {
      found(i, false);
      continue;
    }
    if (table_size_ == 0) {
      found(i, find_linear(arity_, [&](std::size_t j) -> const core::Value& { return t[j]; }));
      continue;
    }
    if (i + 2 * kAhead < n) prefetch_slot(batch.hash(i + 2 * kAhead));
    if (i + kAhead < n) prefetch_values(batch.hash(i + kAhead));
    found(i, table_[probe(arity_, [&](std::size_t j) -> const core::Value& { return t[j]; }, batch.hash(i))] != 0);
  }
}

// The slots a set of rows binds, as mask words (see RowSet::common_mask):
// kept in the record that holds them up to 64 slots, which every query
// short of the widest needs, so that reading a record of known rows costs
// no fetch for its mask.
class MaskWords {
 public:
  MaskWords() = default;
  MaskWords(const MaskWords& other) { *this = other; }
  MaskWords(MaskWords&&) noexcept = default;
  MaskWords& operator=(const MaskWords& other) {
    if (this != &other) *this = std::vector<std::uint64_t>(other);
    return *this;
  }
  MaskWords& operator=(MaskWords&&) noexcept = default;
  MaskWords& operator=(const std::vector<std::uint64_t>& words) {
    size_ = static_cast<std::uint32_t>(words.size());
    first_ = words.empty() ? 0 : words[0];
    rest_.reset();
    if (words.size() > 1) {
      rest_ = std::make_unique<std::uint64_t[]>(words.size() - 1);
      std::copy(words.begin() + 1, words.end(), rest_.get());
    }
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  std::uint64_t operator[](std::size_t i) const noexcept { return i == 0 ? first_ : rest_[i - 1]; }
  operator std::vector<std::uint64_t>() const {
    std::vector<std::uint64_t> words(size_);
    for (std::size_t i = 0; i < size_; ++i) words[i] = (*this)[i];
    return words;
  }
  friend bool operator==(const MaskWords& a, const std::vector<std::uint64_t>& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  std::uint32_t size_ = 0;
  std::uint64_t first_ = 0;
  std::unique_ptr<std::uint64_t[]> rest_;  // words 1.. when there are more
};

struct MemoEntry;

// The rows one rule definition's body had reached for a key when it came to
// its replayable tail (the clauses after its last rule call, see
// exec_rules.cc): the values of their bound slots, the slots they bind, and
// what the tail cost for all of them. Rows seen here have had their tuples
// added to the entry already, so a later pass that reaches them again charges
// this cost instead of evaluating them anew.
struct KnownRows {
  bool valid = false;
  TupleSet rows;
  MaskWords mask;
  std::uint64_t fuel = 0;     // fuel the tail charged for `rows`
  std::uint64_t scanned = 0;  // datoms it examined for them
  std::size_t depth = 0;      // the nesting (ExecCtx::depth, plain_depth) they were evaluated at
  std::size_t plain_depth = 0;
  // When the body starts with a rule call right before its tail: the entry
  // that call read and how many of its tuples (in insertion order) made the
  // rows, so the next evaluation needs rows only for the tuples after those.
  const MemoEntry* called = nullptr;
  std::size_t called_tuples = 0;
};

// The known rows of each definition of an entry's rule, made when a
// definition first records some: most definitions of a recursion (those
// that end in a rule call) never do. The first two slots are held inline.
class KnownSlots {
 public:
  std::size_t size() const noexcept { return size_; }
  void resize(std::size_t n) {
    if (n > kInline) {
      auto more = std::make_unique<std::unique_ptr<KnownRows>[]>(n - kInline);
      for (std::size_t d = kInline; d < std::min(n, size_); ++d) more[d - kInline] = std::move(more_[d - kInline]);
      more_ = std::move(more);
    } else {
      more_.reset();
    }
    for (std::size_t d = n; d < std::min<std::size_t>(size_, kInline); ++d) inline_[d].reset();
    size_ = n;
  }
  std::unique_ptr<KnownRows>& operator[](std::size_t d) noexcept {
    return d < kInline ? inline_[d] : more_[d - kInline];
  }
  const KnownRows* get(std::size_t d) const noexcept {
    return (d < kInline ? inline_[d] : more_[d - kInline]).get();
  }

 private:
  static constexpr std::size_t kInline = 2;
  std::array<std::unique_ptr<KnownRows>, kInline> inline_;
  std::unique_ptr<std::unique_ptr<KnownRows>[]> more_;
  std::size_t size_ = 0;
};

// A key's arguments: the value of each, nullptr where unbound.
class MemoArgs {
 public:
  MemoArgs(const core::Value* values, std::uint32_t unbound, std::size_t size) noexcept
      : values_(values), unbound_(unbound), size_(size) {}
  MemoArgs(const std::optional<core::Value>* values, std::size_t size) noexcept : long_(values), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  const core::Value* operator[](std::size_t i) const noexcept {
    if (long_) return long_[i] ? &*long_[i] : nullptr;
    return (unbound_ >> i) & 1 ? nullptr : values_ + i;
  }

 private:
  const core::Value* values_ = nullptr;
  const std::optional<core::Value>* long_ = nullptr;
  std::uint32_t unbound_ = 0;
  std::size_t size_;
};

// A rule's memo entry, which holds its key too: a lookup that finds its
// slot in the table reads the key and what a call checks first (whether the
// key is in progress or evaluated this pass) from one cache line, and the
// tuples from the next. What only an evaluation of the key reads lies
// elsewhere (see MemoTable::known), so that the entries a large recursion
// looks up stay two lines each.
struct alignas(64) MemoEntry {
  // Most rules take one or two arguments: a key holds that many itself.
  static constexpr std::size_t kInlineArgs = 2;

  std::array<core::Value, kInlineArgs> inline_args;
  std::uint32_t name = 0;
  std::uint32_t arity = 0;
  std::uint8_t unbound = 0;  // of the inline arguments, a bit each
  bool in_progress = false;  // a call with this key is being evaluated
  std::uint64_t pass = 0;    // the last pass that evaluated it (see ExecCtx::once_per_pass)
  std::uint64_t read_pass = 0;  // the last pass that read its tuples (see MemoTable::note_read)

  TupleSet tuples;  // in insertion order
};
static_assert(sizeof(MemoEntry) == 128);

// (rule name, the call's argument values, nothing where an argument is
// unbound) to the rule's memo entry, keys numbered in the order they were
// added.
class MemoTable {
 public:
  using Args = MemoArgs;

  MemoTable();
  MemoTable(const MemoTable&) = delete;
  MemoTable& operator=(const MemoTable&) = delete;
  ~MemoTable();

  // The number this table's keys give a rule name.
  std::uint32_t name_id(std::string_view name);
  // The number of the key (name_id(name), args), added with an empty entry
  // when missing.
  std::size_t find_or_add(std::uint32_t name, std::span<const std::optional<core::Value>> args) {
    return find_or_add_with(hash(name, args), name, args.size(),
                            [&](std::size_t i) { return args[i] ? &*args[i] : nullptr; });
  }

  // A run looking up the keys of many rows waits on memory for each: a
  // caller that knows the hashes of the keys to come asks ahead for their
  // slots (stage 0), then for the entry a slot names (stage 1), then for
  // the entry's tuples when they lie outside it (stage 2), each stage a few
  // rows after the one before.
  static std::uint64_t hash(std::uint32_t name, std::span<const std::optional<core::Value>> args) noexcept {
    return hash_with(name, args.size(), [&](std::size_t i) { return args[i] ? &*args[i] : nullptr; });
  }
  // The same for the arguments at(i) gives (nullptr where unbound).
  template <class At>
  static std::uint64_t hash_with(std::uint32_t name, std::size_t arity, At at) noexcept {
    std::uint64_t h = (std::uint64_t{name} << 32) | arity;
    for (std::size_t i = 0; i < arity; ++i) {
      const core::Value* v = at(i);
      h = (h ^ (v ? value_hash(*v) : 0x51afd7ed558ccd6dULL)) * 0x9e3779b97f4a7c15ULL;
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
  }
  void prefetch(std::uint64_t h, int stage) const noexcept;
  // find_or_add for a key whose hash is `h` and whose arguments at(i) gives
  // (nullptr where unbound), read where they lie: only a key that is added
  // copies them.
  template <class At>
  std::size_t find_or_add_with(std::uint64_t h, std::uint32_t name, std::size_t arity, At at);

  std::size_t size() const noexcept { return size_; }
  // Key `i`: its rule name (a reference that stays valid until clear) and
  // its arguments (valid until the next key is added), and its entry (which
  // stays put until clear).
  const std::string& name(std::size_t i) const noexcept { return names_[(*this)[i].name]; }
  Args args(std::size_t i) const noexcept {
    const MemoEntry& e = (*this)[i];
    if (e.arity <= MemoEntry::kInlineArgs) return Args(e.inline_args.data(), e.unbound, e.arity);
    return Args(args_.data() + cold(i).args, e.arity);
  }
  MemoEntry& operator[](std::size_t i) noexcept { return blocks_[i / kBlock][i % kBlock]; }
  const MemoEntry& operator[](std::size_t i) const noexcept { return blocks_[i / kBlock][i % kBlock]; }
  // Key `i`'s records of known rows, per definition of its rule.
  KnownSlots& known(std::size_t i) noexcept { return cold(i).known; }
  const KnownSlots& known(std::size_t i) const noexcept { return cold(i).known; }

  // Which pass of a fixpoint last read key `i`'s tuples (0: none), and
  // whether, since forget_late_growth, an entry gained tuples in a pass
  // that had already read it: a pass in which no entry did saw every entry
  // as it left it (see co_rule_call).
  void note_read(std::size_t i, std::uint64_t pass) noexcept { (*this)[i].read_pass = pass; }
  void note_growth(std::size_t i, std::uint64_t pass) noexcept {
    if ((*this)[i].read_pass == pass) grew_after_read_ = true;
  }
  bool grew_after_read() const noexcept { return grew_after_read_; }
  void forget_late_growth() noexcept { grew_after_read_ = false; }

  // No keys, no entries.
  void clear();

 private:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::uint64_t kIndexMask = 0xffffffffULL;

  // The entry a slot names when its tag is that of `h`, else nullptr.
  const MemoEntry* candidate(std::uint64_t h) const noexcept;
  void grow();
  // Adds key (name, at(0..arity)) with an empty entry in table slot `at_slot`.
  template <class At>
  std::size_t add(std::uint64_t h, std::size_t at_slot, std::uint32_t name, std::size_t arity, At at);

  std::deque<std::string> names_;  // by name id; a deque keeps references valid
  std::vector<std::optional<core::Value>> args_;  // the arguments of keys past kInlineArgs
  void add_block();  // room for kBlock more entries
  std::vector<std::unique_ptr<MemoEntry[]>> blocks_;
  // What an entry's lookups do not read.
  struct Cold {
    std::uint64_t hash = 0;
    std::size_t args = 0;  // offset of the arguments in args_ when arity > kInlineArgs
    KnownSlots known;
  };
  Cold& cold(std::size_t i) noexcept { return cold_blocks_[i / kBlock][i % kBlock]; }
  const Cold& cold(std::size_t i) const noexcept { return cold_blocks_[i / kBlock][i % kBlock]; }
  std::vector<std::unique_ptr<Cold[]>> cold_blocks_;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> table_;  // as in TupleSet
  bool grew_after_read_ = false;
};

template <class At>
std::size_t MemoTable::find_or_add_with(std::uint64_t h, std::uint32_t name, std::size_t arity, At at) {
  if (2 * (size_ + 1) > table_.size()) grow();
  const std::uint64_t tag = h & ~kIndexMask;
  const std::size_t mask = table_.size() - 1;
  std::size_t slot_at = h & mask;
  for (;; slot_at = (slot_at + 1) & mask) {
    const std::uint64_t slot = table_[slot_at];
    if (slot == 0) break;
    if ((slot & ~kIndexMask) != tag) continue;
    const std::size_t i = (slot & kIndexMask) - 1;
    const MemoEntry& e = (*this)[i];
    if (e.name != name || e.arity != arity) continue;
    bool equal = true;
    if (arity <= MemoEntry::kInlineArgs) {
      for (std::size_t j = 0; j < arity && equal; ++j) {
        const core::Value* v = at(j);
        equal = (e.unbound >> j) & 1 ? !v : v && same_value(e.inline_args[j], *v);
      }
    } else {
      const std::optional<core::Value>* stored = args_.data() + cold(i).args;
      for (std::size_t j = 0; j < arity && equal; ++j) {
        const core::Value* v = at(j);
        equal = stored[j] ? v && same_value(*stored[j], *v) : !v;
      }
    }
    if (equal) return i;
  }
  return add(h, slot_at, name, arity, at);
}

template <class At>
std::size_t MemoTable::add(std::uint64_t h, std::size_t at_slot, std::uint32_t name, std::size_t arity, At at) {
  // Keys are numbered in 32 bits in the table's slots.
  if (size_ >= kIndexMask) throw std::length_error("memo table full");
  const std::size_t i = size_;
  if (i % kBlock == 0) add_block();
  MemoEntry& e = (*this)[i];
  Cold& c = cold(i);
  c.hash = h;
  e.name = name;
  e.arity = static_cast<std::uint32_t>(arity);
  if (arity <= MemoEntry::kInlineArgs) {
    for (std::size_t j = 0; j < arity; ++j) {
      const core::Value* v = at(j);
      if (v) {
        e.inline_args[j] = *v;
      } else {
        e.unbound |= static_cast<std::uint8_t>(1u << j);
      }
    }
  } else {
    c.args = args_.size();
    for (std::size_t j = 0; j < arity; ++j) {
      const core::Value* v = at(j);
      args_.push_back(v ? std::optional<core::Value>(*v) : std::nullopt);
    }
  }
  ++size_;
  table_[at_slot] = (h & ~kIndexMask) | static_cast<std::uint64_t>(i + 1);
  return i;
}

}  // namespace zetrel::query
