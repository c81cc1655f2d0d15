// SHA-256 of bytes, of a stream of pieces and of a file, and the hex form stores pin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header.

namespace tesselin::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::byte> bytes);
Sha256Digest sha256(std::string_view bytes);

// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);
std::string to_lower_hex(const Sha256Digest& digest);

// For callers that see their bytes in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything given since construction or the last finish; the
  // object then starts over, as if new. Using a moved-from object is a panic.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// Streams the file in fixed-size chunks, never holding it whole.
// Errors: "file_open_failed" / "file_read_failed", context "<path>: <errno text>".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Exactly 64 characters of [0-9a-f]: the only form in which a pinned digest is
// compared as text, so "ABC..." and padded forms never match by accident.
bool is_lower_hex_sha256(std::string_view text);

}  // namespace tesselin::support
