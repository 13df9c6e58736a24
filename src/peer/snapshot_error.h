#pragma once

// The error of storage reads and snapshot loading. The loading
// itself is not built yet; the union and its messages are.

#include <cstdint>
#include <string>
#include <variant>

#include "core/decode_error.h"
#include "protocol/codec_error.h"
#include "store/store_error.h"

namespace zetrel::peer {

// Variants and their fixed messages:
//   Store              the store error's message
//   Codec              the codec error's message
//   Encoding           the value-encoding decode error's message
//   MalformedRoot      "malformed published root for database \"d\""
//   UnsupportedFormat  "storage format 5 is newer than supported format 4"
//   NoMetadataRoot     "published snapshot for database \"d\" has no metadata root"
class SnapshotError {
 public:
  struct MalformedRoot {
    std::string db_name;
  };
  struct UnsupportedFormat {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct NoMetadataRoot {
    std::string db_name;
  };
  using Payload = std::variant<store::StoreError, protocol::CodecError, core::DecodeError, MalformedRoot,
                               UnsupportedFormat, NoMetadataRoot>;
  // In the order of Payload's alternatives.
  enum class Kind : std::uint8_t { Store, Codec, Encoding, MalformedRoot, UnsupportedFormat, NoMetadataRoot };

  static SnapshotError store(store::StoreError e) { return SnapshotError(std::move(e)); }
  static SnapshotError codec(protocol::CodecError e) { return SnapshotError(e); }
  static SnapshotError encoding(core::DecodeError e) { return SnapshotError(e); }
  static SnapshotError malformed_root(std::string db_name) { return SnapshotError(MalformedRoot{std::move(db_name)}); }
  static SnapshotError unsupported_format(std::uint32_t found, std::uint32_t supported) {
    return SnapshotError(UnsupportedFormat{found, supported});
  }
  static SnapshotError no_metadata_root(std::string db_name) {
    return SnapshotError(NoMetadataRoot{std::move(db_name)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  std::string message() const;

 private:
  explicit SnapshotError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

}  // namespace zetrel::peer
