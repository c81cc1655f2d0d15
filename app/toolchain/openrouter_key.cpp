#include "toolchain/openrouter_key.h"

#include <utility>

#include "platform/files.h"
#include "platform/window_shell.h"
#include "support/unicode.h"

namespace tesselin::toolchain {

support::Result<std::optional<std::string>, std::string> read_openrouter_key_file(
    const std::filesystem::path& key_file) {
  auto bytes = platform::read_file_bounded(key_file, kOpenRouterKeyFileMaxBytes);
  if (!bytes) {
    if (bytes.error().code == "file_missing") return std::optional<std::string>();
    return std::unexpected("The key file could not be read (" + bytes.error().context + ").");
  }
  if (!support::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("The key file could not be read (it is not UTF-8 text)."));
  }
  const std::string_view key = support::trim_white_space(*bytes);
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(key));
}

support::Result<std::optional<std::string>, std::string> read_kept_openrouter_key(
    platform::WindowShell& shell) {
  auto folder = shell.app_data_folder();
  if (!folder) {
    return std::unexpected("Could not resolve app data directory: " + folder.error().context);
  }
  if (auto made = platform::ensure_folder_tree(*folder); !made) {
    return std::unexpected("Could not create app data directory: " + made.error().context);
  }
  return read_openrouter_key_file(*folder / kOpenRouterKeyFileName);
}

}  // namespace tesselin::toolchain
