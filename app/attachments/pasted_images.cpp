#include "attachments/pasted_images.h"

#include <ctime>
#include <system_error>

#include "attachments/image_codecs.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/base64.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOverLimit =
    "The pasted image is over the 20 MB limit for a pasted image.";
constexpr std::string_view kNotAnImage =
    "What was pasted is not an image this application can read (PNG, JPEG, GIF, WebP or BMP).";
constexpr std::string_view kNoJourneyFolder =
    "This Journey's folder does not exist, so the pasted image was not kept.";
constexpr std::string_view kPastedNotAFolder =
    "\"pasted\" in this Journey's folder is not a folder, so the pasted image was not kept.";
constexpr std::string_view kCannotMakeFolder = "Could not create the folder for pasted images: ";
constexpr std::string_view kCannotWrite = "Could not write the pasted image: ";
constexpr std::string_view kTooManyNames =
    "Could not name the pasted image: too many were pasted in the same second.";
constexpr int kMaxNamesPerStamp = 999;

using support::refuse;

// Where a new "pasted" folder is put together before it takes its name.
constexpr std::string_view kStagedFolderName = ".pasted.tmp";

// The "pasted" folder, made with its ".gitignore" when it is not there yet. The folder is
// made whole under another name and then renamed, so no power cut leaves a "pasted" without
// its ".gitignore", which the next paste would take as the user's own and never mend.
support::Result<fs::path, std::string> pasted_folder(const fs::path& working_folder) {
  const fs::path folder = working_folder / kPastedFolderName;
  switch (platform::inspect_entry(folder)) {
    case platform::EntryKind::folder:
      return folder;
    case platform::EntryKind::missing:
    case platform::EntryKind::error:
      break;
    default:
      return refuse(kPastedNotAFolder);
  }
  const fs::path staged = working_folder / kStagedFolderName;
  std::error_code error;
  // Left by a paste that stopped half-way: nothing in it was ever named.
  if (platform::inspect_entry(staged) == platform::EntryKind::folder) fs::remove_all(staged, error);
  auto drop_staged = [&] {
    std::error_code ignored;
    fs::remove(staged / ".gitignore", ignored);
    fs::remove(staged, ignored);
  };
  if (auto created = platform::create_folder(staged); !created) {
    return std::unexpected(std::string(kCannotMakeFolder) + created.error().context);
  }
  if (auto written = platform::write_new_file(staged / ".gitignore", kPastedGitignore); !written) {
    drop_staged();
    return std::unexpected(std::string(kCannotMakeFolder) + written.error().error.context);
  }
  if (auto moved = platform::rename_no_replace(staged, folder); !moved) {
    drop_staged();
    // Made meanwhile by someone else: it is used as it is, like one found there.
    if (moved.error().code == "file_exists" &&
        platform::inspect_entry(folder) == platform::EntryKind::folder) {
      return folder;
    }
    return std::unexpected(std::string(kCannotMakeFolder) + moved.error().context);
  }
  return folder;
}

}  // namespace

std::string pasted_image_name(std::string_view stamp, int n, std::string_view extension) {
  std::string name = "pasted-" + std::string(stamp);
  if (n > 1) name += "-" + std::to_string(n);
  return name + "." + std::string(extension);
}

std::string pasted_image_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  tzset();  // the zone as it is now; localtime_r alone may keep an older one
  localtime_r(&seconds, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

support::Result<FileAttachmentSelection, std::string> save_pasted_image(
    std::string_view journey_id, std::string_view data_base64,
    const JourneyFolderResolver& resolve_folder, const support::Clock& clock) {
  auto checked = shell::validate_journey_id(journey_id);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (data_base64.size() > kMaxPastedImageBase64Bytes) return refuse(kOverLimit);
  auto bytes = support::base64_decode_strict(data_base64);
  if (!bytes) return refuse(kNotAnImage);
  auto working_folder = resolve_folder(*checked);
  if (!working_folder) return std::unexpected(std::move(working_folder).error());
  const std::string stamp = pasted_image_stamp(clock.now());
  if (bytes->size() > kMaxPastedImageBytes) return refuse(kOverLimit);
  const auto format = sniff_image_format(*bytes);
  if (!format || !read_image_size(*format, *bytes)) return refuse(kNotAnImage);
  if (!platform::is_folder_following_links(*working_folder)) return refuse(kNoJourneyFolder);
  auto folder = pasted_folder(*working_folder);
  if (!folder) return std::unexpected(std::move(folder).error());

  for (int n = 1; n <= kMaxNamesPerStamp; ++n) {
    const fs::path path = *folder / pasted_image_name(stamp, n, image_format_extension(*format));
    auto written = platform::write_new_file(path, *bytes);
    if (!written) {
      if (written.error().error.code == "file_exists") continue;
      return std::unexpected(std::string(kCannotWrite) + written.error().error.context);
    }
    return resolve_attachment_paths(*checked, {path}, clock);
  }
  return refuse(kTooManyNames);
}

}  // namespace tesselin::attachments
