// The decoders of the stored snapshot and key formats. The first input byte
// picks the decoder (modulo their number), the rest is its input. Any input
// must end in a value or an error; beyond that:
//  - a database root that decodes and can be written back decodes from its
//    stored form to the same root;
//  - an index manifest re-encodes to one that decodes to the same children,
//    and every decoded manifest is recognised as a manifest;
//  - a segment re-encodes to exactly its input bytes, the visiting decoder
//    sees the keys the owning one returns, and the keys built into index
//    blobs (segments plus a manifest) read back in order; each key is also
//    read as a datom, as the snapshot loader does;
//  - a key manifest re-encodes to one that decodes to the same manifest,
//    when its key ids keep to the writer's rule (no line breaks);
//  - a single storage-key or class-key line that decodes is read back the
//    same from a manifest holding it (a manifest whose storage key is not
//    active must be refused), for lines that can occur in a manifest (UTF-8,
//    which the manifest decoder checks before splitting it into lines).

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/datom.h"
#include "core/utf8.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/segment.h"

namespace {

using namespace zetrel;
using namespace zetrel::store;

void db_root(core::ByteSpan input) {
  const auto root = DbRoot::decode(input);
  if (!root) return;
  const auto stored = root->encode();
  if (!stored) return;  // a text field the writer refuses (a line break, or "-")
  const auto back = DbRoot::decode(*stored);
  if (!back || !(*back == *root)) std::abort();
}

void index_manifest(core::ByteSpan input) {
  const auto children = snapshot::decode_index_manifest(input);
  if (!children) {
    (void)children.error().message();
    return;
  }
  if (!snapshot::is_index_manifest(input)) std::abort();
  const auto back = snapshot::decode_index_manifest(snapshot::encode_index_manifest(*children));
  if (!back || *back != *children) std::abort();
}

void segment(core::ByteSpan input) {
  const auto keys = snapshot::decode_segment_keys(input);
  std::vector<core::ByteVec> visited;
  const auto walked =
      snapshot::for_each_segment_key(input, [&](core::ByteSpan key) { visited.emplace_back(key.begin(), key.end()); });
  if (walked.has_value() != keys.has_value()) std::abort();
  if (!keys) return;
  if (visited != *keys) std::abort();
  // What the snapshot loader makes of each key.
  for (const auto& key : *keys) (void)core::Datom::from_key(core::IndexOrder::Eavt, key);
  if (snapshot::encode_segment(*keys) != core::ByteVec(input.begin(), input.end())) std::abort();

  // Small segments, so that several keys make a manifest.
  const auto blobs = snapshot::build_index_blobs(*keys, 16);
  std::vector<core::ByteVec> rebuilt;
  for (const auto& [id, bytes] : blobs.blobs) {
    if (snapshot::is_index_manifest(bytes)) {
      if (id != blobs.root || !snapshot::decode_index_manifest(bytes)) std::abort();
      continue;
    }
    const auto read = snapshot::for_each_segment_key(
        bytes, [&](core::ByteSpan key) { rebuilt.emplace_back(key.begin(), key.end()); });
    if (!read) std::abort();
  }
  if (rebuilt != *keys) std::abort();
}

bool writable_key_id(std::string_view id) { return id.find_first_of("\r\n") == std::string_view::npos; }

void key_manifest(core::ByteSpan input) {
  const auto manifest = KeyManifest::decode(input);
  if (!manifest) {
    (void)manifest.error().message();
    return;
  }
  if (!KeyManifest::validate(*manifest)) std::abort();
  if (!writable_key_id(manifest->kek_id.text())) return;
  for (const auto& key : manifest->class_keys) {
    if (!writable_key_id(key.key_id.text())) return;
  }
  const auto back = KeyManifest::decode(manifest->encode());
  if (!back || !(*back == *manifest)) std::abort();
}

KeyManifest holding_nothing() {
  return KeyManifest{*crypt::KeyId::make("kek"), {}, {}, kKeyManifestFormat};
}

void storage_key_line(std::string_view line) {
  const auto key = decode_storage_key(line);
  if (!key) {
    (void)key.error().message();
    return;
  }
  KeyManifest manifest = holding_nothing();
  manifest.storage_keys.push_back(*key);
  const auto back = KeyManifest::decode(manifest.encode());
  if (key->state == StorageKeyState::Active) {
    if (!back || !(*back == manifest)) std::abort();
  } else if (back) {
    std::abort();
  }
}

void class_key_line(std::string_view line) {
  const auto key = decode_class_key(line);
  if (!key) {
    (void)key.error().message();
    return;
  }
  if (!core::is_valid_utf8(line) || !writable_key_id(key->key_id.text())) return;
  KeyManifest manifest = holding_nothing();
  manifest.class_keys.push_back(*key);
  const auto back = KeyManifest::decode(manifest.encode());
  if (!back || !(*back == manifest)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::ByteSpan input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  switch (data[0] % 6) {
    case 0: db_root(input); break;
    case 1: index_manifest(input); break;
    case 2: segment(input); break;
    case 3: key_manifest(input); break;
    case 4: storage_key_line(text); break;
    case 5: class_key_line(text); break;
  }
  return 0;
}
