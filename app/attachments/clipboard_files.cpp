/*
 * Turns the raw bytes of a clipboard file list into paths, and pairs the names a page received
 * with those paths. read_clipboard_dropped_files picks the parser by format; the GNOME form is a
 * URI list after one action line, so it shares that parser. Every parser gives all the paths or
 * none, because a partial list would attach the wrong files. An empty result therefore stands for
 * no list, an empty list and a malformed one alike.
 */
#include "attachments/clipboard_files.h"

#include <cstdint>

#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDropfilesHeader = 20;

// The caller must make sure that four bytes exist from the offset on. The bytes are taken from the
// highest down, so 14 00 00 00 in hex gives 20. The cast to an unsigned byte keeps values from
// 0x80 up from being sign-extended.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Expects a Unicode scalar value and does not check for surrogates; parse_dropfiles_block pairs or
// refuses them first. U+00E9, for example, becomes C3 A9.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI, or nothing.
std::optional<fs::path> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (support::to_ascii_lower(uri.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = support::to_ascii_lower(uri.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    // A raw "?" or "#" would begin a query or fragment, which no file name has. A name that
    // contains one must have it escaped, as in "%3F", and then passes.
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // Both digits must be present, so a "%4" at the very end is refused instead of read past.
    if (i + 2 >= uri.size()) return std::nullopt;
    const int high = hex_value(uri[i + 1]);
    const int low = hex_value(uri[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Escapes decode to single bytes: "%20" is 2 * 16 + 0 = 32, a space. A letter of several UTF-8
    // bytes is put together from several escapes.
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Tested after decoding, since "%00" becomes a NUL only then. A NUL would cut the path short in
  // system calls.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

}  // namespace

std::vector<fs::path> parse_dropfiles_block(std::string_view block) {
  // The lower limit has to be tested before the header is read: the second field ends exactly at
  // byte 20.
  if (block.size() < kDropfilesHeader || block.size() > platform::kMaxClipboardFileListBytes) {
    return {};
  }
  const std::uint32_t files = read_le32(block, 0);
  const std::uint32_t wide = read_le32(block, 16);
  // An offset equal to the block size is let through and gives an empty list, which then fails for
  // want of its empty name.
  if (files < kDropfilesHeader || files > block.size() || wide == 0) return {};
  const std::string_view list = block.substr(files);
  std::vector<fs::path> paths;
  std::string name;
  const std::size_t units = list.size() / 2;  // an odd last byte is no unit
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char16_t>(static_cast<std::uint8_t>(list[2 * i]) |
                                            (static_cast<std::uint8_t>(list[2 * i + 1]) << 8));
    if (unit == 0) {
      // The empty name is the only successful end. Bytes after it are ignored, and a list that
      // starts with it gives no paths.
      if (name.empty()) return paths;
      paths.emplace_back(name);
      name.clear();
      continue;
    }
    // A high surrogate needs the low one after it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600. The extra step of i below keeps the low half from being read again and refused as
    // a stray one.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) return {};
      const auto next = static_cast<char16_t>(static_cast<std::uint8_t>(list[2 * i + 2]) |
                                              (static_cast<std::uint8_t>(list[2 * i + 3]) << 8));
      if (next < 0xDC00 || next > 0xDFFF) return {};
      append_utf8(name, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (next - 0xDC00));
      ++i;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return {};
    append_utf8(name, unit);
  }
  return {};  // the units ran out before the empty name
}

std::vector<fs::path> parse_file_uri_list(std::string_view text) {
  std::vector<fs::path> paths;
  for (const std::string_view line : support::split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    auto path = file_uri_path(line);
    // One bad line discards the paths already gathered.
    if (!path) return {};
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<fs::path> parse_gnome_copied_files(std::string_view text) {
  // The action line must be closed by a line feed and match exactly, so "copy" alone, or "copy"
  // with a carriage return, gives nothing.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {};
  const std::string_view action = text.substr(0, end);
  if (action != "copy" && action != "cut") return {};
  return parse_file_uri_list(text.substr(end + 1));
}

std::vector<fs::path> read_clipboard_dropped_files(
    const std::optional<platform::ClipboardFileList>& list) {
  if (!list || list->bytes.empty() || list->bytes.size() > platform::kMaxClipboardFileListBytes) {
    return {};
  }
  switch (list->format) {
    case platform::ClipboardFileList::Format::uri_list:
      return parse_file_uri_list(list->bytes);
    case platform::ClipboardFileList::Format::gnome_copied_files:
      return parse_gnome_copied_files(list->bytes);
    case platform::ClipboardFileList::Format::dropfiles:
      return parse_dropfiles_block(list->bytes);
  }
  // Reached only with a format value outside the three cases.
  return {};
}

std::vector<fs::path> match_clipboard_names(const std::vector<std::string>& names,
                                            const std::vector<fs::path>& paths) {
  // With equal counts and each path taken at most once, a full match uses every path exactly once.
  if (names.empty() || names.size() != paths.size()) return {};
  std::vector<std::string> lowered;
  lowered.reserve(paths.size());
  for (const fs::path& path : paths)
    lowered.push_back(support::to_lower_full(path.filename().string()));
  // Keeps equal names apart. For two files called "a.txt" from different folders, the first name
  // takes the first path and the second name the other, instead of both taking the same one.
  std::vector<bool> taken(paths.size(), false);
  std::vector<fs::path> matched;
  for (const std::string& name : names) {
    const std::string wanted = support::to_lower_full(name);
    bool found = false;
    for (std::size_t i = 0; i < paths.size() && !found; ++i) {
      if (taken[i] || lowered[i] != wanted) continue;
      taken[i] = true;
      // The path is added in its original spelling; the lower-case form serves only for comparing.
      matched.push_back(paths[i]);
      found = true;
    }
    if (!found) return {};
  }
  return matched;
}

}  // namespace tesselin::attachments
