// What the desktop's own MIME database (shared-mime-info) says a file is, as the desktop's
// opener decides which program gets it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::platform {

// The types the database gives a regular file by its name, by its first bytes, and by both
// together: an opener may go by either, so a caller that refuses a kind of file looks at all
// three. A link at the path is not followed ("file_is_link"); anything but a regular file is
// "file_not_regular"; a file that cannot be read is "file_io".
support::Result<std::vector<std::string>> file_content_types(const std::filesystem::path& path);

// True when `type` is `ancestor`, an alias of it or one of its subclasses, by that database.
bool content_type_is_a(std::string_view type, std::string_view ancestor);

}  // namespace tesselin::platform
