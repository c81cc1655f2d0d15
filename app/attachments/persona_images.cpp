/*
 * Keeps one PNG per persona, named after its id, in a single folder under the home data folder.
 * The operations on one persona start with persona_image_path, which checks the id and then
 * refuses a linked folder, so neither problem gets as far as the picture file. Storing checks for
 * room and then publishes the bytes. To show the pictures, a caller hands the result of
 * list_stored_persona_images to load_stored_persona_images, which turns files into data URLs.
 * There is no index: the folder's contents are the only record of who has a picture.
 */
#include "attachments/persona_images.h"

#include <algorithm>
#include <system_error>

#include "attachments/local_image_store.h"
#include "attachments/stored_image_files.h"
#include "platform/files.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "persona-appearance";
constexpr std::string_view kExtension = ".png";

constexpr std::string_view kInvalidId = "A persona image requires a valid persona id.";
constexpr std::string_view kFolderIsLink =
    "Persona appearance storage must not be a symbolic link.";

using support::refuse;

// The persona id a directory entry's name gives, or nothing.
std::optional<std::string> stored_image_id(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (!support::is_valid_utf8(name) || name.size() < kExtension.size() ||
      !name.ends_with(kExtension)) {
    return std::nullopt;
  }
  // "ana.png" gives "ana". A lone ".png" passes the suffix test but leaves an empty id, which the
  // id rule refuses.
  std::string id = name.substr(0, name.size() - kExtension.size());
  if (!is_image_storage_id(id)) return std::nullopt;
  return id;
}

}  // namespace

support::Result<fs::path, std::string> persona_appearance_dir(const fs::path& home_data_folder) {
  fs::path folder = home_data_folder / kFolderName;
  if (is_link(folder)) return refuse(kFolderIsLink);
  return folder;
}

support::Result<fs::path, std::string> persona_image_path(const fs::path& home_data_folder,
                                                          std::string_view persona_id) {
  // The id becomes part of a path, so it has to pass before the join: "../x" would otherwise name
  // a file beside the folder.
  if (!is_image_storage_id(persona_id)) return refuse(kInvalidId);
  auto folder = persona_appearance_dir(home_data_folder);
  if (!folder) return std::unexpected(std::move(folder).error());
  return *folder / (std::string(persona_id) + std::string(kExtension));
}

support::Result<std::vector<StoredPersonaImage>, std::string> list_stored_persona_images(
    const fs::path& folder) {
  std::vector<StoredPersonaImage> images;
  if (!examinable(folder)) return images;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error)
    return std::unexpected("Could not inspect persona appearance storage: " + error.message());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) {
      return std::unexpected("Could not inspect persona appearance storage: " + error.message());
    }
    // A separate error code, so an entry whose kind cannot be read is skipped without ending the
    // listing. symlink_status looks at the link itself, so a link to a picture is left out rather
    // than followed.
    std::error_code kind_error;
    const fs::file_status kind = entries->symlink_status(kind_error);
    if (kind_error || kind.type() == fs::file_type::directory ||
        kind.type() == fs::file_type::symlink) {
      continue;
    }
    if (auto id = stored_image_id(entries->path())) {
      images.push_back({std::move(*id), entries->path()});
    }
  }
  // A directory is read in no fixed order; sorting makes the choice of the first 64 the same on
  // each load.
  std::ranges::sort(images, [](const StoredPersonaImage& a, const StoredPersonaImage& b) {
    return a.persona_id != b.persona_id ? a.persona_id < b.persona_id : a.path < b.path;
  });
  return images;
}

std::vector<std::pair<std::string, std::string>> load_stored_persona_images(
    const std::vector<StoredPersonaImage>& images) {
  // Loading never reports: a picture that cannot be shown is left out and the next one
  // in id order takes its place.
  constexpr StoredImageWords kSilent{};
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const StoredPersonaImage& image : images) {
    // The limit counts pictures loaded, not files tried: with 70 files of which 3 early ones fail,
    // loading goes on to the 67th.
    if (loaded.size() >= kMaxPersonaImages) break;
    auto url = load_stored_image(image.path, kSilent);
    if (url && *url) loaded.emplace_back(image.persona_id, std::move(**url));
  }
  return loaded;
}

support::Result<void, std::string> check_room_for_persona_image(const fs::path& home_data_folder,
                                                                std::string_view persona_id) {
  auto path = persona_image_path(home_data_folder, persona_id);
  if (!path) return std::unexpected(std::move(path).error());
  // Has to come before the count, which at 64 pictures would refuse a replacement as well.
  if (examinable(*path)) return {};
  auto folder = persona_appearance_dir(home_data_folder);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto listed = list_stored_persona_images(*folder);
  if (!listed) return std::unexpected(std::move(listed).error());
  // Listed files are counted, so one that cannot be shown still takes a place. With 63 listed, the
  // new picture is the last to fit.
  if (listed->size() >= kMaxPersonaImages) {
    return std::unexpected("At most " + std::to_string(kMaxPersonaImages) +
                           " personas can have an image on this device.");
  }
  return {};
}

support::Result<std::string, std::string> store_persona_image(const fs::path& home_data_folder,
                                                              std::string_view persona_id,
                                                              std::string_view png) {
  auto path = persona_image_path(home_data_folder, persona_id);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto room = check_room_for_persona_image(home_data_folder, persona_id); !room) {
    return std::unexpected(std::move(room).error());
  }
  if (auto stored = stage_and_publish_local_image(*path, png); !stored) {
    return std::unexpected(std::move(stored).error());
  }
  // Built from the bytes just given, without reading the file back.
  return png_data_url(png);
}

bool persona_image_exists(const fs::path& home_data_folder, std::string_view persona_id) {
  auto path = persona_image_path(home_data_folder, persona_id);
  // An invalid id and a linked folder both end here, so the caller cannot tell them from a missing
  // picture.
  if (!path) return false;
  return platform::inspect_entry(*path) == platform::EntryKind::regular_file;
}

support::Result<void, std::string> remove_persona_image_file(const fs::path& home_data_folder,
                                                             std::string_view persona_id) {
  auto path = persona_image_path(home_data_folder, persona_id);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto removed = remove_stored_image(*path); !removed) {
    return std::unexpected("Could not remove the persona image: " + removed.error().message());
  }
  return {};
}

}  // namespace tesselin::attachments
