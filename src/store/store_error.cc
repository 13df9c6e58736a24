/*
 * Builds storage errors through one factory per kind and renders them as text on demand. A factory
 * stores the kind and its payload in fields that several kinds share, and message() picks the
 * wording by kind and reads the same fields back. A factory and its case in message() therefore
 * have to agree on which field holds what.
 */
#include "store/store_error.h"

#include <utility>

#include "edn/edn.h"

namespace zetrel::store {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  edn::display_quoted(text, out);
  return out;
}

// Optional bytes in debug form: None, or Some([1, 2, 3]).
std::string debug_bytes(const std::optional<core::ByteVec>& bytes) {
  if (!bytes) return "None";
  std::string out = "Some([";
  // An empty vector skips the loop and gives Some([]), which stays distinct from None.
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string((*bytes)[i]);
  }
  out += "])";
  return out;
}

}  // namespace

StoreError StoreError::io(IoError error) {
  StoreError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// Each side is stored as an optional inside an optional. The outer level is set here even when the
// argument is empty, so "compared against no root" differs from "not a CAS error" when two errors
// are compared.
StoreError StoreError::root_cas(std::optional<core::ByteVec> expected, std::optional<core::ByteVec> actual) {
  StoreError e(Kind::RootCas);
  e.cas_expected_ = std::move(expected);
  e.cas_actual_ = std::move(actual);
  return e;
}

// Keeps the id as text, so callers read it back through text() and not as a BlobId.
StoreError StoreError::digest_mismatch(const BlobId& id) {
  StoreError e(Kind::DigestMismatch);
  e.text_ = id.to_string();
  return e;
}

StoreError StoreError::missing_blob(const BlobId& id) {
  StoreError e(Kind::MissingBlob);
  e.text_ = id.to_string();
  return e;
}

StoreError StoreError::unavailable_epoch(std::uint32_t epoch) {
  StoreError e(Kind::UnavailableEpoch);
  e.number_ = epoch;
  return e;
}

// Both parameters have the same type, so swapped arguments still compile and would only show as a
// message with the two ids reversed.
StoreError StoreError::id_mismatch(const BlobId& returned, const BlobId& expected) {
  StoreError e(Kind::IdMismatch);
  e.text_ = returned.to_string();
  e.second_ = expected.to_string();
  return e;
}

// The wrapped error is kept whole, so callers can inspect it through crypt_error(); its own
// message is asked for only when message() runs.
StoreError StoreError::crypt(crypt::CryptError error) {
  StoreError e(Kind::Crypt);
  e.crypt_ = std::move(error);
  return e;
}

StoreError StoreError::key(crypt::KeyError error) {
  StoreError e(Kind::Key);
  e.key_ = std::move(error);
  return e;
}

StoreError StoreError::no_storage_key(std::string database, std::string key_id) {
  StoreError e(Kind::NoStorageKey);
  e.text_ = std::move(database);
  e.second_ = std::move(key_id);
  return e;
}

// The found format shares number_ with the epoch of UnavailableEpoch, so number() has a meaning
// only together with kind().
StoreError StoreError::key_manifest_too_new(std::uint32_t found, std::uint32_t supported) {
  StoreError e(Kind::KeyManifestTooNew);
  e.number_ = found;
  e.supported_ = supported;
  return e;
}

StoreError StoreError::epochs_exhausted() { return StoreError(Kind::EpochsExhausted); }

// Defines a factory whose single string goes into text_. A further kind of this shape needs a line
// below, a declaration in the header and a case in message().
#define ZETREL_TEXT_KIND(fn, kind_name)        \
  StoreError StoreError::fn(std::string text) { \
    StoreError e(Kind::kind_name);              \
    e.text_ = std::move(text);                  \
    return e;                                   \
  }
// These factories store the string unchanged, so text() returns it without quotes; where a kind
// shows it quoted, message() adds the quoting.
ZETREL_TEXT_KIND(invalid_key_manifest, InvalidKeyManifest)
ZETREL_TEXT_KIND(unsupported_algorithm, UnsupportedAlgorithm)
ZETREL_TEXT_KIND(invalid_root_name, InvalidRootName)
ZETREL_TEXT_KIND(blocking_task_failed, BlockingTaskFailed)
ZETREL_TEXT_KIND(unreachable, Unreachable)
ZETREL_TEXT_KIND(tabul, Tabul)
ZETREL_TEXT_KIND(tabul_path_not_utf8, TabulPathNotUtf8)
ZETREL_TEXT_KIND(tabul_invalid_data, TabulInvalidData)
ZETREL_TEXT_KIND(postgresql, PostgreSql)
#undef ZETREL_TEXT_KIND

std::string StoreError::message() const {
  // Without a default label, a compiler that checks enum switches can report a kind that has no
  // case here.
  switch (kind_) {
    // The optional is tested before it is read, because dereferencing an empty one is undefined;
    // without a wrapped error only the prefix is returned.
    case Kind::Io: return "store I/O failed: " + (io_ ? io_->text : std::string());
    case Kind::RootCas:
      // value_or flattens the two optional levels, so an unset field and a stored empty value both
      // print as None.
      return "root CAS failed: expected " + debug_bytes(cas_expected_.value_or(std::nullopt)) + ", actual " +
             debug_bytes(cas_actual_.value_or(std::nullopt));
    case Kind::DigestMismatch: return "blob content did not match digest " + text_;
    case Kind::MissingBlob: return "reachable blob is missing: " + text_;
    case Kind::UnavailableEpoch:
      return "encrypted blob requires unavailable storage-key epoch " + std::to_string(number_);
    case Kind::IdMismatch: return "blob store returned id " + text_ + ", expected " + second_;
    case Kind::Crypt: return "encrypted blob failed: " + (crypt_ ? crypt_->message() : std::string());
    case Kind::Key: return "storage key unavailable: " + (key_ ? key_->message() : std::string());
    case Kind::NoStorageKey:
      return "database " + quoted(text_) + " is encrypted under key " + second_ + "; no storage key is configured";
    case Kind::InvalidKeyManifest: return "invalid key manifest: " + text_;
    case Kind::KeyManifestTooNew:
      return "key manifest format " + std::to_string(number_) + " is newer than supported format " +
             std::to_string(supported_);
    case Kind::UnsupportedAlgorithm: return "unsupported storage encryption algorithm " + quoted(text_);
    case Kind::EpochsExhausted: return "storage key epochs are exhausted";
    case Kind::InvalidRootName: return "invalid root name " + quoted(text_);
    case Kind::BlockingTaskFailed: return "store blocking task failed: " + text_;
    case Kind::Unreachable:
      return "the transactor's local storage at " + text_ + " is not reachable from this process";
    case Kind::Tabul: return "Tabul blob store failed: " + text_;
    case Kind::TabulPathNotUtf8: return "Tabul database path is not valid UTF-8: " + quoted(text_);
    case Kind::TabulInvalidData: return "Tabul blob store contains invalid data: " + text_;
    case Kind::PostgreSql: return "PostgreSQL blob store failed: " + text_;
  }
  // Reached only when kind_ matches no case above; it gives every path a return value.
  return {};
}

}  // namespace zetrel::store
