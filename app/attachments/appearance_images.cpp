/*
 * Turns a data folder, and for a Journey its id, into the path of one PNG, then hands that path to
 * the shared routines that store, load or remove a picture. Every store, load and remove works out
 * and checks its path afresh, so a link put in place after one call is noticed by the next. A
 * refusal from the path check ends the operation before the picture is touched, and its sentence
 * reaches the caller unchanged. Nothing is remembered between calls; the files are the only state.
 */
#include "attachments/appearance_images.h"

#include <system_error>
#include <utility>

#include "attachments/local_image_store.h"
#include "attachments/stored_image_files.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

// These names are the layout on disk. After a change here, pictures already stored under the old
// names would no longer be found.
constexpr std::string_view kAvatarFolder = "user-avatar";
constexpr std::string_view kAvatarFile = "avatar.png";
constexpr std::string_view kJourneyFolder = "journey-appearance";

// Both kinds of picture go through the same load_stored_image, so the sentences are what tells the
// user which one failed. The avatar tests compare four of these word for word.
constexpr StoredImageWords kAvatarWords{
    .inspect_failed = "Could not inspect stored user avatar: ",
    .not_regular = "Stored user avatar is not a regular app-controlled file.",
    .read_failed = "Could not read stored user avatar: ",
    .invalid = "Stored user avatar is invalid.",
    .undecodable = "Stored user avatar could not be decoded.",
    .wrong_dimensions = "Stored user avatar has invalid dimensions.",
};

constexpr StoredImageWords kJourneyWords{
    .inspect_failed = "Could not inspect Journey appearance: ",
    .not_regular = "Stored Journey appearance is not a regular app-controlled file.",
    .read_failed = "Could not read Journey appearance: ",
    .invalid = "Stored Journey appearance is invalid.",
    .undecodable = "Stored Journey appearance could not be decoded.",
    .wrong_dimensions = "Stored Journey appearance has invalid dimensions.",
};

using support::refuse;

}  // namespace

support::Result<fs::path, std::string> check_user_avatar_storage(const fs::path& app_data_root) {
  const fs::path folder = app_data_root / kAvatarFolder;
  // The folder comes first because examining a file inside it would already pass through a link in
  // the folder's place. Only when the folder is no link does the second test speak of the file at
  // its real location.
  if (is_link(folder)) return refuse("User avatar storage must not be a symbolic link.");
  fs::path file = folder / kAvatarFile;
  if (is_link(file)) return refuse("Stored user avatar must not be a symbolic link.");
  return file;
}

support::Result<void, std::string> check_avatar_source(const fs::path& chosen) {
  std::error_code error;
  // symlink_status describes the link itself; status would describe its target, and the test below
  // could then never see a link.
  const fs::file_status status = fs::symlink_status(chosen, error);
  if (error) return std::unexpected("Could not inspect the selected avatar: " + error.message());
  if (status.type() == fs::file_type::symlink) {
    return refuse("Choose an avatar source that is not a symbolic link.");
  }
  // Links are all that is turned away by type. A folder, or a file that is no picture, passes too,
  // so success says nothing about the contents.
  return {};
}

support::Result<std::string, std::string> store_user_avatar(const fs::path& app_data_root,
                                                            std::string_view png) {
  auto path = check_user_avatar_storage(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto stored = stage_and_publish_local_image(*path, png); !stored) {
    return std::unexpected(std::move(stored).error());
  }
  // The URL comes from the bytes just stored, not from reading the file again, so a later load of
  // the untouched file must give the same string.
  return png_data_url(png);
}

// There are three outcomes: an error, success holding an empty optional when no avatar is stored,
// and success holding the URL. A caller has to test both levels.
support::Result<std::optional<std::string>, std::string> load_user_avatar(
    const fs::path& app_data_root) {
  auto path = check_user_avatar_storage(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  return load_stored_image(*path, kAvatarWords);
}

support::Result<void, std::string> remove_user_avatar(const fs::path& app_data_root) {
  auto path = check_user_avatar_storage(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto removed = remove_stored_image(*path); !removed) {
    // The removal error is a system error with no sentence of its own, unlike the store error
    // above, so the sentence is put in front here.
    return std::unexpected("Could not remove user avatar: " + removed.error().message());
  }
  return {};
}

// Needs no folder, so an id can be judged before any storage is looked at.
support::Result<void, std::string> check_journey_image_id(std::string_view journey_id) {
  if (!is_journey_image_id(journey_id)) {
    return refuse("Journey appearance requires a valid canonical Journey ID.");
  }
  return {};
}

support::Result<fs::path, std::string> journey_image_path(const fs::path& home_data_folder,
                                                          std::string_view journey_id) {
  const fs::path folder = home_data_folder / kJourneyFolder;
  // With a linked folder and a bad id together, the link is what gets reported; the tests hold
  // this order.
  if (is_link(folder)) return refuse("Journey appearance storage must not be a symbolic link.");
  if (auto valid = check_journey_image_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  // The id becomes part of a path, which is why it must have passed the check first: "../trip"
  // would otherwise name a file outside the folder. The case is kept, so "Trip_2024" gives
  // "Trip_2024.png".
  return folder / (std::string(journey_id) + ".png");
}

support::Result<std::string, std::string> store_journey_image(const fs::path& home_data_folder,
                                                              std::string_view journey_id,
                                                              std::string_view png) {
  auto path = journey_image_path(home_data_folder, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto stored = stage_and_publish_local_image(*path, png); !stored) {
    return std::unexpected(std::move(stored).error());
  }
  return png_data_url(png);
}

// As with the avatar, a Journey without a picture is a success with an empty optional, while a bad
// id is an error.
support::Result<std::optional<std::string>, std::string> load_journey_image(
    const fs::path& home_data_folder, std::string_view journey_id) {
  auto path = journey_image_path(home_data_folder, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  return load_stored_image(*path, kJourneyWords);
}

support::Result<void, std::string> remove_journey_image(const fs::path& home_data_folder,
                                                        std::string_view journey_id) {
  auto path = journey_image_path(home_data_folder, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto removed = remove_stored_image(*path); !removed) {
    return std::unexpected("Could not remove Journey appearance: " + removed.error().message());
  }
  return {};
}

}  // namespace tesselin::attachments
