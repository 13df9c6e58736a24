#include "peer/seal.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/protect.h"
#include "forms/sealed_form.h"
#include "forms/tx_value.h"

namespace zetrel::peer {

namespace {

using core::EntityId;
using edn::Edn;
using edn::EdnMap;
using edn::EdnVec;
using Kind = edn::Edn::Kind;

// What one step makes of a position: nothing (leave the input as it is), a
// replacement, or the error that ends the call. Positions are only copied when
// something inside them changes, so untouched forms are never rebuilt.
using Change = std::expected<std::optional<Edn>, PeerError>;
using PairsChange = std::expected<std::optional<EdnMap>, PeerError>;

// The list-form operations whose positions are read, with the value positions
// sealed on a protected attribute. The aliases are there because the
// transactor accepts them: a form must not escape sealing by its spelling.
struct OpSpec {
  std::string_view text;           // keyword text without the colon
  bool has_attribute;              // [op e a ...]; else [op e]
  std::array<std::size_t, 2> values;
  std::size_t value_count;
  std::size_t max_items;
  bool cas;                        // position 3 is the expected value; nil there means absent
  std::string_view usage;
};

constexpr OpSpec kOps[] = {
    {"db/add", true, {3, 0}, 1, 4, false, "[:db/add e a v]"},
    {"db/retract", true, {3, 0}, 1, 4, false, "[:db/retract e a v]"},
    {"db/cas", true, {3, 4}, 2, 5, true, "[:db/cas e a expected new]"},
    {"db.fn/cas", true, {3, 4}, 2, 5, true, "[:db.fn/cas e a expected new]"},
    {"db/retractEntity", false, {0, 0}, 0, 2, false, "[:db/retractEntity e]"},
    {"db.fn/retractEntity", false, {0, 0}, 0, 2, false, "[:db.fn/retractEntity e]"},
};

const OpSpec* find_op(const core::Keyword& op) {
  const std::string& text = op.text();
  for (const OpSpec& spec : kOps)
    if (spec.text == text) return &spec;
  return nullptr;
}

bool is_sealed_literal(const Edn& v) { return v.kind() == Kind::Tagged && v.tag() == forms::kTagSealed; }

bool is_db_id(const Edn& key) {
  return key.kind() == Kind::Keyword && key.as_keyword().namespace_opt() == "db" && key.as_keyword().name() == "id";
}

// A list, vector or set with new elements, of the same kind as `like`.
Edn same_kind(const Edn& like, EdnVec items) {
  switch (like.kind()) {
    case Kind::List: return Edn::list(std::move(items));
    case Kind::Set: return Edn::set(std::move(items));
    default: return Edn::vector(std::move(items));
  }
}

class Sealer {
 public:
  Sealer(const db::Db& db, const db::ClassKeys& keys, core::KeywordInterner& interner)
      : db_(db), schema_(db.schema()), keys_(keys), interner_(interner) {}

  std::expected<Edn, PeerError> one(EntityId a, const Edn& value) {
    if (is_sealed_literal(value)) return value;
    const auto plain = forms::tx_value(db_, interner_, a, value);
    if (!plain) return std::unexpected(PeerError::tx_form(plain.error()));
    const auto sealed = db::protect::seal_value(schema_, keys_, a, *plain, interner_);
    if (!sealed) {
      if (sealed.error().kind() == db::ProtectError::Kind::NoKey)
        return std::unexpected(PeerError::no_class_key(sealed.error().class_id()));
      return std::unexpected(PeerError::protect(sealed.error()));
    }
    return forms::sealed_to_edn(*sealed);
  }

  Change list(const Edn& form) {
    const EdnVec& items = form.items();
    if (items.empty() || items[0].kind() != Kind::Keyword) return std::nullopt;
    const OpSpec* op = find_op(items[0].as_keyword());
    if (!op) return std::nullopt;

    std::optional<EdnVec> out;
    const auto apply = [&](std::size_t i, Change change) -> std::expected<void, PeerError> {
      if (!change) return std::unexpected(std::move(change.error()));
      if (*change) {
        if (!out) out = items;
        (*out)[i] = std::move(**change);
      }
      return {};
    };

    if (items.size() > 1)
      if (auto r = apply(1, entity_position(items[1], 0)); !r) return std::unexpected(std::move(r.error()));
    if (op->has_attribute && items.size() > 2) {
      const auto a = attribute_id(items[2]);
      if (a && schema_.is_protected(*a)) {
        if (items.size() > op->max_items)
          return std::unexpected(PeerError::tx_form(forms::TxFormError::bad_form(
              "wrong number of arguments to " + items[0].to_string() + ": expected " + std::string(op->usage))));
        for (std::size_t k = 0; k < op->value_count; ++k) {
          const std::size_t i = op->values[k];
          if (i >= items.size() || (op->cas && i == 3 && items[i].is_nil())) continue;
          if (auto r = apply(i, sealed(*a, items[i])); !r) return std::unexpected(std::move(r.error()));
        }
      } else {
        const core::Attribute* attr = a ? schema_.get(*a) : nullptr;
        for (std::size_t i = 3; i < items.size(); ++i)
          if (auto r = apply(i, open_position(is_ref(attr), items[i], 0)); !r)
            return std::unexpected(std::move(r.error()));
      }
    }
    if (!out) return std::nullopt;
    return same_kind(form, std::move(*out));
  }

  PairsChange pairs(const EdnMap& pairs, std::uint32_t depth) {
    if (depth > kMaxNestedForms) return too_deep();
    std::optional<EdnMap> out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [key, value] = pairs[i];
      Change change = map_value(key, value, depth);
      if (!change) return std::unexpected(std::move(change.error()));
      if (*change) {
        if (!out) out = pairs;
        (*out)[i].second = std::move(**change);
      }
    }
    return out;
  }

 private:
  static bool is_ref(const core::Attribute* attr) { return attr && attr->value_type == core::ValueType::Ref; }

  static std::unexpected<PeerError> too_deep() {
    return std::unexpected(PeerError::tx_form(
        forms::TxFormError::bad_form("forms nested deeper than " + std::to_string(kMaxNestedForms))));
  }

  // The attribute an attribute position names: a keyword ident, an entity id
  // or #eid n, as the transactor reads them. Nothing for anything else.
  std::optional<EntityId> attribute_id(const Edn& f) const {
    const Edn* number = &f;
    if (f.kind() == Kind::Keyword) return db_.idents().entid(f.as_keyword());
    if (f.kind() == Kind::Tagged && f.tag() == forms::kTagEid) number = &f.tagged_value();
    if (number->kind() != Kind::Long || number->as_long() < 0) return std::nullopt;
    return EntityId(static_cast<std::uint64_t>(number->as_long()));
  }

  Change sealed(EntityId a, const Edn& value) {
    auto s = one(a, value);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<Edn>(std::move(*s));
  }

  // Each element of a list, vector or set through `step`; nothing when no
  // element changes.
  template <typename Step>
  Change each(const Edn& collection, Step step) {
    const EdnVec& items = collection.items();
    std::optional<EdnVec> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Change change = step(items[i]);
      if (!change) return change;
      if (*change) {
        if (!out) out = items;
        (*out)[i] = std::move(**change);
      }
    }
    if (!out) return std::nullopt;
    return same_kind(collection, std::move(*out));
  }

  // Whether the transactor reads `v`, the value of the cardinality-many
  // attribute `attr` in a map form, as several values: a list or a set
  // always; a vector unless it is a two-element vector starting with the
  // ident of an attribute in a ref attribute (one lookup ref).
  bool is_collection(const Edn& v, const core::Attribute& attr) const {
    if (v.kind() == Kind::List || v.kind() == Kind::Set) return true;
    if (v.kind() != Kind::Vector) return false;
    const EdnVec& items = v.items();
    if (attr.value_type != core::ValueType::Ref || items.size() != 2 || items[0].kind() != Kind::Keyword) return true;
    const auto a = db_.idents().entid(items[0].as_keyword());
    return !(a && schema_.get(*a));
  }

  Change map_value(const Edn& key, const Edn& value, std::uint32_t depth) {
    if (is_db_id(key)) return entity_position(value, depth);
    const auto a = attribute_id(key);
    const core::Attribute* attr = a ? schema_.get(*a) : nullptr;
    const bool many = attr && attr->cardinality == core::Cardinality::Many && is_collection(value, *attr);
    if (a && schema_.is_protected(*a)) {
      if (many) return each(value, [&](const Edn& item) { return sealed(*a, item); });
      return sealed(*a, value);
    }
    if (many)
      return each(value, [&](const Edn& item) { return open_position(is_ref(attr), item, depth + 1); });
    return open_position(is_ref(attr), value, depth);
  }

  // An entity position: a lookup ref, or anything open_position walks.
  Change entity_position(const Edn& e, std::uint32_t depth) { return open_position(true, e, depth); }

  // A position whose own value is not sealed: an entity position, or the
  // value of an attribute that is not protected (or not known). Nested
  // entity maps are sealed as map forms; when `ref` (where the transactor
  // reads a two-element vector as a lookup ref) a lookup ref on a protected
  // attribute has its value sealed. Other collections are walked, so that no
  // nested form escapes, even one the transactor will refuse.
  Change open_position(bool ref, const Edn& v, std::uint32_t depth) {
    if (depth > kMaxNestedForms) return too_deep();
    switch (v.kind()) {
      case Kind::Map: {
        PairsChange change = pairs(v.pairs(), depth + 1);
        if (!change) return std::unexpected(std::move(change.error()));
        if (!*change) return std::nullopt;
        return Edn::map(std::move(**change));
      }
      case Kind::Vector:
        if (ref && v.items().size() == 2) {
          const auto a = attribute_id(v.items()[0]);
          if (a && schema_.is_protected(*a)) {
            auto value = sealed(*a, v.items()[1]);
            if (!value) return value;
            return Edn::vector({v.items()[0], std::move(**value)});
          }
        }
        [[fallthrough]];
      case Kind::List:
      case Kind::Set:
        return each(v, [&](const Edn& item) { return open_position(ref, item, depth + 1); });
      default: return std::nullopt;
    }
  }

  const db::Db& db_;
  const core::Schema& schema_;
  const db::ClassKeys& keys_;
  core::KeywordInterner& interner_;
};

}  // namespace

std::expected<std::vector<Edn>, PeerError> seal_forms(const db::Db& db, const db::ClassKeys& keys,
                                                      std::vector<Edn> forms) {
  if (db.schema().protection_timelines.empty()) return forms;
  core::KeywordInterner interner = db.interner();
  Sealer sealer(db, keys, interner);
  for (Edn& form : forms) {
    Change change = std::optional<Edn>();
    switch (form.kind()) {
      case Kind::Vector:
      case Kind::List: change = sealer.list(form); break;
      case Kind::Map: {
        PairsChange pairs = sealer.pairs(form.pairs(), 0);
        if (!pairs) return std::unexpected(std::move(pairs.error()));
        if (*pairs) change = Edn::map(std::move(**pairs));
        break;
      }
      default: break;
    }
    if (!change) return std::unexpected(std::move(change.error()));
    if (*change) form = std::move(**change);
  }
  return forms;
}

std::expected<Edn, PeerError> seal_one(const db::Db& db, const db::ClassKeys& keys, core::KeywordInterner& interner,
                                       EntityId attribute, const Edn& value) {
  return Sealer(db, keys, interner).one(attribute, value);
}

std::expected<Edn, PeerError> list_form(const db::Db& db, const db::ClassKeys& keys, core::KeywordInterner& interner,
                                        Edn form) {
  if (form.kind() != Kind::Vector && form.kind() != Kind::List) return form;
  Change change = Sealer(db, keys, interner).list(form);
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change) return std::move(**change);
  return form;
}

std::expected<EdnMap, PeerError> map_form(const db::Db& db, const db::ClassKeys& keys, core::KeywordInterner& interner,
                                          EdnMap pairs) {
  PairsChange change = Sealer(db, keys, interner).pairs(pairs, 0);
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change) return std::move(**change);
  return pairs;
}

}  // namespace zetrel::peer
