#include "desktop/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "support/check.h"
#include "support/unicode.h"

namespace tesselin::desktop {
namespace {

const EmbeddedFile* find(std::string_view key) {
  const auto table = embedded_file_table();
  const auto it = std::ranges::lower_bound(table, key, {}, &EmbeddedFile::key);
  return it != table.end() && it->key == key ? &*it : nullptr;
}

// The table was made by our own build from files it just compressed, so a stream that
// does not decode to its recorded size is a broken build, not bad input.
std::string decompress(const EmbeddedFile& file) {
  std::string plain(file.plain_size, '\0');
  std::size_t size = plain.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(plain.data()));
  TESSELIN_CHECK(result == BROTLI_DECODER_RESULT_SUCCESS && size == file.plain_size);
  return plain;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" followed by two hex digits is that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> embedded_file(std::string_view key) {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  return decompress(*file);
}

std::optional<platform::Asset> serve_embedded_asset(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = support::to_valid_utf8_lossy(percent_decode(request_path));
  if (path.empty()) path = "index.html";
  // The shell hands over the URI's path, which starts with "/"; a bare name is taken the
  // same way, so both name one key.
  const std::string key = path.starts_with('/') ? path : "/" + path;

  const EmbeddedFile* file = nullptr;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    file = find(candidate);
    if (file != nullptr) break;
  }
  if (file == nullptr) return std::nullopt;
  return platform::Asset{
      .bytes = decompress(*file),
      .content_type = std::string(content_type(file->key)),
      .content_security_policy = std::string(kContentSecurityPolicy),
  };
}

}  // namespace tesselin::desktop
