// The user avatar ("user-avatar/avatar.png" in the application data folder) and the
// Journey pictures ("journey-appearance/<journeyId>.png" in the bound home's data folder):
// where each lives, and storing, loading and removing one. Nothing here takes a lock or
// shows a dialog; the commands do both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::attachments {

// The avatar's path; neither it nor its folder need exist, but neither may be a link.
support::Result<std::filesystem::path, std::string> check_user_avatar_storage(
    const std::filesystem::path& app_data_root);

// A file the user chose as the avatar, examined without following a link: it must not be
// one.
support::Result<void, std::string> check_avatar_source(const std::filesystem::path& chosen);

// Stores a normalized PNG as the avatar and answers its data URL.
support::Result<std::string, std::string> store_user_avatar(
    const std::filesystem::path& app_data_root, std::string_view png);

// The stored avatar's data URL once it passes the stored-image check; nothing when none is
// stored. A bad file is reported, never repaired.
support::Result<std::optional<std::string>, std::string> load_user_avatar(
    const std::filesystem::path& app_data_root);

// A missing avatar counts as removed; the folder stays.
support::Result<void, std::string> remove_user_avatar(const std::filesystem::path& app_data_root);

// "Journey appearance requires a valid canonical Journey ID." unless the id may name a
// picture file (`is_journey_image_id`).
support::Result<void, std::string> check_journey_image_id(std::string_view journey_id);

// The Journey picture's path; the folder must not be a link, and the id must pass
// check_journey_image_id (the folder is examined first).
support::Result<std::filesystem::path, std::string> journey_image_path(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);

support::Result<std::string, std::string> store_journey_image(
    const std::filesystem::path& home_data_folder, std::string_view journey_id,
    std::string_view png);

support::Result<std::optional<std::string>, std::string> load_journey_image(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);

support::Result<void, std::string> remove_journey_image(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);

}  // namespace tesselin::attachments
