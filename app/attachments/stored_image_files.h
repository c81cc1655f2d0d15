// What the avatar, the Journey pictures and the persona pictures share once a path is
// known: reading a stored picture back for the page, and removing one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace tesselin::attachments {

// The sentences of one kind of stored picture; the first and the third are followed by
// the system's reason.
struct StoredImageWords {
  std::string_view inspect_failed;
  std::string_view not_regular;
  std::string_view read_failed;
  std::string_view invalid;
  std::string_view undecodable;
  std::string_view wrong_dimensions;
};

// Whether the entry can be examined with links followed: false when nothing is there, a
// link dangles, or the system cannot say.
bool examinable(const std::filesystem::path& path);

// Nothing when nothing is there (links followed); a folder or a link there is refused,
// never followed, and a file that fails the stored-image check is reported with its words.
// At most one byte past the stored bound is ever read.
support::Result<std::optional<std::string>, std::string> load_stored_image(
    const std::filesystem::path& path, const StoredImageWords& words);

// Removes the file, or a link in its place (never what it points to); nothing there counts
// as removed, and a folder there is refused as a file deletion refuses one.
support::Result<void, std::error_code> remove_stored_image(const std::filesystem::path& path);

}  // namespace tesselin::attachments
