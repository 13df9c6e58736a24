// Writes a small seed corpus of valid payloads for the fuzz targets:
//   fuzz_seeds <dir>  ->  <dir>/edn/*, <dir>/datoms/*, <dir>/schema/*,
//                         <dir>/store/*, <dir>/blob/*, <dir>/durable_log/*,
//                         <dir>/tx_processor/*
// (the schema target also reads naming and metadata payloads). Every seed is
// made by the writer the system itself uses for that object.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/blob.h"
#include "fuzz_key.h"
#include "protocol/payload_codec.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/segment.h"
#include "transactor/durable_log.h"

namespace {

using namespace zetrel;
using core::EntityId;
using core::Keyword;
using core::Value;
using edn::Edn;

// Missing parent directories are created first, since opening an output stream does not make them.
// A file of the same name is replaced, so a second run into the same directory refreshes the seeds
// under their old names.
void write(const std::filesystem::path& dir, const std::string& name, const core::ByteVec& bytes) {
  std::filesystem::create_directories(dir);
  // Binary mode keeps a 0x0a byte in a payload from being translated on platforms that do so. The
  // stream is a temporary, so the file is closed by the end of the statement.
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts a target's selector byte in front of a payload. The braces below make a vector of one
// element with the value `first`; parentheses would make `first` zero bytes instead.
core::ByteVec with_prefix(std::uint8_t first, core::ByteSpan rest) {
  core::ByteVec out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

core::ByteVec bytes_of(std::string_view text) { return core::ByteVec(text.begin(), text.end()); }

// The stream buffer iterators take each byte as it is, whitespace included, where formatted
// extraction would skip some.
core::ByteVec read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The n-th line (from 0) of a text, without its "\n".
std::string_view line_of(const core::ByteVec& text, int n) {
  // For "a\nb\nc" and n = 1, the loop drops "a\n" and the search then ends at the next "\n",
  // giving "b". A last line without "\n" is returned whole, as substr accepts npos as a length.
  // The result points into `text`, which must outlive it.
  std::string_view rest(reinterpret_cast<const char*>(text.data()), text.size());
  for (; n > 0; --n) rest.remove_prefix(rest.find('\n') + 1);
  return rest.substr(0, rest.find('\n'));
}

// fuzz_decode_store: the first byte picks the decoder (see decode_store.cc).
enum StoreSeed : std::uint8_t {
  kRoot = 0,
  kIndexManifest = 1,
  kSegment = 2,
  kKeyManifest = 3,
  kStorageKey = 4,
  kClassKey = 5,
};

// The datoms become Eavt keys, which are stored both as a tree of blobs and as one segment. The
// root written afterwards refers to that tree through its blob id.
void store_seeds(const std::filesystem::path& dir, std::span<const core::Datom> datoms) {
  std::vector<core::ByteVec> keys;
  for (const core::Datom& d : datoms) keys.push_back(d.key(core::IndexOrder::Eavt));
  // Small segments, so that the index needs a manifest.
  const auto blobs = store::snapshot::build_index_blobs(keys, 64);
  // One counter serves both names, so a number is used once, whether it follows "manifest" or
  // "segment".
  int i = 0;
  for (const auto& [id, bytes] : blobs.blobs) {
    // The kind is read from the blob's own bytes, and the selector byte must agree with it, or the
    // seed would reach the wrong decoder.
    const bool manifest = store::snapshot::is_index_manifest(bytes);
    write(dir, (manifest ? "manifest" : "segment") + std::to_string(i++),
          with_prefix(manifest ? kIndexManifest : kSegment, bytes));
  }
  write(dir, "segment-all", with_prefix(kSegment, store::snapshot::encode_segment(keys)));
  // The file holds the selector byte alone, so the segment decoder is handed zero bytes.
  write(dir, "segment-empty", with_prefix(kSegment, {}));

  store::DbRoot root;
  root.version = 4;
  root.first_counter = keys.size();
  root.basis_t = 2;
  // Only an Eavt index was built, so all four slots carry its root id.
  root.index_roots = std::array<store::BlobId, 4>{blobs.root, blobs.root, blobs.root, blobs.root};
  write(dir, "root", with_prefix(kRoot, *root.encode()));
  // The two roots complement each other: "root" has index roots and leaves the optional fields
  // untouched, while "root-full" drops the index roots and fills those fields. Version,
  // first_counter and basis_t are the same in both.
  store::DbRoot full = root;
  full.index_roots.reset();
  full.first_text = "first";
  full.first_signed = -3;
  full.second_text = "second";
  full.second_counter = 9;
  full.second_signed = 4;
  full.third_counter = 1;
  write(dir, "root-full", with_prefix(kRoot, *full.encode()));

  // The three storage keys differ in state and in the length of their last field: two bytes, one
  // byte and none. The loops below depend on how many keys are added here.
  store::KeyManifest keys_manifest{*crypt::KeyId::make("kek main"), {}, {}, store::kKeyManifestFormat};
  keys_manifest.storage_keys.push_back(
      store::StorageKey{1, 1, store::StorageKeyState::Retired, -5, 0, 0, {0xde, 0xad}});
  keys_manifest.storage_keys.push_back(store::StorageKey{2, 1, store::StorageKeyState::Retiring, 100, 3, 12, {0x01}});
  keys_manifest.storage_keys.push_back(store::StorageKey{3, 2, store::StorageKeyState::Active, 200, 7, 40, {}});
  keys_manifest.class_keys.push_back(store::ProtectionClassKey{EntityId(20), 3, *crypt::KeyId::make("pii")});
  keys_manifest.class_keys.push_back(store::ProtectionClassKey{EntityId(21), 0, *crypt::KeyId::make("card key")});
  const core::ByteVec manifest = keys_manifest.encode();
  write(dir, "keys", with_prefix(kKeyManifest, manifest));
  // The smallest manifest: no keys of either kind, and 0 in the place where the manifest above has
  // kKeyManifestFormat.
  write(dir, "keys-empty",
        with_prefix(kKeyManifest, store::KeyManifest{*crypt::KeyId::make("k"), {}, {}, 0}.encode()));
  for (int line = 3; line <= 5; ++line) {
    write(dir, "storage-key" + std::to_string(line), with_prefix(kStorageKey, bytes_of(line_of(manifest, line))));
  }
  for (int line = 7; line <= 8; ++line) {
    write(dir, "class-key" + std::to_string(line), with_prefix(kClassKey, bytes_of(line_of(manifest, line))));
  }
}

// Encrypts an empty plaintext and a real one under the same test key; main passes the encoded
// datom batch as the real one.
void blob_seeds(const std::filesystem::path& dir, const core::ByteVec& payload) {
  const auto key = fuzz::test_key();
  write(dir, "empty", *crypt::encrypt_blob(*key, 0, {}));
  write(dir, "payload", *crypt::encrypt_blob(*key, 7, payload));
}

// Log files written by the log itself: one with records carrying keywords
// and datom batches, and the same with a torn last record. Each also as its
// record bodies, for the framing mode (see durable_log.cc).
void durable_log_seeds(const std::filesystem::path& dir, const core::ByteVec& batch, const core::ByteVec& empty_batch) {
  // mkdtemp needs the six trailing X and overwrites them in place, so the string must be writable
  // and afterwards holds the real directory name.
  std::string tmp = (std::filesystem::temp_directory_path() / "zetrel-fuzz-seeds-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::filesystem::path path = std::filesystem::path(tmp) / "log";
  {
    // The inner block destroys the log before the file is read back. The directory is new, so the
    // callback has no earlier records to judge and simply accepts.
    auto log = transactor::DurableLog::open(
        path, [](transactor::LogRecord&&) -> std::expected<void, std::string> { return {}; });
    if (!log) {
      std::fprintf(stderr, "%s\n", log.error().message.c_str());
      std::exit(1);
    }
    transactor::LogRecord first{1, 1700000000000, {Keyword::parse("male"), Keyword::parse("person/name")}, batch};
    // A record with neither keywords nor datoms, between two that have both.
    transactor::LogRecord second{2, 1700000000001, {}, empty_batch};
    transactor::LogRecord third{3, 1700000000002, {Keyword::parse("x")}, batch};
    // One append takes two records and the other a single one. The second runs only if the first
    // succeeded.
    if (!log->append({&first, &second}) || !log->append({&third})) std::exit(1);
  }
  const core::ByteVec file = read_file(path);
  std::filesystem::remove_all(tmp);

  // Bodies: after the 16-byte file header, each record is a 4-byte length,
  // an 8-byte checksum and the body.
  core::ByteVec bodies;
  // A body of 100 bytes at pos 16 has its length in bytes 16 to 19, its checksum in 20 to 27 and
  // its content in 28 to 127, so the next record starts at 128. n is not compared with the file
  // size, so the loop relies on a file of whole records.
  for (std::size_t pos = 16; pos + 12 <= file.size();) {
    const std::size_t n = std::size_t{file[pos]} << 24 | std::size_t{file[pos + 1]} << 16 |
                          std::size_t{file[pos + 2]} << 8 | file[pos + 3];
    // The checksum is dropped and the length shrinks to two bytes, high byte first: 300 becomes
    // 0x01 0x2c. Bodies must therefore stay below 65536 bytes.
    bodies.push_back(static_cast<std::uint8_t>(n >> 8));
    bodies.push_back(static_cast<std::uint8_t>(n));
    bodies.insert(bodies.end(), file.begin() + static_cast<std::ptrdiff_t>(pos + 12),
                  file.begin() + static_cast<std::ptrdiff_t>(pos + 12 + n));
    pos += 12 + n;
  }
  // The last record ends in a datom batch, so losing five bytes cuts its body and leaves the two
  // earlier records whole.
  const core::ByteSpan torn(file.data(), file.size() - 5);
  // The selector is made of two bits: 2 asks for strict and 1 marks bodies. Files and torn files
  // thus start with 0 or 2, bodies with 1 or 3.
  for (std::uint8_t strict : {0, 2}) {
    const std::string suffix = strict ? "-strict" : "";
    write(dir, "file" + suffix, with_prefix(strict, file));
    write(dir, "torn" + suffix, with_prefix(strict, torn));
    write(dir, "bodies" + suffix, with_prefix(strict | 1, bodies));
  }
}

// These seeds have no selector byte, as the target reads its whole input as EDN text. Their
// numbers depend on the fixture: 8796093022209 is 2 * 2^42 + 1, 1002 is its second attribute,
// :user/age, and 500 its protection class. Reordering the fixture's forms changes what they refer
// to.
void tx_processor_seeds(const std::filesystem::path& dir) {
  // The entities of the fixture in fuzz/tx_processor.cc: ann, bob and the
  // order are 8796093022209.. (partition 2), its items follow.
  const char* forms[] = {
      R"([[:db/add 8796093022209 :user/age 31] [:db/retract 8796093022209 :user/tags :a]])",
      R"([[:db/cas 8796093022210 :user/age nil 40] [:db/retract 8796093022209 :user/tags]])",
      R"([[:db/add [:user/email "bob@x"] :user/friends "new"] {:db/id "new" :user/email "n@x" :user/name "N"}])",
      R"([[:db/retractEntity 8796093022211] (:db.fn/retractEntity [:user/email "ann@x"])])",
      R"([{:db/id "o" :order/items [{:item/name "n"}]} [:db/add :db/current-tx :db/doc "import"]])",
      R"([{:user/score 2.5 :user/active true :user/born #inst "2020-01-02T03:04:05.123Z"
          :user/id #uuid "6f1b3a9e-3c1d-4a4e-9b1f-2a3c4d5e6f70" :user/photo #bytes "00ff" :user/tags #{:x :y}}])",
      R"([[:db/add 8796093022210 :user/ssn #zetrel/sealed {:class 500 :epoch 0 :vtype :db.type/string :body "0aff"}]])",
      R"([{:db/ident :user/nick :db/valueType :db.type/string :db/cardinality :db.cardinality/many}
          [:db/add :user/age :db/cardinality :db.cardinality/many] [:db/add #eid 8796093022210 1002 7]])",
      R"([[:db/add "zetrel.tx" :db/txInstant #inst "2030-01-01T00:00:00Z"]
          [:db.fn/cas 8796093022209 :user/name "Ann" "Anne"]])",
  };
  int i = 0;
  // Names follow the position, seed0 to seed8, so a form inserted in the middle renames those
  // after it.
  for (const char* f : forms) write(dir, "seed" + std::to_string(i++), bytes_of(f));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  // -0.0 compares equal to 0.0 and differs only in its sign bit, which an encoding has to keep to
  // round-trip exactly.
  const Edn edn_seeds[] = {
      Edn::vector({Edn::keyword("a/b"), Edn::keyword("a/b"), Edn::str("x")}),
      Edn::map_sorted({{Edn::keyword("find"), Edn::list({Edn::symbol("?e"), Edn::nil()})},
                       {Edn::long_(-5), Edn::set_sorted({Edn::double_(-0.0), Edn::boolean(true)})}}),
      Edn::tagged("inst", Edn::long_(1700000000000)),
  };
  int i = 0;
  for (const Edn& e : edn_seeds) write(root / "edn", "seed" + std::to_string(i++), protocol::encode_edn(e));

  // The interner must know "male" before the datoms are built, because the keyword value holds
  // only its number. The same interner then goes to the encoders, which need it to get from number
  // to name.
  core::KeywordInterner interner;
  const std::uint64_t male = interner.intern(Keyword::parse("male"));
  const std::uint8_t body[] = {1, 2, 3};
  // Three datoms share an entity, one of them with `added` false; the other seven put one value
  // type each on a single entity and attribute. The mixed types are fine here, as encode_datoms is
  // given no schema.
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
  const core::ByteVec batch = *protocol::encode_datoms(datoms, interner);
  write(root / "datoms", "seed0", batch);

  core::Schema schema;
  core::Idents idents;
  schema.insert(core::Attribute{EntityId(10), core::ValueType::Str, core::Cardinality::One,
                                core::Unique::Identity, false, true, false});
  schema.insert(core::Attribute{EntityId(11), core::ValueType::Ref, core::Cardinality::Many, std::nullopt,
                                true, false, true});
  idents.insert(Keyword::parse("person/name"), EntityId(10));
  idents.insert(Keyword::parse("person/friends"), EntityId(11));
  core::ProtectionClass cls;
  // Class 20 at epoch 3 is also what the sealed datom above and the "pii" entry of the key
  // manifest use, so the three should change together.
  cls.id = EntityId(20);
  cls.key_id = "pii";
  cls.padding = 64;
  cls.current_epoch = 3;
  schema.insert_class(cls);
  // The timeline has an entry with a class, at 5, and one without, at 9, so both forms get
  // encoded.
  schema.set_protection(EntityId(10), core::ProtectionTimeline{{{5, EntityId(20)}, {9, std::nullopt}}});
  const protocol::SchemaLayout layouts[] = {protocol::SchemaLayout::Plain, protocol::SchemaLayout::V0,
                                            protocol::SchemaLayout::V1, protocol::SchemaLayout::V2};
  // Restarts the numbering after the edn seeds; the same schema becomes seed0 to seed3, one for
  // each layout.
  i = 0;
  for (auto layout : layouts) {
    write(root / "schema", "seed" + std::to_string(i++), protocol::encode_schema(schema, idents, layout));
  }
  const core::ByteVec naming = protocol::encode_naming(interner);
  write(root / "schema", "naming", naming);
  write(root / "schema", "metadata",
        protocol::encode_metadata(protocol::encode_schema(schema, idents, protocol::SchemaLayout::V2), naming));

  store_seeds(root / "store", datoms);
  blob_seeds(root / "blob", batch);
  durable_log_seeds(root / "durable_log", batch, *protocol::encode_datoms(std::span<const core::Datom>(), interner));
  tx_processor_seeds(root / "tx_processor");
  return 0;
}
