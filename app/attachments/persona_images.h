// The persona image files in a home's "persona-appearance" folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::attachments {

// True when persona-appearance/<id>.png is there as a file (not a folder nor a link) and the
// folder itself is no link; false on every failure, an invalid id included. Creates nothing.
bool persona_image_exists(const std::filesystem::path& home_data_folder,
                          std::string_view persona_id);

// Deletes persona-appearance/<id>.png; a file already missing counts as success.
support::Result<void, std::string> remove_persona_image_file(
    const std::filesystem::path& home_data_folder, std::string_view persona_id);

}  // namespace tesselin::attachments
