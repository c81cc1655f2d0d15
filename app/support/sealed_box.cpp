/*
 * Encrypts and decrypts strings with AES-256-GCM through OpenSSL's EVP calls. seal_box takes a
 * nonce from random_bytes and lays out nonce, ciphertext and tag in one string; open_box cuts that
 * string at the same fixed offsets and reverses the work. In both, the cipher calls are chained
 * with ||, so they run in order and the first failure skips the rest. The output buffer then goes
 * through wipe_secret before the error is returned.
 */
#include "support/sealed_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "support/check.h"

namespace tesselin::support {
namespace {

// Lets unique_ptr release the context on early returns as well as on success.
struct FreeCipher {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipher>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(bytes_of(bytes), static_cast<int>(count)) != 1) {
    return fail("random_failed", "the system's random generator gave no bytes");
  }
  return bytes;
}

Result<std::string> seal_box(std::string_view key, std::string_view plaintext,
                             std::string_view aad) {
  TESSELIN_CHECK(key.size() == kSealKeyBytes);
  auto nonce = random_bytes(kSealNonceBytes);
  if (!nonce) return std::unexpected(std::move(nonce).error());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("seal_failed", "no cipher context");
  std::string box = *nonce;
  // Growing the nonce string leaves it at the front: a 5-byte plaintext gives 12 + 5 + 16 = 33
  // bytes.
  box.resize(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  unsigned char* out = bytes_of(box) + kSealNonceBytes;
  int written = 0;
  int final_written = 0;
  // The update with a null output feeds the aad, which GCM authenticates without producing output
  // and needs before the plaintext. The second update overwrites `written`, so it ends as the
  // ciphertext length.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key),
                         bytes_of(*nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &written, bytes_of(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                          out + plaintext.size()) != 1) {
    wipe_secret(box);
    return fail("seal_failed", "the cipher refused the data");
  }
  // GCM adds no padding, and the tag's place at out + plaintext.size() depends on that.
  TESSELIN_CHECK(static_cast<std::size_t>(written + final_written) == plaintext.size());
  return box;
}

Result<std::string> open_box(std::string_view key, std::string_view box, std::string_view aad) {
  TESSELIN_CHECK(key.size() == kSealKeyBytes);
  // Keeps the subtractions below from wrapping around. Exactly 28 bytes is allowed: a box with no
  // ciphertext.
  if (box.size() < kSealNonceBytes + kSealTagBytes) return fail("box_invalid", "too short");
  const std::string_view nonce = box.substr(0, kSealNonceBytes);
  const std::string_view sealed =
      box.substr(kSealNonceBytes, box.size() - kSealNonceBytes - kSealTagBytes);
  // A copy, because the control call below takes a non-const pointer.
  std::string tag(box.substr(box.size() - kSealTagBytes));
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("box_invalid", "no cipher context");
  std::string plaintext(sealed.size(), '\0');
  int written = 0;
  int final_written = 0;
  // The tag has to be set before the final call, which is where it is compared. Until that call
  // succeeds the plaintext is unauthenticated, so a failure wipes it.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key),
                         bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &written, bytes_of(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &written, bytes_of(sealed),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes),
                          bytes_of(tag)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + written, &final_written) != 1) {
    wipe_secret(plaintext);
    return fail("box_invalid", "it does not open with this key");
  }
  return plaintext;
}

void wipe_secret(std::string& text) {
  // Must come before clear(), which drops the length without overwriting the bytes.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace tesselin::support
