// The files a paste names: the clipboard's file list in each form a system keeps it, and
// the match of the names the page received against it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace tesselin::attachments {

// A Windows drop-file block: a 20-byte DROPFILES header (pFiles at offset 0, fWide at 16),
// then from pFiles little-endian UTF-16 names, each ended by NUL, the list by an empty name.
// Only the wide form is read. Empty for a block under 20 or over 4 MiB bytes, a pFiles
// below 20 or past the end, a narrow block, a list without its empty name, or a name that
// is not valid UTF-16.
std::vector<std::filesystem::path> parse_dropfiles_block(std::string_view block);

// "text/uri-list" (RFC 2483): lines ended by CRLF (a bare LF is taken too), "#" lines are
// comments. Every URI must be a local file, "file://" with no host or "localhost" and an
// absolute path, percent-decoded; any other URI, a bad escape or a decoded NUL empties
// the list, since a list read only in part would attach other files than were copied.
std::vector<std::filesystem::path> parse_file_uri_list(std::string_view text);

// "x-special/gnome-copied-files": the line "copy" or "cut", then a URI list.
std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view text);

// The full paths of the clipboard's file list, empty when there is none or it is malformed.
std::vector<std::filesystem::path> read_clipboard_dropped_files(
    const std::optional<platform::ClipboardFileList>& list);

// Each name, in order, takes the first path not yet taken whose last component is equal
// under full lower-case mapping. Empty when there are no names, the counts differ, or a
// name finds nothing.
std::vector<std::filesystem::path> match_clipboard_names(
    const std::vector<std::string>& names, const std::vector<std::filesystem::path>& paths);

}  // namespace tesselin::attachments
