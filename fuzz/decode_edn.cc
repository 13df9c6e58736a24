// Any input either fails with a CodecError or decodes to a tree that the
// writer reproduces: decoding the re-encoded bytes yields the same tree
// (reading already made maps and sets canonical).

#include <cstdint>
#include <cstdlib>

#include "protocol/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zetrel;
  auto value = protocol::decode_edn(core::ByteSpan(data, size));
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  const core::ByteVec again = protocol::encode_edn(*value);
  auto back = protocol::decode_edn(again);
  if (!back || !(*back == *value)) std::abort();
  if (protocol::encode_edn(*back) != again) std::abort();
  return 0;
}
