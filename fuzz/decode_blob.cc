// Encrypted blobs: the header parser and whole blobs opened with a fixed
// test key. Any input must end in a header or plaintext, or a CryptError;
// beyond that:
//  - decryption succeeds only on a blob whose header parses, and yields
//    exactly the plaintext length the header names;
//  - a blob sealed with the test key (here, of the input as plaintext)
//    parses to the epoch and length it was written with and opens to the
//    input again.

#include <cstdint>
#include <cstdlib>

#include "crypt/blob.h"
#include "fuzz_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zetrel;
  static const crypt::SharedSecretKey key = fuzz::test_key();
  const core::ByteSpan input(data, size);

  const auto header = crypt::parse_blob_header(input);
  if (!header) (void)header.error().message();
  const auto plaintext = crypt::decrypt_blob(*key, input);
  if (plaintext) {
    if (!header || plaintext->size() != header->plaintext_length) std::abort();
  } else {
    (void)plaintext.error().message();
  }

  std::uint32_t epoch = 0;
  for (std::size_t i = 0; i < size && i < 4; ++i) epoch = epoch << 8 | data[i];
  const auto sealed = crypt::encrypt_blob(*key, epoch, input);
  if (!sealed) std::abort();
  const auto sealed_header = crypt::parse_blob_header(*sealed);
  if (!sealed_header || sealed_header->epoch != epoch || sealed_header->plaintext_length != size) std::abort();
  const auto opened = crypt::decrypt_blob(*key, *sealed);
  if (!opened || *opened != core::ByteVec(input.begin(), input.end())) std::abort();
  return 0;
}
