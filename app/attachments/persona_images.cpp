#include "attachments/persona_images.h"

#include <system_error>

#include "platform/files.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "persona-appearance";
constexpr std::size_t kIdMaxLength = 80;

constexpr std::string_view kInvalidId = "A persona image requires a valid persona id.";
constexpr std::string_view kFolderIsLink =
    "Persona appearance storage must not be a symbolic link.";
constexpr std::string_view kRemovalFailed = "Could not remove the persona image: ";

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The id becomes a file name, so nothing but these characters may reach the path.
bool is_image_persona_id(std::string_view id) {
  if (id.empty() || id.size() > kIdMaxLength) return false;
  if (!is_letter_or_digit(id.front()) || !is_letter_or_digit(id.back())) return false;
  for (char c : id) {
    if (!is_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

fs::path image_path(const fs::path& folder, std::string_view persona_id) {
  return folder / (std::string(persona_id) + ".png");
}

std::unexpected<std::string> removal_failed(std::error_code ec) {
  return std::unexpected(std::string(kRemovalFailed) + ec.message());
}

}  // namespace

bool persona_image_exists(const fs::path& home_data_folder, std::string_view persona_id) {
  if (!is_image_persona_id(persona_id)) return false;
  const fs::path folder = home_data_folder / kFolderName;
  if (platform::inspect_entry(folder) == platform::EntryKind::link) return false;
  return platform::inspect_entry(image_path(folder, persona_id)) ==
         platform::EntryKind::regular_file;
}

support::Result<void, std::string> remove_persona_image_file(const fs::path& home_data_folder,
                                                             std::string_view persona_id) {
  if (!is_image_persona_id(persona_id)) return std::unexpected(std::string(kInvalidId));
  const fs::path folder = home_data_folder / kFolderName;
  if (platform::inspect_entry(folder) == platform::EntryKind::link) {
    return std::unexpected(std::string(kFolderIsLink));
  }
  const fs::path path = image_path(folder, persona_id);
  // std::filesystem::remove would also take an empty folder of that name; a file deletion
  // refuses a folder, so this one does too. A link there is removed, never followed.
  if (platform::inspect_entry(path) == platform::EntryKind::folder) {
    return removal_failed(std::make_error_code(std::errc::is_a_directory));
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return removal_failed(ec);
  return {};
}

}  // namespace tesselin::attachments
