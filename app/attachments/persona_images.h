// The persona pictures in a home's "persona-appearance" folder: the listing the page loads,
// storing one (at most 64 on this device) and the two operations the persona commands use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tesselin::attachments {

inline constexpr std::size_t kMaxPersonaImages = 64;

// The folder's path; it need not exist, but it may not be a link.
support::Result<std::filesystem::path, std::string> persona_appearance_dir(
    const std::filesystem::path& home_data_folder);

// "A persona image requires a valid persona id." comes first, then the folder's check.
support::Result<std::filesystem::path, std::string> persona_image_path(
    const std::filesystem::path& home_data_folder, std::string_view persona_id);

struct StoredPersonaImage {
  std::string persona_id;
  std::filesystem::path path;
};

// The folder's entries that name a persona's picture ("<id>.png", neither a folder nor a
// link as listed), by id in byte order; an empty list when the folder cannot be examined.
support::Result<std::vector<StoredPersonaImage>, std::string> list_stored_persona_images(
    const std::filesystem::path& folder);

// The first 64 of the list that pass the stored-image check, as (id, data URL); the others
// are left out silently and stay on disk.
std::vector<std::pair<std::string, std::string>> load_stored_persona_images(
    const std::vector<StoredPersonaImage>& images);

// Refused ("At most 64 personas can have an image on this device.") when the persona has no
// picture yet and 64 are listed; replacing one is always allowed.
support::Result<void, std::string> check_room_for_persona_image(
    const std::filesystem::path& home_data_folder, std::string_view persona_id);

// The room check, then the bytes (a normalized picture or a medal, as they are) written as
// the persona's picture; answers its data URL.
support::Result<std::string, std::string> store_persona_image(
    const std::filesystem::path& home_data_folder, std::string_view persona_id,
    std::string_view png);

// True when persona-appearance/<id>.png is there as a file (not a folder nor a link) and the
// folder itself is no link; false on every failure, an invalid id included. Creates nothing.
bool persona_image_exists(const std::filesystem::path& home_data_folder,
                          std::string_view persona_id);

// Deletes persona-appearance/<id>.png; a file already missing counts as success.
support::Result<void, std::string> remove_persona_image_file(
    const std::filesystem::path& home_data_folder, std::string_view persona_id);

}  // namespace tesselin::attachments
