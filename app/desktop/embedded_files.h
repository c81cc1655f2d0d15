// The front end's built files compiled into the program, and how a page request finds one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace tesselin::desktop {

// Sent with every file served to the page: only the program's own files run or load.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; media-src 'self' blob: mediastream:; "
    "object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// One built file, stored as a single Brotli stream of the whole file.
struct EmbeddedFile {
  // "/" + the path below the built folder, forward slashes ("/assets/index-Ab12.js").
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
  // For scripts, the source expression a policy would name it by ("'sha256-...'"); else
  // empty.
  std::string_view script_hash;
};

// Generated at build time from the front end's built folder, sorted by key.
std::span<const EmbeddedFile> embedded_file_table();

// The plain bytes of the file with exactly this key (letter case counts), or nothing.
std::optional<std::string> embedded_file(std::string_view key);

// What the main window gets for a request path of the program's own origin: the path
// without a trailing "/", percent-decoded ("index.html" when empty), tried as the key,
// with ".html", with "/index.html", and then as the entry page. Nothing only when the
// table has no entry page.
std::optional<platform::Asset> serve_embedded_asset(std::string_view request_path);

}  // namespace tesselin::desktop
