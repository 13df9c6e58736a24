// Any input either fails with a CodecError or decodes to datoms that the
// writer reproduces through the same interner.

#include <cstdint>
#include <cstdlib>

#include "protocol/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zetrel;
  core::KeywordInterner interner;
  auto datoms = protocol::decode_datoms(core::ByteSpan(data, size), interner);
  if (!datoms) {
    (void)datoms.error().message();
    return 0;
  }
  auto again = protocol::encode_datoms(*datoms, interner);
  if (!again) std::abort();  // every keyword id came from this interner
  const std::uint64_t known = interner.next();
  auto back = protocol::decode_datoms(*again, interner);
  if (!back || *back != *datoms || interner.next() != known) std::abort();
  return 0;
}
