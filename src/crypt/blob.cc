/*
 * Builds and opens encrypted storage blobs. Encryption writes the header and a random nonce into
 * the output buffer, then hands those same bytes to the cipher; decryption checks the header,
 * sizes the plaintext from it and authenticates it along with the body. A failed step returns a
 * CryptError instead of partial output.
 */
#include "crypt/blob.h"

#include <algorithm>
#include <limits>

#include "crypt/gcm_siv.h"
#include "crypt/random.h"

namespace zetrel::crypt {

namespace {

std::uint64_t read_be(core::ByteSpan bytes) noexcept {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Fills from the last byte backwards, so the span sets the width: 0x0102 into four bytes gives 00
// 00 01 02.
void write_be(std::uint64_t v, std::span<std::uint8_t> out) noexcept {
  for (std::size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<BlobHeader, CryptError> parse_blob_header(core::ByteSpan blob) {
  // The size test must come first, as the fixed offsets read below need 21 bytes.
  if (blob.size() < kBlobHeaderSize || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()))
    return std::unexpected(CryptError::invalid_blob_header());
  if (blob[8] != kBlobAlgorithmGcmSiv) return std::unexpected(CryptError::unsupported_algorithm(blob[8]));
  BlobHeader header;
  header.epoch = static_cast<std::uint32_t>(read_be(blob.subspan(9, 4)));
  header.plaintext_length = read_be(blob.subspan(13, 8));
  // The first test keeps the sum from wrapping: a stored length of 2^64 - 49 would otherwise add
  // up to 0.
  if (header.plaintext_length > std::numeric_limits<std::uint64_t>::max() - kBlobOverhead ||
      header.plaintext_length + kBlobOverhead != blob.size())
    return std::unexpected(CryptError::blob_length_mismatch());
  return header;
}

std::expected<core::ByteVec, CryptError> decrypt_blob(const SecretKey& key, core::ByteSpan blob) {
  auto header = parse_blob_header(blob);
  if (!header) return std::unexpected(header.error());
  // The length check above bounds n by the blob's own size.
  core::ByteVec plaintext(static_cast<std::size_t>(header->plaintext_length));
  if (!gcm_siv_decrypt(key, blob.subspan(kBlobNonceOffset).first<kGcmSivNonceSize>(),
                       blob.first(kBlobHeaderSize), blob.subspan(kBlobBodyOffset), plaintext))
    return std::unexpected(CryptError::authentication_failed());
  return plaintext;
}

std::expected<core::ByteVec, CryptError> encrypt_blob(const SecretKey& key, std::uint32_t epoch,
                                                      core::ByteSpan plaintext) {
  if (plaintext.size() > kGcmSivMaxInput) return std::unexpected(CryptError::plaintext_too_large());
  core::ByteVec blob(plaintext.size() + kBlobOverhead);
  std::span<std::uint8_t> out(blob);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), out.begin());
  out[8] = kBlobAlgorithmGcmSiv;
  write_be(epoch, out.subspan(9, 4));
  write_be(plaintext.size(), out.subspan(13, 8));
  auto nonce = out.subspan(kBlobNonceOffset, kGcmSivNonceSize);
  if (auto filled = random_bytes(nonce); !filled) return std::unexpected(filled.error());
  // The header must be complete by now, because it is authenticated as associated data.
  if (!gcm_siv_encrypt(key, nonce.first<kGcmSivNonceSize>(), out.first(kBlobHeaderSize), plaintext,
                       out.subspan(kBlobBodyOffset)))
    return std::unexpected(CryptError::encryption_failed());
  return blob;
}

}  // namespace zetrel::crypt
