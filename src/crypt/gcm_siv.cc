#include "crypt/gcm_siv.h"

#include <gcrypt.h>

#include <algorithm>

#include "crypt/gcrypt_init.h"

namespace zetrel::crypt {

namespace {

// An open AES-256-GCM-SIV handle keyed and nonced; closing it makes
// libgcrypt wipe the expanded key.
class Cipher {
 public:
  Cipher(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad) noexcept {
    if (!gcrypt_ready()) return;
    if (gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
      handle_ = nullptr;
      return;
    }
    ok_ = gcry_cipher_setkey(handle_, key.bytes().data(), key.bytes().size()) == 0 &&
          gcry_cipher_setiv(handle_, nonce.data(), nonce.size()) == 0 &&
          (aad.empty() || gcry_cipher_authenticate(handle_, aad.data(), aad.size()) == 0);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (handle_) gcry_cipher_close(handle_);
  }

  bool ok() const noexcept { return ok_; }
  gcry_cipher_hd_t get() const noexcept { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
  bool ok_ = false;
};

bool within_bounds(core::ByteSpan aad, std::size_t text_size) noexcept {
  return aad.size() <= kGcmSivMaxInput && text_size <= kGcmSivMaxInput;
}

// GCM-SIV is one-shot: the whole message goes through one call, after which
// the handle only yields (or checks) the tag.
bool encrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad, core::ByteSpan plaintext,
             std::span<std::uint8_t> out) noexcept {
  if (out.size() != plaintext.size() + kGcmSivTagSize || !within_bounds(aad, plaintext.size()))
    return false;
  Cipher cipher(key, nonce, aad);
  if (!cipher.ok()) return false;
  const std::size_t n = plaintext.size();
  return gcry_cipher_encrypt(cipher.get(), out.data(), n, plaintext.data(), n) == 0 &&
         gcry_cipher_gettag(cipher.get(), out.data() + n, kGcmSivTagSize) == 0;
}

bool decrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad, core::ByteSpan sealed,
             std::span<std::uint8_t> out) noexcept {
  if (sealed.size() < kGcmSivTagSize || out.size() != sealed.size() - kGcmSivTagSize ||
      !within_bounds(aad, out.size()))
    return false;
  Cipher cipher(key, nonce, aad);
  if (!cipher.ok()) return false;
  const std::size_t n = out.size();
  // The expected tag must be known before the one decrypt call, which fails
  // with a checksum error when the computed tag differs.
  return gcry_cipher_set_decryption_tag(cipher.get(), sealed.data() + n, kGcmSivTagSize) == 0 &&
         gcry_cipher_decrypt(cipher.get(), out.data(), n, sealed.data(), n) == 0;
}

}  // namespace

bool gcm_siv_encrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad,
                     core::ByteSpan plaintext, std::span<std::uint8_t> out) noexcept {
  if (encrypt(key, nonce, aad, plaintext, out)) return true;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return false;
}

bool gcm_siv_decrypt(const SecretKey& key, GcmSivNonce nonce, core::ByteSpan aad,
                     core::ByteSpan sealed, std::span<std::uint8_t> out) noexcept {
  if (decrypt(key, nonce, aad, sealed, out)) return true;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return false;
}

}  // namespace zetrel::crypt
