#include "attachments/stored_image_files.h"

#include <utility>

#include "attachments/local_image_store.h"
#include "journeys/journey_store_files.h"
#include "platform/files.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

using support::refuse;

}  // namespace

bool examinable(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

support::Result<std::optional<std::string>, std::string> load_stored_image(
    const fs::path& path, const StoredImageWords& words) {
  if (!examinable(path)) return std::optional<std::string>();
  std::error_code error;
  const fs::file_status entry = fs::symlink_status(path, error);
  if (error) return std::unexpected(std::string(words.inspect_failed) + error.message());
  if (entry.type() == fs::file_type::directory || entry.type() == fs::file_type::symlink) {
    return refuse(words.not_regular);
  }
  auto bytes = platform::read_file_bounded(path, kMaxStoredImageBytes);
  if (!bytes) {
    // Past the bound the check would refuse it anyway; it is not read to find out.
    if (bytes.error().code == "file_too_large") return refuse(words.invalid);
    return std::unexpected(std::string(words.read_failed) +
                           journeys::file_error_text(bytes.error()));
  }
  switch (check_stored_image(*bytes)) {
    case StoredImageCheck::accepted:
      return std::optional<std::string>(png_data_url(*bytes));
    case StoredImageCheck::invalid:
      return refuse(words.invalid);
    case StoredImageCheck::undecodable:
      return refuse(words.undecodable);
    case StoredImageCheck::wrong_dimensions:
      return refuse(words.wrong_dimensions);
  }
  return refuse(words.invalid);
}

support::Result<void, std::error_code> remove_stored_image(const fs::path& path) {
  // std::filesystem::remove would also take an empty folder of that name.
  if (platform::inspect_entry(path) == platform::EntryKind::folder) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  std::error_code error;
  const bool removed = fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
  // A removal answered is a removal kept: the folder is synced, or a power cut could bring
  // the picture back.
  if (removed && !platform::sync_folder(path.parent_path())) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace tesselin::attachments
