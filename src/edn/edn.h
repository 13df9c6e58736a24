#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/keyword.h"

namespace zetrel::edn {

class Edn;
using EdnVec = std::vector<Edn>;
using EdnPair = std::pair<Edn, Edn>;
using EdnMap = std::vector<EdnPair>;

// An empty sequence with room for `n` items. Small element buffers (up to
// kReservedMax items) that Lists, Vectors and Sets leave behind when they are
// destroyed are kept per thread and handed out here again before new ones are
// allocated: a result of many short rows (a query's tuples, a pull's
// components) would otherwise cost one general allocation and one free per
// row, and hundreds of same-sized blocks at a time miss the allocator's own
// small caches. The buffer is an ordinary heap block owned by the returned
// vector alone, so what is built from it is as independent as any other Edn.
inline constexpr std::size_t kReservedMax = 4;
EdnVec reserved_items(std::size_t n);
// An empty map with room for `n` entries: the same for the entry buffers of
// small Maps (a pull's entities, a result row's map), kept apart from the
// element buffers.
EdnMap reserved_pairs(std::size_t n);

// The one tree type in which structured data crosses every boundary. A plain
// immutable value: each node owns its children, copies are deep.
//
// Maps and sets are stored in the order they were built with. Builders from
// unordered sources use `map_sorted` / `set_sorted`, which establish the
// canonical order (map pairs ascending by key, stable, nothing removed; set
// elements ascending and distinct). Equality and order compare the stored
// sequences, so only canonical maps and sets compare by content.
class Edn {
 public:
  // Variant rank; it is also the first criterion of the ordering.
  enum class Kind : std::uint8_t {
    Nil = 0, Bool, Long, Double, Str, Keyword, Symbol, List, Vector, Map, Set, Tagged,
  };

  Edn() noexcept : data_() {}  // Nil
  Edn(const Edn& other) : data_(copied(other.data_)) {}
  Edn(Edn&& other) noexcept : data_(moved(other.data_)) {}
  Edn& operator=(const Edn& other);
  Edn& operator=(Edn&& other) noexcept;
  ~Edn() {
    if (data_.index() > kLastScalar) data_.~Data();
  }
  static Edn nil() noexcept { return Edn(); }
  static Edn boolean(bool b) { return Edn(std::in_place_index<1>, b); }
  static Edn long_(std::int64_t v) { return Edn(std::in_place_index<2>, v); }
  static Edn double_(double v) { return Edn(std::in_place_index<3>, v); }
  static Edn str(std::string text) { return Edn(std::in_place_index<4>, std::move(text)); }
  static Edn keyword(core::Keyword k) { return Edn(std::in_place_index<5>, std::move(k)); }
  // The Keyword variant from keyword text without the leading colon.
  static Edn keyword(std::string_view text) { return keyword(core::Keyword::parse(text)); }
  static Edn symbol(std::string name) { return Edn(std::in_place_index<6>, std::move(name)); }
  static Edn list(EdnVec items) { return Edn(std::in_place_index<7>, std::move(items)); }
  static Edn vector(EdnVec items) { return Edn(std::in_place_index<8>, std::move(items)); }
  // Stores the pairs as given; see map_sorted for the canonical builder.
  static Edn map(EdnMap pairs) { return Edn(std::in_place_index<9>, std::move(pairs)); }
  // Stores the elements as given; see set_sorted for the canonical builder.
  static Edn set(EdnVec items) { return Edn(std::in_place_index<10>, std::move(items)); }
  static Edn tagged(std::string tag, Edn value);

  // Appends to `out` a Vector of `n` items, the i-th being make(i), and
  // returns it. The items go straight into the appended value's buffer (one
  // from reserved_items), so a result built row by row moves no row once it
  // is filled. Should make throw, `out` keeps the row as far as it got.
  template <class Make>
  static const Edn& emplace_vector(EdnVec& out, std::size_t n, Make&& make);

  // Canonical builders from unordered sources.
  static Edn map_sorted(EdnMap pairs);  // stable sort by key, keeps equal keys
  static Edn set_sorted(EdnVec items);  // sort, drop elements equal to their predecessor

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_nil() const noexcept { return kind() == Kind::Nil; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::int64_t as_long() const { return std::get<2>(data_); }
  double as_double() const { return std::get<3>(data_); }
  const std::string& as_str() const { return std::get<4>(data_); }
  const core::Keyword& as_keyword() const { return std::get<5>(data_); }
  const std::string& as_symbol() const { return std::get<6>(data_); }
  // Elements of a List, Vector or Set.
  const EdnVec& items() const;
  const EdnMap& pairs() const { return std::get<9>(data_).v; }
  const std::string& tag() const;
  const Edn& tagged_value() const;

  // For a Map: the value of the first pair whose key equals `key`; otherwise,
  // or when no key matches, nullptr.
  const Edn* get(const Edn& key) const;

  // The total order: rank first, then payload (doubles by their bits, texts
  // byte-wise, sequences element-wise with the shorter prefix first).
  std::strong_ordering operator<=>(const Edn& other) const;
  bool operator==(const Edn& other) const;

  // The one-line text rendering (Display).
  std::string to_string() const;
  void display(std::string& out) const;
  // Diagnostics only: Long(1), Vector([Long(1), Str("a")]), Nil, ...
  std::string debug() const;

 private:
  struct TaggedBody;
  // A deep-copying heap box, so that Edn can hold a Tagged child by value.
  class TaggedBox {
   public:
    explicit TaggedBox(std::unique_ptr<TaggedBody> body) noexcept;
    TaggedBox(const TaggedBox& other);
    TaggedBox(TaggedBox&&) noexcept;
    TaggedBox& operator=(const TaggedBox& other);
    TaggedBox& operator=(TaggedBox&&) noexcept;
    ~TaggedBox();
    const TaggedBody& operator*() const noexcept { return *body_; }

   private:
    std::unique_ptr<TaggedBody> body_;
  };

  static void recycle(EdnVec& items) noexcept;
  static void recycle(EdnMap& pairs) noexcept;

  // The elements of a List, Vector or Set (Buffer EdnVec) or the entries of
  // a Map (EdnMap). Destroyed with a small buffer, it hands the buffer to
  // reserved_items or reserved_pairs (see there); the other kinds are not
  // concerned.
  template <class Buffer>
  struct Kept {
    Buffer v;
    Kept(Buffer buffer) noexcept : v(std::move(buffer)) {}
    Kept(const Kept&) = default;
    Kept(Kept&&) noexcept = default;
    Kept& operator=(const Kept&) = default;
    Kept& operator=(Kept&&) noexcept = default;
    ~Kept() {
      if (v.capacity() - 1 < kReservedMax) recycle(v);  // 0 wraps around
    }
  };
  using Items = Kept<EdnVec>;
  using Pairs = Kept<EdnMap>;

  // The index of each alternative is its Kind; Str and Symbol share a payload
  // type, as do List, Vector and Set, so alternatives are addressed by index.
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, core::Keyword,
                            std::string, Items, Items, Pairs, Items, TaggedBox>;

  // Builds the alternative in place: no temporary variant to move from and
  // destroy, which shows on results of many small values.
  template <std::size_t I, class... Args>
  explicit Edn(std::in_place_index_t<I> at, Args&&... args) : data_(at, std::forward<Args>(args)...) {}

  // Nil, Bool, Long and Double are copied, moved and dropped here, without
  // the variant's dispatch to a function per alternative: results and pulls
  // make and move many of them. Payloads with resources go through it.
  static constexpr std::size_t kLastScalar = 3;
  static Data copied(const Data& d) {
    switch (d.index()) {
      case 0: return Data();
      case 1: return Data(std::in_place_index<1>, *std::get_if<1>(&d));
      case 2: return Data(std::in_place_index<2>, *std::get_if<2>(&d));
      case 3: return Data(std::in_place_index<3>, *std::get_if<3>(&d));
      default: return Data(d);
    }
  }
  static Data moved(Data& d) noexcept {
    switch (d.index()) {
      case 0: return Data();
      case 1: return Data(std::in_place_index<1>, *std::get_if<1>(&d));
      case 2: return Data(std::in_place_index<2>, *std::get_if<2>(&d));
      case 3: return Data(std::in_place_index<3>, *std::get_if<3>(&d));
      default: return Data(std::move(d));
    }
  }

  // In a union so that the destructor can skip the variant's for scalars.
  union {
    Data data_;
  };
};

// `other` may live inside this value (x = x.items()[0]): it is copied or
// moved out before this value's own payload is released or overwritten.
inline Edn& Edn::operator=(const Edn& other) {
  if (this == &other) return *this;
  if (data_.index() <= kLastScalar && other.data_.index() <= kLastScalar) {
    ::new (static_cast<void*>(&data_)) Data(copied(other.data_));
  } else {
    data_ = Data(copied(other.data_));
  }
  return *this;
}

inline Edn& Edn::operator=(Edn&& other) noexcept {
  if (this == &other) return *this;
  if (data_.index() <= kLastScalar) {
    ::new (static_cast<void*>(&data_)) Data(moved(other.data_));
  } else {
    Data taken(moved(other.data_));
    data_ = std::move(taken);
  }
  return *this;
}

struct Edn::TaggedBody {
  std::string tag;
  Edn value;
};

inline const std::string& Edn::tag() const { return (*std::get<11>(data_)).tag; }
inline const Edn& Edn::tagged_value() const { return (*std::get<11>(data_)).value; }

template <class Make>
const Edn& Edn::emplace_vector(EdnVec& out, std::size_t n, Make&& make) {
  Edn& row = out.emplace_back();
  // A Nil just made: nothing to destroy before the Vector takes its place.
  ::new (static_cast<void*>(&row.data_)) Data(std::in_place_index<8>, reserved_items(n));
  EdnVec& items = std::get_if<8>(&row.data_)->v;
  for (std::size_t i = 0; i < n; ++i) items.push_back(make(i));
  return row;
}

// Display text of a double: shortest round-trip digits; positional with at
// least one fractional digit for 0 and 1e-4 <= |x| < 1e16, else scientific
// ("1e16", "1.5e-5"); NaN, inf, -inf.
void display_double(double value, std::string& out);
// A text in double quotes with escapes, as the Str rendering writes it.
void display_quoted(std::string_view text, std::string& out);

}  // namespace zetrel::edn
