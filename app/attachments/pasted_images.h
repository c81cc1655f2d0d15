// A picture pasted into the composer, kept as a file in the "pasted" folder of the Journey's
// working folder so the agent reads it like any other file, then attached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "attachments/file_attachments.h"
#include "support/result.h"
#include "support/time.h"

namespace tesselin::attachments {

// The Base64 length of 20 MiB, and 20 MiB.
inline constexpr std::size_t kMaxPastedImageBase64Bytes = 27'962'028;
inline constexpr std::size_t kMaxPastedImageBytes = 20'971'520;

inline constexpr std::string_view kPastedFolderName = "pasted";
inline constexpr std::string_view kPastedGitignore =
    "# Images pasted into the Composer, kept out of Git. Delete this file to commit them.\n*\n";

// The Journey's working folder (made when it is the default one and missing), or the
// sentence for the user. Called only once the id and the bytes have passed.
using JourneyFolderResolver =
    std::function<support::Result<std::filesystem::path, std::string>(std::string_view journey_id)>;

// "pasted-<stamp>.<ext>" for n = 1, "pasted-<stamp>-<n>.<ext>" after.
std::string pasted_image_name(std::string_view stamp, int n, std::string_view extension);

// The local date and time as "%Y%m%d-%H%M%S".
std::string pasted_image_stamp(std::chrono::system_clock::time_point when);

// Writes the decoded bytes, as they are, under a new name and answers their attachment,
// whose thumbnail the caller makes (make_attachment_thumbnails) once it let the command
// lock go.
support::Result<FileAttachmentSelection, std::string> save_pasted_image(
    std::string_view journey_id, std::string_view data_base64,
    const JourneyFolderResolver& resolve_folder,
    const support::Clock& clock = support::SystemClock::instance());

}  // namespace tesselin::attachments
