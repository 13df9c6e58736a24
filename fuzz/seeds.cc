// Writes a small seed corpus of valid payloads for the fuzz targets:
//   fuzz_seeds <dir>  ->  <dir>/edn/*, <dir>/datoms/*, <dir>/schema/*
// (the schema target also reads naming and metadata payloads).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/payload_codec.h"

namespace {

using namespace zetrel;
using core::EntityId;
using core::Keyword;
using core::Value;
using edn::Edn;

void write(const std::filesystem::path& dir, const std::string& name, const core::ByteVec& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  const Edn edn_seeds[] = {
      Edn::vector({Edn::keyword("a/b"), Edn::keyword("a/b"), Edn::str("x")}),
      Edn::map_sorted({{Edn::keyword("find"), Edn::list({Edn::symbol("?e"), Edn::nil()})},
                       {Edn::long_(-5), Edn::set_sorted({Edn::double_(-0.0), Edn::boolean(true)})}}),
      Edn::tagged("inst", Edn::long_(1700000000000)),
  };
  int i = 0;
  for (const Edn& e : edn_seeds) write(root / "edn", "seed" + std::to_string(i++), protocol::encode_edn(e));

  core::KeywordInterner interner;
  const std::uint64_t male = interner.intern(Keyword::parse("male"));
  const std::uint8_t body[] = {1, 2, 3};
  const core::Datom datoms[] = {
      {EntityId(8796093022209), EntityId(1001), Value::str("Ivan"), EntityId::tx(1), true},
      {EntityId(8796093022209), EntityId(1003), Value::keyword(male), EntityId::tx(1), true},
      {EntityId(8796093022209), EntityId(1004), Value::long_(-42), EntityId::tx(1), false},
      {EntityId(1), EntityId(2), Value::double_(2.5), EntityId::tx(2), true},
      {EntityId(1), EntityId(2), Value::instant(-1), EntityId::tx(2), true},
      {EntityId(1), EntityId(2), Value::uuid(core::Uuid{1, 2}), EntityId::tx(2), true},
      {EntityId(1), EntityId(2), Value::bytes(core::ByteSpan(body)), EntityId::tx(2), true},
      {EntityId(1), EntityId(2), Value::ref(EntityId(7)), EntityId::tx(2), true},
      {EntityId(1), EntityId(2), Value::boolean(true), EntityId::tx(2), true},
      {EntityId(1), EntityId(2),
       Value::sealed(core::Sealed{EntityId(20), 3, core::ValueType::Str, core::SharedBytes(core::ByteSpan(body))}),
       EntityId::tx(2), true},
  };
  write(root / "datoms", "seed0", *protocol::encode_datoms(datoms, interner));

  core::Schema schema;
  core::Idents idents;
  schema.insert(core::Attribute{EntityId(10), core::ValueType::Str, core::Cardinality::One,
                                core::Unique::Identity, false, true, false});
  schema.insert(core::Attribute{EntityId(11), core::ValueType::Ref, core::Cardinality::Many, std::nullopt,
                                true, false, true});
  idents.insert(Keyword::parse("person/name"), EntityId(10));
  idents.insert(Keyword::parse("person/friends"), EntityId(11));
  core::ProtectionClass cls;
  cls.id = EntityId(20);
  cls.key_id = "pii";
  cls.padding = 64;
  cls.current_epoch = 3;
  schema.insert_class(cls);
  schema.set_protection(EntityId(10), core::ProtectionTimeline{{{5, EntityId(20)}, {9, std::nullopt}}});
  const protocol::SchemaLayout layouts[] = {protocol::SchemaLayout::Plain, protocol::SchemaLayout::V0,
                                            protocol::SchemaLayout::V1, protocol::SchemaLayout::V2};
  i = 0;
  for (auto layout : layouts) {
    write(root / "schema", "seed" + std::to_string(i++), protocol::encode_schema(schema, idents, layout));
  }
  const core::ByteVec naming = protocol::encode_naming(interner);
  write(root / "schema", "naming", naming);
  write(root / "schema", "metadata",
        protocol::encode_metadata(protocol::encode_schema(schema, idents, protocol::SchemaLayout::V2), naming));
  return 0;
}
