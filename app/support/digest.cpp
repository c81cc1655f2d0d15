/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes at hand or piece by
 * piece through a context that the object owns. The file hash feeds a reused buffer into that
 * piecewise form, and the hex functions format the result. OpenSSL failures become panics, while
 * file errors come back as results.
 */
#include "support/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "support/check.h"

namespace tesselin::support {
namespace {

// Failures here mean OpenSSL could not allocate or is misconfigured, never bad
// input: there is nothing a caller could do with an error.
void require(int openssl_result, const char* what) {
  // These EVP calls return 1 for success, so anything else counts as failure.
  if (openssl_result != 1) panic(std::string("OpenSSL SHA-256 failed in ") + what);
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Sha256Digest sha256(std::span<const std::byte> bytes) {
  Sha256Digest digest;
  unsigned int size = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
          "EVP_Digest");
  TESSELIN_CHECK(size == digest.size());
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(std::as_bytes(std::span(bytes))); }

std::string sha256_hex(std::string_view bytes) { return to_lower_hex(sha256(bytes)); }

std::string to_lower_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) panic("OpenSSL could not allocate a digest context");
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // Checked before the early return, so a moved-from object panics even on an empty piece.
  TESSELIN_CHECK(context_ != nullptr);
  // An empty view may carry a null pointer, and it adds nothing to the digest.
  if (bytes.empty()) return;
  require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }

Sha256Digest Sha256::finish() {
  TESSELIN_CHECK(context_ != nullptr);
  Sha256Digest digest;
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(context_.get(), digest.data(), &size), "EVP_DigestFinal_ex");
  TESSELIN_CHECK(size == digest.size());
  // Readies the context for the next message; the digest is already copied out.
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  return digest;
}

std::string Sha256::finish_hex() { return to_lower_hex(finish()); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // "e": close-on-exec, so a child started meanwhile does not inherit the file.
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail("file_open_failed", path.string() + ": " + errno_text(errno));

  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::byte> buffer(kChunk);
  Sha256 hash;
  while (true) {
    // A 100,000-byte file gives reads of 65,536 and 34,464 bytes. The short second read ends the
    // loop, but only after its bytes are hashed.
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got > 0) hash.update(std::span(buffer.data(), got));
    if (got < buffer.size()) {
      if (std::ferror(file.get())) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        return fail("file_read_failed", path.string() + ": " + errno_text(error));
      }
      break;  // end of file
    }
  }
  return hash.finish_hex();
}

bool is_lower_hex_sha256(std::string_view text) {
  // Two digits for each of the 32 digest bytes.
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tesselin::support
