#pragma once

// SHA-256 in lower-case hex, for checking canonical workload dumps against
// their published checksums.

#include <gcrypt.h>

#include <string>
#include <string_view>

namespace zetrel::bench::testing {

inline std::string sha256_hex(std::string_view data) {
  static const bool initialised = gcry_check_version(nullptr) != nullptr;
  if (!initialised) return "libgcrypt unavailable";
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace zetrel::bench::testing
