// The clipboard's file lists on arbitrary bytes, in each form a system keeps them. None may
// crash or read out of bounds; no path read holds a NUL; a path read from a URI list is a full
// local path, and the list written back from what was read reads as the same paths; and the
// names of the paths read always find those paths again. (A drop-file block holds the names
// a Windows program wrote, which need not be full paths here.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/clipboard_files.h"

namespace {

using namespace tesselin;
namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

void check_paths(const std::vector<fs::path>& paths, bool from_uris) {
  for (const fs::path& path : paths) {
    if (from_uris) check(path.is_absolute());
    check(path.native().find('\0') == std::string::npos);
  }
  if (paths.empty()) return;
  if (from_uris) {
    std::string list;
    for (const fs::path& path : paths) list += file_uri(path) + "\r\n";
    check(attachments::parse_file_uri_list(list) == paths);
  }
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.filename().string());
  check(attachments::match_clipboard_names(names, paths).size() == paths.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::ClipboardFileList list;
  list.format = static_cast<platform::ClipboardFileList::Format>(data[0] % 3);
  list.bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto read = attachments::read_clipboard_dropped_files(list);
  check_paths(read, list.format != platform::ClipboardFileList::Format::dropfiles);
  switch (list.format) {
    case platform::ClipboardFileList::Format::uri_list:
      check(read == attachments::parse_file_uri_list(list.bytes));
      break;
    case platform::ClipboardFileList::Format::gnome_copied_files:
      check(read == attachments::parse_gnome_copied_files(list.bytes));
      break;
    case platform::ClipboardFileList::Format::dropfiles:
      check(read == attachments::parse_dropfiles_block(list.bytes));
      break;
  }
  return 0;
}
