// Ed25519 signatures in minisign's format: the public key, the signature file and the check
// of a file's bytes against them, streamed so a large file is never held whole.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header.

namespace tesselin::support {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", which the global signature covers.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key as minisign writes it: either the Base64 line of the key itself ("RW…", 56
// characters) or the Base64 text of the whole public-key file (the untrusted comment line
// and that line). Surrounding white space is ignored. Error: "minisign_key_invalid".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file's text: an untrusted comment line, the signature line, a trusted comment
// line and the global signature line. Only the prehashed kind ("ED": the signature is over
// the file's BLAKE2b-512 digest) is accepted; the legacy kind signs the whole file and
// would need it in memory. Error: "minisign_signature_invalid".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks bytes seen in pieces against a signature and a key:
//   minisign_wrong_key      the signature names another key id
//   minisign_bad_signature  the bytes or the trusted comment are not what was signed
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // Ends the check; the verifier is spent afterwards.
  Status finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  MinisignPublicKey key_;
  MinisignSignature signature_;
  std::unique_ptr<evp_md_ctx_st, Free> digest_;
};

}  // namespace tesselin::support
