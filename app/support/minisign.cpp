/*
 * Turns minisign key and signature text into fixed-size arrays, then checks a file against them as
 * its bytes stream in. Both parsers test line counts, decoded lengths and algorithm tags before
 * cutting out a field. The verifier feeds each piece into a BLAKE2b-512 digest; finish() then
 * compares key ids, checks the Ed25519 signature over the digest, and last the global signature
 * over the first signature and the trusted comment. Rejected input comes back as a coded error,
 * while a failed digest step ends in panic.
 */
#include "support/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/base64.h"
#include "support/check.h"
#include "support/text_lines.h"

namespace tesselin::support {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The first two bytes of each decoded line name the algorithm.
constexpr std::string_view kKeyAlgorithm = "Ed";
// Differs from the legacy tag in the case of one letter, so the comparison must stay
// case-sensitive.
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// The longest comment minisign itself writes or reads.
constexpr std::size_t kMaxCommentBytes = 1024;

void require(int openssl_result, const char* what) {
  if (openssl_result != 1) panic(std::string("OpenSSL failed in ") + what);
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// minisign's own trusted comments separate their fields with tabs.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would read as -61, fall below 0x20 and be
    // taken for a control character.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // memcpy reads N bytes whatever the view holds, so a length mismatch must stop here.
  TESSELIN_CHECK(bytes.size() == N);
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;  // not a point of the curve
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) {
    EVP_PKEY_free(pkey);
    panic("OpenSSL could not allocate a verification context");
  }
  bool valid = false;
  // Ed25519 does its own hashing, so no digest is named here.
  if (EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1) {
    // Compared with 1 because a mismatch gives 0 and other failures may be negative, which would
    // count as true.
    valid = EVP_DigestVerify(context, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return valid;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim_ascii(text);
  std::string key_line(text);
  // The tag "Ed" (0x45 0x64) encodes to text beginning RW, while a key file begins with
  // "untrusted", whose Base64 starts with dW, so two characters tell the forms apart.
  if (!text.starts_with("RW")) {
    // The whole file in Base64: its second line is the key.
    auto file = base64_decode_strict(text);
    if (!file) return fail("minisign_key_invalid", "neither a key line nor a key file in Base64");
    const auto lines = split_lines(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
      return fail("minisign_key_invalid", "the key file is not two lines under a comment");
    }
    // Copied, because `file` ends with this block.
    key_line = std::string(trim_ascii(lines[1]));
  }
  auto decoded = base64_decode_strict(key_line);
  // Two tag bytes, 8 of key id and 32 of key make 42, which fixes the offsets 2 and 10 used below.
  if (!decoded || decoded->size() != 42) {
    return fail("minisign_key_invalid", "the key line is not 42 bytes in Base64");
  }
  if (std::string_view(*decoded).substr(0, 2) != kKeyAlgorithm) {
    return fail("minisign_key_invalid", "the key is not an Ed25519 key");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_into(key.key, std::string_view(*decoded).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  // Checked first, since lines[0] to lines[3] are indexed below without a further test.
  if (lines.size() != 4) return fail("minisign_signature_invalid", "not four lines");
  if (!lines[0].starts_with(kUntrustedPrefix) || lines[0].size() > kMaxCommentBytes) {
    return fail("minisign_signature_invalid", "no untrusted comment line");
  }
  auto signature = base64_decode_strict(lines[1]);
  // 2 tag bytes, 8 of key id and 64 of signature.
  if (!signature || signature->size() != 74) {
    return fail("minisign_signature_invalid", "the signature line is not 74 bytes in Base64");
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // Told apart from an unknown tag so that the context names the reason; the error code is the
  // same.
  if (algorithm == kLegacyAlgorithm) {
    return fail("minisign_signature_invalid", "a legacy signature over the whole file");
  }
  if (algorithm != kPrehashedAlgorithm) {
    return fail("minisign_signature_invalid", "an unknown signature algorithm");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("minisign_signature_invalid", "no trusted comment line");
  }
  // The prefix is cut off before measuring and storing because it is not part of what was signed;
  // keeping it would make the last check in finish() fail.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  if (comment.size() > kMaxCommentBytes || has_control_character(comment)) {
    return fail("minisign_signature_invalid", "the trusted comment is too long or not text");
  }
  auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64) {
    return fail("minisign_signature_invalid", "the global signature is not 64 bytes in Base64");
  }
  MinisignSignature out;
  copy_into(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_into(out.signature, std::string_view(*signature).substr(10, 64));
  out.trusted_comment = std::string(comment);
  copy_into(out.global_signature, *global);
  return out;
}

void MinisignVerifier::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)), digest_(EVP_MD_CTX_new()) {
  if (!digest_) panic("OpenSSL could not allocate a digest context");
  require(EVP_DigestInit_ex(digest_.get(), EVP_blake2b512(), nullptr), "EVP_DigestInit_ex");
}

MinisignVerifier::~MinisignVerifier() = default;
// Moving leaves the source with a null digest_, which update() and finish() check for.
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;

void MinisignVerifier::update(std::span<const std::byte> bytes) {
  TESSELIN_CHECK(digest_ != nullptr);
  // An empty span may carry a null pointer, and it adds nothing to the digest.
  if (bytes.empty()) return;
  require(EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

void MinisignVerifier::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }

Status MinisignVerifier::finish() {
  TESSELIN_CHECK(digest_ != nullptr);
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(digest_.get(), digest.data(), &size), "EVP_DigestFinal_ex");
  TESSELIN_CHECK(size == digest.size());
  // Released before the checks, so each outcome below leaves the verifier spent.
  digest_.reset();
  // A matching id is no proof, as it is a plain label beside the signature; comparing it first
  // gives a mismatched key its own error code.
  if (signature_.key_id != key_.key_id) {
    return fail("minisign_wrong_key", "the signature was made with another key");
  }
  if (!ed25519_verify(key_.key, signature_.signature, digest)) {
    return fail("minisign_bad_signature", "the file is not what was signed");
  }
  // The trusted comment is signed together with the file's signature.
  std::vector<std::uint8_t> global_message(signature_.signature.begin(),
                                           signature_.signature.end());
  // The message is the 64 raw signature bytes directly followed by the comment, with no separator:
  // a 33-byte comment makes 97 bytes.
  global_message.insert(global_message.end(), signature_.trusted_comment.begin(),
                        signature_.trusted_comment.end());
  if (!ed25519_verify(key_.key, signature_.global_signature, global_message)) {
    return fail("minisign_bad_signature", "the trusted comment is not what was signed");
  }
  return {};
}

}  // namespace tesselin::support
