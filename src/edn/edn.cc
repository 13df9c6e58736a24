#include "edn/edn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <utility>

#include "core/value.h"

namespace zetrel::edn {

namespace {

// The alternative at index I of a variant whose index is already known to be
// I. Deduced so that Edn's private Data type need not be named here.
template <std::size_t I, class V>
const auto& alt(const V& v) noexcept {
  // get_if returns null for any other index and dereferencing that is undefined, so callers check
  // the kind first.
  return *std::get_if<I>(&v);
}

// The built-in comparison of doubles is only a partial order, since NaN is unordered; an integer
// key gives the strong order that operator<=> must return.
std::uint64_t double_key(double d) noexcept {
  return core::double_order_key(std::bit_cast<std::uint64_t>(d));
}

std::strong_ordering compare_items(const EdnVec& a, const EdnVec& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  // With a common prefix the shorter sequence comes first: [1 2] sorts before [1 2 3], but [2]
  // after both, as its first item already decides.
  return a.size() <=> b.size();
}

std::strong_ordering compare_pairs(const EdnMap& a, const EdnMap& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs are compared by position, the key before its value, so {1 9} sorts before {2 0}. Two
    // maps with the same pairs in a different stored order would not compare equal.
    if (auto c = a[i].first <=> b[i].first; c != 0) return c;
    if (auto c = a[i].second <=> b[i].second; c != 0) return c;
  }
  return a.size() <=> b.size();
}

bool key_less(const EdnPair& a, const EdnPair& b) { return (a.first <=> b.first) < 0; }

// Most maps built from the wire or from Python are small: an in-place
// insertion sort, no allocation. Larger ones sort positions with the input
// position as tie-break (stable by construction; libstdc++'s stable_sort
// warns under C++23) and then move each pair once.
constexpr std::size_t kInsertionSortMax = 16;

void stable_sort_by_key(EdnMap& pairs) {
  if (pairs.size() > kInsertionSortMax) {
    std::vector<std::size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto c = pairs[a].first <=> pairs[b].first;
      return c != 0 ? c < 0 : a < b;
    });
    EdnMap sorted;
    sorted.reserve(pairs.size());
    // Each position occurs once in order, so no pair is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(pairs[i]));
    pairs = std::move(sorted);
    return;
  }
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    // A pair that is already in place is skipped before anything moves, so sorted input costs one
    // comparison per neighbouring pair and no moves.
    if (!key_less(pairs[i], pairs[i - 1])) continue;
    EdnPair moving = std::move(pairs[i]);
    std::size_t j = i;
    // Strictly-less keeps equal keys in their input order.
    while (j > 0 && key_less(moving, pairs[j - 1])) {
      pairs[j] = std::move(pairs[j - 1]);
      --j;
    }
    // For keys 1, 3, 2 the last pair is lifted out, 3 shifts one place right, and 2 lands at index
    // 1.
    pairs[j] = std::move(moving);
  }
}

// This thread's small buffers of one type (element buffers EdnVec, entry
// buffers EdnMap), by capacity, emptied. The budget bounds what one thread
// keeps of each type (in items: at most some 200 KB of Edn storage and
// 100 KB of list entries), enough for results of a few thousand short rows.
template <class Buffer>
struct KeptBuffers {
  static constexpr std::size_t kBudget = 4096;
  std::array<std::vector<Buffer>, kReservedMax + 1> free;
  std::size_t held = 0;   // sum of the capacities kept
  bool emptying = false;  // a kept buffer's elements are being destroyed

  ~KeptBuffers();
};

// Set once this thread's cache is gone: Edn values that thread-local objects
// destroyed after it still hold then free their buffers as usual.
template <class Buffer>
constinit thread_local bool kept_closed = false;

template <class Buffer>
KeptBuffers<Buffer>& kept() {
  thread_local KeptBuffers<Buffer> cache;
  return cache;
}

template <class Buffer>
KeptBuffers<Buffer>::~KeptBuffers() {
  kept_closed<Buffer> = true;
}

template <class Buffer>
Buffer reserved(std::size_t n) {
  if (n > 0 && n <= kReservedMax && !kept_closed<Buffer>) {
    KeptBuffers<Buffer>& cache = kept<Buffer>();
    std::vector<Buffer>& free = cache.free[n];
    if (!free.empty()) {
      Buffer out = std::move(free.back());
      free.pop_back();
      cache.held -= n;
      return out;
    }
  }
  Buffer out;
  out.reserve(n);
  return out;
}

}  // namespace

EdnVec reserved_items(std::size_t n) { return reserved<EdnVec>(n); }
EdnMap reserved_pairs(std::size_t n) { return reserved<EdnMap>(n); }

void Edn::recycle(EdnVec& items) noexcept {
  if (kept_closed<EdnVec>) return;
  KeptBuffers<EdnVec>& cache = kept<EdnVec>();
  const std::size_t n = items.capacity();
  // While a kept buffer is emptied, the buffers of its elements are freed as
  // usual: taking them in could move the list under the one being emptied.
  if (cache.emptying || cache.held + n > cache.kBudget) return;
  std::vector<EdnVec>& free = cache.free[n];
  try {
    free.push_back(std::move(items));
  } catch (...) {  // no room for one more entry: the buffer is freed as usual
    return;
  }
  cache.held += n;
  // Moved first and emptied in place: emptying first and then moving would
  // read back the end pointer just written, which the processor cannot
  // forward into the wider load of the move.
  cache.emptying = true;
  free.back().clear();
  cache.emptying = false;
}

void Edn::recycle(EdnMap& pairs) noexcept {
  if (kept_closed<EdnMap>) return;
  const std::size_t n = pairs.capacity();
  if (kept<EdnMap>().held + n > KeptBuffers<EdnMap>::kBudget) return;
  // Emptied before it is kept: the entries' own buffers may go back to the
  // cache meanwhile, which may move the lists, so none is referred to
  // across this.
  pairs.clear();
  KeptBuffers<EdnMap>& cache = kept<EdnMap>();
  if (cache.held + n > cache.kBudget) return;
  try {
    cache.free[n].push_back(std::move(pairs));
  } catch (...) {  // no room for one more entry: the buffer is freed as usual
    return;
  }
  cache.held += n;
}

Edn::TaggedBox::TaggedBox(std::unique_ptr<TaggedBody> body) noexcept : body_(std::move(body)) {}
// A copy gets a body of its own, so changing one box cannot affect another. The source must still
// have a body, which a moved-from box does not.
Edn::TaggedBox::TaggedBox(const TaggedBox& other)
    : body_(std::make_unique<TaggedBody>(*other.body_)) {}
Edn::TaggedBox::TaggedBox(TaggedBox&&) noexcept = default;
Edn::TaggedBox& Edn::TaggedBox::operator=(const TaggedBox& other) {
  // The new body is built before the old one is released, so a failed allocation leaves this box
  // unchanged.
  if (this != &other) body_ = std::make_unique<TaggedBody>(*other.body_);
  return *this;
}
Edn::TaggedBox& Edn::TaggedBox::operator=(TaggedBox&&) noexcept = default;
// Destroying the unique_ptr needs TaggedBody to be a complete type, which it is here.
Edn::TaggedBox::~TaggedBox() = default;

Edn Edn::tagged(std::string tag, Edn value) {
  auto body = std::make_unique<TaggedBody>(TaggedBody{std::move(tag), std::move(value)});
  return Edn(std::in_place_index<11>, TaggedBox(std::move(body)));
}

Edn Edn::map_sorted(EdnMap pairs) {
  // Equal keys are kept, in their input order; no duplicate is dropped at this step.
  stable_sort_by_key(pairs);
  return map(std::move(pairs));
}

Edn Edn::set_sorted(EdnVec items) {
  std::sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return (a <=> b) < 0; });
  // unique removes only neighbours that are equal, so it depends on the sort before it.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return set(std::move(items));
}

// Any other kind has no elements; an empty sequence is the harmless answer.
const EdnVec& Edn::items() const {
  static const EdnVec empty;
  switch (kind()) {
    case Kind::List: return alt<7>(data_).v;
    case Kind::Vector: return alt<8>(data_).v;
    case Kind::Set: return alt<10>(data_).v;
    default: return empty;
  }
}

const Edn* Edn::get(const Edn& key) const {
  if (kind() != Kind::Map) return nullptr;
  for (const auto& [k, v] : alt<9>(data_).v) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::strong_ordering Edn::operator<=>(const Edn& other) const {
  const auto& a = data_;
  const auto& b = other.data_;
  if (a.index() != b.index()) return a.index() <=> b.index();
  switch (kind()) {
    case Kind::Nil: return std::strong_ordering::equal;
    case Kind::Bool: return alt<1>(a) <=> alt<1>(b);
    case Kind::Long: return alt<2>(a) <=> alt<2>(b);
    case Kind::Double: return double_key(alt<3>(a)) <=> double_key(alt<3>(b));
    case Kind::Str: return alt<4>(a) <=> alt<4>(b);  // char_traits<char>: unsigned bytes
    case Kind::Keyword: return alt<5>(a) <=> alt<5>(b);
    case Kind::Symbol: return alt<6>(a) <=> alt<6>(b);
    case Kind::List: return compare_items(alt<7>(a).v, alt<7>(b).v);
    case Kind::Vector: return compare_items(alt<8>(a).v, alt<8>(b).v);
    case Kind::Map: return compare_pairs(alt<9>(a).v, alt<9>(b).v);
    case Kind::Set: return compare_items(alt<10>(a).v, alt<10>(b).v);
    case Kind::Tagged: {
      const TaggedBody& x = *alt<11>(a);
      const TaggedBody& y = *alt<11>(b);
      if (auto c = x.tag <=> y.tag; c != 0) return c;
      return x.value <=> y.value;
    }
  }
  std::unreachable();
}

bool Edn::operator==(const Edn& other) const {
  const auto& a = data_;
  const auto& b = other.data_;
  if (a.index() != b.index()) return false;
  switch (kind()) {
    case Kind::Nil: return true;
    case Kind::Bool: return alt<1>(a) == alt<1>(b);
    case Kind::Long: return alt<2>(a) == alt<2>(b);
    case Kind::Double:
      return std::bit_cast<std::uint64_t>(alt<3>(a)) == std::bit_cast<std::uint64_t>(alt<3>(b));
    case Kind::Str: return alt<4>(a) == alt<4>(b);
    case Kind::Keyword: return alt<5>(a) == alt<5>(b);
    case Kind::Symbol: return alt<6>(a) == alt<6>(b);
    case Kind::List: return alt<7>(a).v == alt<7>(b).v;
    case Kind::Vector: return alt<8>(a).v == alt<8>(b).v;
    case Kind::Map: return alt<9>(a).v == alt<9>(b).v;
    case Kind::Set: return alt<10>(a).v == alt<10>(b).v;
    case Kind::Tagged: {
      const TaggedBody& x = *alt<11>(a);
      const TaggedBody& y = *alt<11>(b);
      return x.tag == y.tag && x.value == y.value;
    }
  }
  std::unreachable();
}

namespace {

// Indexed by the variant's index, so the names must stay in the order of its alternatives.
constexpr const char* kKindNames[] = {
    "Nil", "Bool", "Long", "Double", "Str", "Keyword",
    "Symbol", "List", "Vector", "Map", "Set", "Tagged",
};

void debug_items(const EdnVec& items, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    // Each item brings its own kind name: a vector of two nils prints as Vector([Nil, Nil]).
    out.append(items[i].debug());
  }
  out.push_back(']');
}

}  // namespace

std::string Edn::debug() const {
  std::string out = kKindNames[data_.index()];
  if (kind() == Kind::Nil) return out;
  out.push_back('(');
  switch (kind()) {
    case Kind::Nil: break;
    case Kind::Bool:
    case Kind::Long:
    case Kind::Double:
    case Kind::Keyword: display(out); break;
    case Kind::Str: display_quoted(alt<4>(data_), out); break;
    case Kind::Symbol: display_quoted(alt<6>(data_), out); break;
    case Kind::List: debug_items(alt<7>(data_).v, out); break;
    case Kind::Vector: debug_items(alt<8>(data_).v, out); break;
    case Kind::Set: debug_items(alt<10>(data_).v, out); break;
    case Kind::Map: {
      const EdnMap& pairs = alt<9>(data_).v;
      out.push_back('[');
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.append(", ");
        out.push_back('(');
        out.append(pairs[i].first.debug()).append(", ").append(pairs[i].second.debug());
        out.push_back(')');
      }
      out.push_back(']');
      break;
    }
    case Kind::Tagged: {
      const TaggedBody& body = *alt<11>(data_);
      display_quoted(body.tag, out);
      out.append(", ").append(body.value.debug());
      break;
    }
  }
  out.push_back(')');
  return out;
}

}  // namespace zetrel::edn
