#include "protocol/payload_codec.h"

// Payload format
// ==============
//
// Every payload is read from its first byte to its last: nothing may follow
// the item(s) it declares ("trailing bytes after wire payload"), and an input
// that ends inside an item is "truncated wire payload". Fixed-width integers
// are big-endian.
//
// Primitives
//   varint    unsigned 64-bit LEB128: seven bits per byte, least significant
//             group first, high bit set on every byte but the last. At most
//             ten bytes; of a tenth byte only the lowest bit counts (it is bit
//             63), and a tenth byte with its high bit set is "wire length out
//             of range".
//   zigzag    a signed n as varint((n << 1) ^ (n >> 63), shift arithmetic);
//             read back as (u >> 1) ^ -(u & 1).
//   odouble   8 bytes: the double's bits b, stored as NOT b when the sign bit
//             is set and as b | 1 << 63 otherwise, so that the stored words
//             sort like the numbers.
//   text      an interned text: varint id.
//               id 0    a new text follows: varint byte length, then that many
//                       bytes of UTF-8. It is appended to the payload's text
//                       table and takes the next id (the first new text is 1).
//               id >= 1 the text introduced under that id earlier in the same
//                       payload; an id beyond the table is "invalid intern
//                       reference <id>".
//             The table starts empty for every payload.
//
// EDN value := tag body
//   0x00 Nil       -
//   0x10 Bool      1 byte: 0 false, anything else true (written 0 / 1)
//   0x20 Long      zigzag
//   0x30 Double    odouble
//   0x61 Keyword   text "ns/name" or "name" (split again like keyword text)
//   0x71 Str       text
//   0xA0 List      varint count, count EDN values
//   0xA1 Vector    varint count, count EDN values
//   0xA2 Map       varint pair count, key value key value ...; the reader
//                  sorts the pairs stably by key (equal keys are all kept)
//   0xA3 Set       varint count, count EDN values; the reader sorts them and
//                  drops every element equal to its predecessor
//   0xA4 Tagged    text of the tag (no '#'), then one EDN value
//   0xA5 Symbol    text
//   Containers (List, Vector, Map, Set, Tagged) nest at most kMaxNesting
//   deep; deeper input is "wire length out of range".
//
// Datom value := tag body (only inside datom batches)
//   0x10 Bool      1 byte, non-zero = true
//   0x20 Long      zigzag
//   0x30 Double    odouble
//   0x40 Instant   zigzag milliseconds since the Unix epoch
//   0x50 Uuid      16 bytes, the 128-bit value
//   0x61 Keyword   text of the keyword; interned into the receiving
//                  database's keyword interner, the value holds the id
//   0x71 Str       text
//   0x81 Bytes     varint length, raw bytes (not interned)
//   0x90 Ref       varint entity id (not zigzag)
//   0xA6 Sealed    class(8) epoch(4) vtype(1, a value type 0..8)
//                  varint body length, body bytes
//
// Payload kinds
//   EDN        one EDN value.
//   datoms     varint n, then n times:
//                varint e | varint a | varint tx | added(1, non-zero = true)
//                | datom value
//              A tx of 2^63 or more is "wire length out of range" (transaction
//              ids live in partition 1, and a Datom packs tx with `added`).
//   naming     varint n, then n EDN values that must be keywords ("invalid
//              wire field: interner keyword"); the i-th is interned as id i.
//   schema     one of three layouts:
//                plain      varint n | attributes | idents
//                v0, v1     varint 2^64-1 (FF FF FF FF FF FF FF FF FF 01)
//                           | varint version | varint n | attributes | idents
//                v2         as v1 with version 2 | ... | idents | protection
//              A version above 2 is "schema format <v> is newer than ...".
//              attributes  n records:
//                varint id | vtype(1, 0..8) | cardinality(1, 0 one, 1 many)
//                | unique(1, 0 none, 1 identity, 2 value)
//                | flags(1: bit 0 component, bit 1 indexed, bit 2 no history;
//                  other bits ignored)
//              idents      varint m, then m times: EDN keyword | varint entity
//              protection  varint class count, then per class:
//                  varint id | EDN Str key id | algorithm(1, must be 0)
//                  | scope(1, 0 attribute, 1 entity) | varint padding (0 none,
//                  <= 2^32-1) | missing-key policy(1, 0..2)
//                  | legacy-plaintext policy(1, 0..1) | varint epoch (<= 2^32-1)
//                then varint attribute count, then per attribute:
//                  varint attribute id | varint entry count
//                  | entries of varint t and varint class id (0 = no class)
//              Fixed-width fields are checked as they are read; the first bad
//              one fails with "invalid wire field: <label>".
//   metadata   length s(4) | schema payload (s bytes) | length k(4)
//              | naming payload (k bytes); exactly 8 + s + k bytes.
//
// Up-front reservations are capped (collections 4096 elements, datoms 65536,
// timeline entries 1024) so that an announced count cannot allocate memory
// the input does not back.
//
// The tag bytes, the versioned-schema marker, the format versions and the
// numbering of every one-byte field are shared with the servers and with
// stored database metadata: DO NOT CHANGE.

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/utf8.h"

namespace zetrel::protocol {

namespace {

using core::Datom;
using core::EntityId;
using core::KeywordInterner;
using core::Value;
using edn::Edn;
using edn::EdnMap;
using edn::EdnVec;

// DO NOT CHANGE (see the format description above).
namespace tag {
inline constexpr std::uint8_t kNil = 0x00;
inline constexpr std::uint8_t kBool = 0x10;
inline constexpr std::uint8_t kLong = 0x20;
inline constexpr std::uint8_t kDouble = 0x30;
inline constexpr std::uint8_t kInstant = 0x40;
inline constexpr std::uint8_t kUuid = 0x50;
inline constexpr std::uint8_t kKeyword = 0x61;
inline constexpr std::uint8_t kStr = 0x71;
inline constexpr std::uint8_t kBytes = 0x81;
inline constexpr std::uint8_t kRef = 0x90;
inline constexpr std::uint8_t kList = 0xA0;
inline constexpr std::uint8_t kVector = 0xA1;
inline constexpr std::uint8_t kMap = 0xA2;
inline constexpr std::uint8_t kSet = 0xA3;
inline constexpr std::uint8_t kTagged = 0xA4;
inline constexpr std::uint8_t kSymbol = 0xA5;
inline constexpr std::uint8_t kSealed = 0xA6;
}  // namespace tag

inline constexpr std::uint64_t kVersionedSchemaMarker = ~std::uint64_t{0};
inline constexpr std::uint64_t kNewestSchemaFormat = 2;

inline constexpr std::uint8_t kFlagComponent = 1 << 0;
inline constexpr std::uint8_t kFlagIndexed = 1 << 1;
inline constexpr std::uint8_t kFlagNoHistory = 1 << 2;

inline constexpr std::uint64_t kMaxReservedElements = 4096;
inline constexpr std::uint64_t kMaxReservedDatoms = 65536;
inline constexpr std::uint64_t kMaxReservedTimelineEntries = 1024;

// Decoded trees are destroyed, compared and printed recursively; bounding
// their depth keeps hostile input from exhausting the stack of whichever
// thread touches the tree later.
inline constexpr unsigned kMaxNesting = 1024;

inline constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxTx = (std::uint64_t{1} << 63) - 1;

// One entry of a payload's text table. The bytes stay in the input; a shared
// buffer (for Str datom values) and the keyword id (for Keyword datom values)
// are made on first use, so each distinct text is copied and each distinct
// keyword parsed and interned at most once per payload.
struct TextEntry {
  const std::uint8_t* data;
  std::size_t size;
  core::SharedBytes shared;
  std::uint64_t keyword_id = 0;
  bool has_shared = false;
  bool has_keyword_id = false;

  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data), size}; }
};

// Reads one payload. Every operation returns false on failure and leaves the
// failure in error(); the reader is not usable afterwards.
class Reader {
 public:
  explicit Reader(ByteSpan input) noexcept : p_(input.data()), end_(input.data() + input.size()) {}

  const CodecError& error() const noexcept { return error_; }
  bool fail(CodecError e) noexcept {
    error_ = e;
    return false;
  }

  // Fails with "trailing bytes after wire payload" unless the input is used up.
  bool finish() { return p_ == end_ || fail(CodecError::trailing_bytes()); }

  bool byte(std::uint8_t& out) {
    if (p_ == end_) return fail(CodecError::truncated());
    out = *p_++;
    return true;
  }

  // `n` (at most 8) bytes as a big-endian integer.
  bool fixed(unsigned n, std::uint64_t& out) {
    if (remaining() < n) return fail(CodecError::truncated());
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    out = v;
    return true;
  }

  // `n` raw bytes, in place.
  bool take(std::uint64_t n, const std::uint8_t*& out) {
    if (remaining() < n) return fail(CodecError::truncated());
    out = p_;
    p_ += n;
    return true;
  }

  bool u64(std::uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      out = *p_++;
      return true;
    }
    return u64_slow(out);
  }

  // A varint that must fit in 32 bits ("wire length out of range" otherwise).
  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!u64(v)) return false;
    if (v > kMaxU32) return fail(CodecError::length_out_of_range());
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool i64(std::int64_t& out) {
    std::uint64_t u;
    if (!u64(u)) return false;
    out = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }

  bool f64(double& out) {
    std::uint64_t stored;
    if (!fixed(8, stored)) return false;
    out = std::bit_cast<double>(core::double_bits_from_order_key(stored));
    return true;
  }

  // An interned text; `index` is its position in the table.
  bool intern(std::size_t& index) {
    std::uint64_t id;
    if (!u64(id)) return false;
    if (id != 0) {
      if (id > table_.size()) return fail(CodecError::invalid_intern(id));
      index = static_cast<std::size_t>(id - 1);
      return true;
    }
    std::uint64_t len;
    const std::uint8_t* data;
    if (!u64(len) || !take(len, data)) return false;
    std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    if (!core::is_valid_utf8(text)) return fail(CodecError::invalid_utf8());
    index = table_.size();
    table_.push_back(TextEntry{data, text.size(), {}, 0, false, false});
    return true;
  }

  bool text(std::string_view& out) {
    std::size_t i;
    if (!intern(i)) return false;
    out = table_[i].view();
    return true;
  }

  bool edn(Edn& out) { return edn_at(out, 0); }

  // A varint count followed by that many EDN values.
  bool items(EdnVec& out, unsigned depth) {
    std::uint64_t n;
    if (!u64(n)) return false;
    out.reserve(static_cast<std::size_t>(std::min(n, kMaxReservedElements)));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!edn_at(out.emplace_back(), depth)) return false;
    }
    return true;
  }

  // One datom value; keywords are interned into `interner`.
  bool value(KeywordInterner& interner, Value& out) {
    std::uint8_t t;
    if (!byte(t)) return false;
    switch (t) {
      case tag::kBool: {
        std::uint8_t b;
        if (!byte(b)) return false;
        out = Value::boolean(b != 0);
        return true;
      }
      case tag::kLong: {
        std::int64_t v;
        if (!i64(v)) return false;
        out = Value::long_(v);
        return true;
      }
      case tag::kDouble: {
        double d;
        if (!f64(d)) return false;
        out = Value::double_(d);
        return true;
      }
      case tag::kInstant: {
        std::int64_t ms;
        if (!i64(ms)) return false;
        out = Value::instant(ms);
        return true;
      }
      case tag::kUuid: {
        core::Uuid u;
        if (!fixed(8, u.hi) || !fixed(8, u.lo)) return false;
        out = Value::uuid(u);
        return true;
      }
      case tag::kKeyword: {
        std::size_t i;
        if (!intern(i)) return false;
        TextEntry& entry = table_[i];
        if (!entry.has_keyword_id) {
          entry.keyword_id = interner.intern(core::Keyword::parse(entry.view()));
          entry.has_keyword_id = true;
        }
        out = Value::keyword(entry.keyword_id);
        return true;
      }
      case tag::kStr: {
        std::size_t i;
        if (!intern(i)) return false;
        TextEntry& entry = table_[i];
        if (!entry.has_shared) {
          entry.shared = core::SharedBytes(entry.view());
          entry.has_shared = true;
        }
        out = Value::str(entry.shared);
        return true;
      }
      case tag::kBytes: {
        std::uint64_t len;
        const std::uint8_t* data;
        if (!u64(len) || !take(len, data)) return false;
        out = Value::bytes(ByteSpan(data, static_cast<std::size_t>(len)));
        return true;
      }
      case tag::kRef: {
        std::uint64_t e;
        if (!u64(e)) return false;
        out = Value::ref(EntityId(e));
        return true;
      }
      case tag::kSealed:
        return sealed(out);
      default:
        return fail(CodecError::unknown_tag(t));
    }
  }

 private:
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  bool u64_slow(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return fail(CodecError::truncated());
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;  // bits past 63 fall away
      if (!(b & 0x80)) {
        out = v;
        return true;
      }
    }
    return fail(CodecError::length_out_of_range());
  }

  bool sealed(Value& out) {
    std::uint64_t cls, epoch, vtype, len;
    const std::uint8_t* body;
    if (!fixed(8, cls) || !fixed(4, epoch) || !fixed(1, vtype)) return false;
    if (vtype > core::kMaxValueType) return fail(CodecError::invalid_field("value type"));
    if (!u64(len) || !take(len, body)) return false;
    out = Value::sealed(core::Sealed{EntityId(cls), static_cast<std::uint32_t>(epoch),
                                     static_cast<core::ValueType>(vtype),
                                     core::SharedBytes(ByteSpan(body, static_cast<std::size_t>(len)))});
    return true;
  }

  bool edn_at(Edn& out, unsigned depth) {
    std::uint8_t t;
    if (!byte(t)) return false;
    switch (t) {
      case tag::kNil:
        out = Edn::nil();
        return true;
      case tag::kBool: {
        std::uint8_t b;
        if (!byte(b)) return false;
        out = Edn::boolean(b != 0);
        return true;
      }
      case tag::kLong: {
        std::int64_t v;
        if (!i64(v)) return false;
        out = Edn::long_(v);
        return true;
      }
      case tag::kDouble: {
        double d;
        if (!f64(d)) return false;
        out = Edn::double_(d);
        return true;
      }
      case tag::kKeyword: {
        std::string_view s;
        if (!text(s)) return false;
        out = Edn::keyword(core::Keyword::parse(s));
        return true;
      }
      case tag::kStr: {
        std::string_view s;
        if (!text(s)) return false;
        out = Edn::str(std::string(s));
        return true;
      }
      case tag::kSymbol: {
        std::string_view s;
        if (!text(s)) return false;
        out = Edn::symbol(std::string(s));
        return true;
      }
      case tag::kList:
      case tag::kVector:
      case tag::kSet: {
        if (depth >= kMaxNesting) return fail(CodecError::length_out_of_range());
        EdnVec v;
        if (!items(v, depth + 1)) return false;
        out = t == tag::kList     ? Edn::list(std::move(v))
              : t == tag::kVector ? Edn::vector(std::move(v))
                                  : Edn::set_sorted(std::move(v));
        return true;
      }
      case tag::kMap: {
        if (depth >= kMaxNesting) return fail(CodecError::length_out_of_range());
        std::uint64_t n;
        if (!u64(n)) return false;
        EdnMap pairs;
        pairs.reserve(static_cast<std::size_t>(std::min(n, kMaxReservedElements)));
        for (std::uint64_t i = 0; i < n; ++i) {
          auto& pair = pairs.emplace_back();
          if (!edn_at(pair.first, depth + 1) || !edn_at(pair.second, depth + 1)) return false;
        }
        out = Edn::map_sorted(std::move(pairs));
        return true;
      }
      case tag::kTagged: {
        if (depth >= kMaxNesting) return fail(CodecError::length_out_of_range());
        std::string_view s;
        Edn inner;
        if (!text(s) || !edn_at(inner, depth + 1)) return false;
        out = Edn::tagged(std::string(s), std::move(inner));
        return true;
      }
      default:
        return fail(CodecError::unknown_tag(t));
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::vector<TextEntry> table_;
  CodecError error_ = CodecError::truncated();
};

// Heterogeneous lookup, so that a hit costs no string copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Writes one payload into `out`, with its own text table.
class Writer {
 public:
  explicit Writer(ByteVec& out) noexcept : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }

  void u64(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    u64((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }

  void f64(double d) { fixed(8, core::double_order_key(std::bit_cast<std::uint64_t>(d))); }

  // The low `n` bytes of `v`, big-endian.
  void fixed(unsigned n, std::uint64_t v) {
    for (unsigned i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void raw(ByteSpan bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // Writes the text's id, introducing the text first if this payload has not
  // carried it yet. Returns the id.
  std::uint64_t intern(std::string_view text) {
    if (auto it = ids_.find(text); it != ids_.end()) {
      u64(it->second);
      return it->second;
    }
    const std::uint64_t id = ids_.size() + 1;
    ids_.emplace(std::string(text), id);
    byte(0);
    u64(text.size());
    raw(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return id;
  }

  void keyword(const core::Keyword& k) {
    byte(tag::kKeyword);
    intern(k.text());
  }

  void edn(const Edn& value) {
    const Edn* v = &value;
    while (v->kind() == Edn::Kind::Tagged) {
      byte(tag::kTagged);
      intern(v->tag());
      v = &v->tagged_value();
    }
    switch (v->kind()) {
      case Edn::Kind::Nil:
        byte(tag::kNil);
        return;
      case Edn::Kind::Bool:
        byte(tag::kBool);
        byte(v->as_bool() ? 1 : 0);
        return;
      case Edn::Kind::Long:
        byte(tag::kLong);
        i64(v->as_long());
        return;
      case Edn::Kind::Double:
        byte(tag::kDouble);
        f64(v->as_double());
        return;
      case Edn::Kind::Str:
        byte(tag::kStr);
        intern(v->as_str());
        return;
      case Edn::Kind::Keyword:
        keyword(v->as_keyword());
        return;
      case Edn::Kind::Symbol:
        byte(tag::kSymbol);
        intern(v->as_symbol());
        return;
      case Edn::Kind::List:
        sequence(tag::kList, v->items());
        return;
      case Edn::Kind::Vector:
        sequence(tag::kVector, v->items());
        return;
      case Edn::Kind::Set:
        sequence(tag::kSet, v->items());
        return;
      case Edn::Kind::Map:
        byte(tag::kMap);
        u64(v->pairs().size());
        for (const auto& [k, val] : v->pairs()) {
          edn(k);
          edn(val);
        }
        return;
      case Edn::Kind::Tagged:
        return;  // unwrapped above
    }
  }

  // One datom value; keyword ids are resolved through `interner`.
  std::expected<void, CodecError> value(const Value& v, const KeywordInterner& interner) {
    switch (v.kind()) {
      case Value::Kind::Bool:
        byte(tag::kBool);
        byte(v.as_bool() ? 1 : 0);
        break;
      case Value::Kind::Long:
        byte(tag::kLong);
        i64(v.as_long());
        break;
      case Value::Kind::Double:
        byte(tag::kDouble);
        f64(v.as_double());
        break;
      case Value::Kind::Instant:
        byte(tag::kInstant);
        i64(v.as_instant());
        break;
      case Value::Kind::Uuid:
        byte(tag::kUuid);
        fixed(8, v.as_uuid().hi);
        fixed(8, v.as_uuid().lo);
        break;
      case Value::Kind::Keyword:
        return keyword_id(v.as_keyword(), interner);
      case Value::Kind::Str:
        byte(tag::kStr);
        intern(v.as_str());
        break;
      case Value::Kind::Bytes:
        byte(tag::kBytes);
        u64(v.as_bytes().size());
        raw(v.as_bytes());
        break;
      case Value::Kind::Ref:
        byte(tag::kRef);
        u64(v.as_ref().value());
        break;
      case Value::Kind::Sealed: {
        const core::Sealed& s = v.as_sealed();
        byte(tag::kSealed);
        fixed(8, s.class_.value());
        fixed(4, s.epoch);
        byte(static_cast<std::uint8_t>(s.vtype));
        u64(s.body.size());
        raw(s.body.span());
        break;
      }
    }
    return {};
  }

 private:
  void sequence(std::uint8_t t, const EdnVec& items) {
    byte(t);
    u64(items.size());
    for (const Edn& item : items) edn(item);
  }

  // A keyword datom value: each id is resolved once per payload.
  std::expected<void, CodecError> keyword_id(std::uint64_t id, const KeywordInterner& interner) {
    byte(tag::kKeyword);
    if (auto it = keyword_texts_.find(id); it != keyword_texts_.end()) {
      u64(it->second);
      return {};
    }
    auto k = interner.resolve(id);
    if (!k) return std::unexpected(CodecError::keyword_not_interned(id));
    keyword_texts_.emplace(id, intern(k->text()));
    return {};
  }

  ByteVec& out_;
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> ids_;
  std::unordered_map<std::uint64_t, std::uint64_t> keyword_texts_;  // keyword id -> text id
};

// ---- schema sections -------------------------------------------------------

// Reads a one-byte field and checks it against its largest valid number.
bool read_small(Reader& r, std::uint8_t max, const char* label, std::uint8_t& out) {
  if (!r.byte(out)) return false;
  return out <= max || r.fail(CodecError::invalid_field(label));
}

bool read_attribute(Reader& r, core::Schema& schema) {
  std::uint64_t id;
  std::uint8_t vtype, cardinality, unique, flags;
  if (!r.u64(id) || !read_small(r, core::kMaxValueType, "value type", vtype) ||
      !read_small(r, 1, "cardinality", cardinality) || !read_small(r, 2, "unique", unique) ||
      !r.byte(flags)) {
    return false;
  }
  core::Attribute attr;
  attr.id = EntityId(id);
  attr.value_type = static_cast<core::ValueType>(vtype);
  attr.cardinality = static_cast<core::Cardinality>(cardinality);
  if (unique == 1) attr.unique = core::Unique::Identity;
  if (unique == 2) attr.unique = core::Unique::Value;
  attr.is_component = (flags & kFlagComponent) != 0;
  attr.indexed = (flags & kFlagIndexed) != 0;
  attr.no_history = (flags & kFlagNoHistory) != 0;
  schema.insert(attr);
  return true;
}

bool read_idents(Reader& r, core::Idents& idents) {
  std::uint64_t m;
  if (!r.u64(m)) return false;
  for (std::uint64_t i = 0; i < m; ++i) {
    Edn k;
    std::uint64_t e;
    if (!r.edn(k)) return false;
    if (k.kind() != Edn::Kind::Keyword) return r.fail(CodecError::invalid_field("ident keyword"));
    if (!r.u64(e)) return false;
    idents.insert(k.as_keyword(), EntityId(e));
  }
  return true;
}

bool read_protection_class(Reader& r, core::Schema& schema) {
  std::uint64_t id;
  Edn key;
  std::uint8_t algorithm, scope, missing, legacy;
  std::uint32_t padding, epoch;
  if (!r.u64(id) || !r.edn(key)) return false;
  if (key.kind() != Edn::Kind::Str) return r.fail(CodecError::invalid_field("protection class key"));
  if (!read_small(r, 0, "protection algorithm", algorithm) ||
      !read_small(r, 1, "protection scope", scope) || !r.u32(padding) ||
      !read_small(r, 2, "on-missing-key policy", missing) ||
      !read_small(r, 1, "legacy-plaintext policy", legacy) || !r.u32(epoch)) {
    return false;
  }
  core::ProtectionClass cls;
  cls.id = EntityId(id);
  cls.key_id = key.as_str();
  cls.algorithm = core::SealAlgorithm::Aes256GcmSiv;
  cls.scope = static_cast<core::ProtectionScope>(scope);
  if (padding != 0) cls.padding = padding;
  cls.on_missing_key = static_cast<core::MissingKeyPolicy>(missing);
  cls.legacy_plaintext = static_cast<core::LegacyPlaintextPolicy>(legacy);
  cls.current_epoch = epoch;
  schema.insert_class(cls);
  return true;
}

bool read_timeline(Reader& r, core::Schema& schema) {
  std::uint64_t attr, n;
  if (!r.u64(attr) || !r.u64(n)) return false;
  core::ProtectionTimeline timeline;
  timeline.entries.reserve(static_cast<std::size_t>(std::min(n, kMaxReservedTimelineEntries)));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t t, cls;
    if (!r.u64(t) || !r.u64(cls)) return false;
    timeline.entries.push_back(
        core::ProtectionEntry{t, cls == 0 ? std::nullopt : std::optional<EntityId>(EntityId(cls))});
  }
  schema.set_protection(EntityId(attr), std::move(timeline));
  return true;
}

bool read_protection(Reader& r, core::Schema& schema) {
  std::uint64_t classes, attrs;
  if (!r.u64(classes)) return false;
  for (std::uint64_t i = 0; i < classes; ++i) {
    if (!read_protection_class(r, schema)) return false;
  }
  if (!r.u64(attrs)) return false;
  for (std::uint64_t i = 0; i < attrs; ++i) {
    if (!read_timeline(r, schema)) return false;
  }
  return true;
}

bool read_schema(Reader& r, SchemaPayload& out) {
  std::uint64_t first, n;
  bool with_protection = false;
  if (!r.u64(first)) return false;
  if (first == kVersionedSchemaMarker) {
    std::uint64_t version;
    if (!r.u64(version)) return false;
    if (version > kNewestSchemaFormat) return r.fail(CodecError::schema_too_new(version));
    with_protection = version == 2;
    if (!r.u64(n)) return false;
  } else {
    n = first;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!read_attribute(r, out.schema)) return false;
  }
  if (!read_idents(r, out.idents)) return false;
  if (with_protection && !read_protection(r, out.schema)) return false;
  return r.finish();
}

// The (keyword, entity) pairs of `idents` in an order whose replay through
// Idents::insert rebuilds both maps exactly. Each insert writes both maps, so
// with renamed entities and reassigned keywords the order matters: the pair
// an entity's by_id entry names must come after every other pair of that
// entity, and the pair a keyword's by_keyword entry names after every other
// pair of that keyword. A table built by inserts always admits such an order
// (its own history is one); pairs caught in a cycle, which only a table edited
// by hand can hold, follow in map order.
std::vector<std::pair<const core::Keyword*, EntityId>> ident_insert_order(const core::Idents& idents) {
  std::vector<std::pair<const core::Keyword*, EntityId>> pairs;
  for (const auto& [k, e] : idents.by_keyword) pairs.emplace_back(&k, e);
  for (const auto& [e, k] : idents.by_id) {
    const auto it = idents.by_keyword.find(k);
    if (it == idents.by_keyword.end() || it->second != e) pairs.emplace_back(&k, e);
  }

  std::map<EntityId, std::vector<std::size_t>> by_entity;
  std::map<core::Keyword, std::vector<std::size_t>> by_keyword;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    by_entity[pairs[i].second].push_back(i);
    by_keyword[*pairs[i].first].push_back(i);
  }
  std::vector<std::vector<std::size_t>> after(pairs.size());  // pairs that must follow pair i
  std::vector<std::size_t> waiting(pairs.size(), 0);         // unplaced predecessors of pair i
  auto order_group = [&](const std::vector<std::size_t>& group, auto is_last) {
    for (std::size_t last : group) {
      if (!is_last(last)) continue;
      for (std::size_t other : group) {
        if (other == last) continue;
        after[other].push_back(last);
        ++waiting[last];
      }
    }
  };
  for (const auto& [e, group] : by_entity) {
    const core::Keyword* current = idents.ident(e);
    order_group(group, [&](std::size_t i) { return current && *pairs[i].first == *current; });
  }
  for (const auto& [k, group] : by_keyword) {
    const auto it = idents.by_keyword.find(k);
    order_group(group, [&](std::size_t i) {
      return it != idents.by_keyword.end() && pairs[i].second == it->second;
    });
  }

  std::vector<std::pair<const core::Keyword*, EntityId>> out;
  std::vector<bool> placed(pairs.size(), false);
  std::vector<std::size_t> ready;
  for (std::size_t i = pairs.size(); i-- > 0;) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  while (out.size() < pairs.size()) {
    if (ready.empty()) {  // a cycle: release the first unplaced pair
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!placed[i]) {
          ready.push_back(i);
          break;
        }
      }
    }
    const std::size_t i = ready.back();
    ready.pop_back();
    if (placed[i]) continue;
    placed[i] = true;
    out.push_back(pairs[i]);
    for (std::size_t next : after[i]) {
      if (--waiting[next] == 0 && !placed[next]) ready.push_back(next);
    }
  }
  return out;
}

void write_schema(Writer& w, const core::Schema& schema, const core::Idents& idents,
                  SchemaLayout layout) {
  if (layout != SchemaLayout::Plain) {
    w.u64(kVersionedSchemaMarker);
    w.u64(layout == SchemaLayout::V0 ? 0 : layout == SchemaLayout::V1 ? 1 : 2);
  }
  w.u64(schema.attrs.size());
  for (const auto& [id, a] : schema.attrs) {
    w.u64(id.value());
    w.byte(static_cast<std::uint8_t>(a.value_type));
    w.byte(static_cast<std::uint8_t>(a.cardinality));
    w.byte(!a.unique ? 0 : *a.unique == core::Unique::Identity ? 1 : 2);
    w.byte(static_cast<std::uint8_t>((a.is_component ? kFlagComponent : 0) |
                                     (a.indexed ? kFlagIndexed : 0) |
                                     (a.no_history ? kFlagNoHistory : 0)));
  }

  const auto pairs = ident_insert_order(idents);
  w.u64(pairs.size());
  for (const auto& [k, e] : pairs) {
    w.keyword(*k);
    w.u64(e.value());
  }

  if (layout != SchemaLayout::V2) return;
  w.u64(schema.classes.size());
  for (const auto& [id, c] : schema.classes) {
    w.u64(id.value());
    w.byte(tag::kStr);
    w.intern(c.key_id);
    w.byte(static_cast<std::uint8_t>(c.algorithm));
    w.byte(static_cast<std::uint8_t>(c.scope));
    w.u64(c.padding.value_or(0));
    w.byte(static_cast<std::uint8_t>(c.on_missing_key));
    w.byte(static_cast<std::uint8_t>(c.legacy_plaintext));
    w.u64(c.current_epoch);
  }
  w.u64(schema.protection_timelines.size());
  for (const auto& [attr, timeline] : schema.protection_timelines) {
    w.u64(attr.value());
    w.u64(timeline.entries.size());
    for (const auto& entry : timeline.entries) {
      w.u64(entry.t);
      w.u64(entry.class_id ? entry.class_id->value() : 0);
    }
  }
}

}  // namespace

// ---- reading -----------------------------------------------------------------

std::expected<Edn, CodecError> decode_edn(ByteSpan bytes) {
  Reader r(bytes);
  Edn value;
  if (!r.edn(value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

std::expected<std::vector<Datom>, CodecError> decode_datoms(ByteSpan bytes, KeywordInterner& interner) {
  Reader r(bytes);
  std::uint64_t n;
  if (!r.u64(n)) return std::unexpected(r.error());
  std::vector<Datom> datoms;
  datoms.reserve(static_cast<std::size_t>(std::min(n, kMaxReservedDatoms)));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t e, a, tx;
    std::uint8_t added;
    Value v;
    if (!r.u64(e) || !r.u64(a) || !r.u64(tx)) return std::unexpected(r.error());
    // A Datom keeps tx * 2 + added in one word; a larger tx would silently
    // turn into another transaction.
    if (tx > kMaxTx) return std::unexpected(CodecError::length_out_of_range());
    // Attribute ids are schema entities; a datom has room for 56 bits of one.
    if (a > core::kMaxAttributeId) return std::unexpected(CodecError::length_out_of_range());
    if (!r.byte(added) || !r.value(interner, v)) return std::unexpected(r.error());
    datoms.emplace_back(EntityId(e), EntityId(a), std::move(v), EntityId(tx), added != 0);
  }
  if (!r.finish()) return std::unexpected(r.error());
  return datoms;
}

std::expected<KeywordInterner, CodecError> decode_naming(ByteSpan bytes) {
  Reader r(bytes);
  std::uint64_t n;
  if (!r.u64(n)) return std::unexpected(r.error());
  KeywordInterner interner;
  for (std::uint64_t i = 0; i < n; ++i) {
    Edn k;
    if (!r.edn(k)) return std::unexpected(r.error());
    if (k.kind() != Edn::Kind::Keyword) {
      return std::unexpected(CodecError::invalid_field("interner keyword"));
    }
    interner.intern(k.as_keyword());
  }
  if (!r.finish()) return std::unexpected(r.error());
  return interner;
}

std::expected<SchemaPayload, CodecError> decode_schema(ByteSpan bytes) {
  Reader r(bytes);
  SchemaPayload out;
  if (!read_schema(r, out)) return std::unexpected(r.error());
  return out;
}

std::expected<MetadataPayload, CodecError> decode_metadata(ByteSpan bytes) {
  Reader r(bytes);
  std::uint64_t schema_len, naming_len;
  const std::uint8_t* schema_bytes;
  const std::uint8_t* naming_bytes;
  if (!r.fixed(4, schema_len) || !r.take(schema_len, schema_bytes) || !r.fixed(4, naming_len) ||
      !r.take(naming_len, naming_bytes) || !r.finish()) {
    return std::unexpected(r.error());
  }
  auto schema = decode_schema(ByteSpan(schema_bytes, static_cast<std::size_t>(schema_len)));
  if (!schema) return std::unexpected(schema.error());
  auto naming = decode_naming(ByteSpan(naming_bytes, static_cast<std::size_t>(naming_len)));
  if (!naming) return std::unexpected(naming.error());
  return MetadataPayload{std::move(schema->schema), std::move(schema->idents), std::move(*naming)};
}

// ---- writing -----------------------------------------------------------------

ByteVec encode_edn(const Edn& value) {
  ByteVec out;
  encode_edn_into(value, out);
  return out;
}

void encode_edn_into(const Edn& value, ByteVec& out) {
  Writer w(out);
  w.edn(value);
}

std::expected<ByteVec, CodecError> encode_datoms(std::span<const Datom> datoms,
                                                 const KeywordInterner& interner) {
  ByteVec out;
  Writer w(out);
  w.u64(datoms.size());
  for (const Datom& d : datoms) {
    w.u64(d.e().value());
    w.u64(d.a().value());
    w.u64(d.tx().value());
    w.byte(d.added() ? 1 : 0);
    if (auto ok = w.value(d.v(), interner); !ok) return std::unexpected(ok.error());
  }
  return out;
}

ByteVec encode_naming(const KeywordInterner& interner) {
  std::vector<core::Keyword> keywords;
  keywords.reserve(interner.size());
  for (std::uint64_t id = 0; id < interner.next(); ++id) {
    if (auto k = interner.resolve(id)) keywords.push_back(std::move(*k));
  }
  ByteVec out;
  Writer w(out);
  w.u64(keywords.size());
  for (const auto& k : keywords) w.keyword(k);
  return out;
}

ByteVec encode_schema(const core::Schema& schema, const core::Idents& idents, SchemaLayout layout) {
  ByteVec out;
  Writer w(out);
  write_schema(w, schema, idents, layout);
  return out;
}

ByteVec encode_metadata(ByteSpan schema_payload, ByteSpan naming_payload) {
  ByteVec out;
  Writer w(out);
  w.fixed(4, schema_payload.size());
  w.raw(schema_payload);
  w.fixed(4, naming_payload.size());
  w.raw(naming_payload);
  return out;
}

}  // namespace zetrel::protocol
