// The small pictures kept on this device (the avatar, a persona's, a Journey's): a chosen
// picture normalized to a 512 x 512 PNG, the staged write that stores it, the check of a
// stored file before it is shown, the rule for the ids that name the files, and the data
// URL every stored picture goes to the page in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::attachments {

inline constexpr std::uint64_t kMaxChosenImageBytes = 5'242'880;
inline constexpr std::uint32_t kMaxChosenImageSide = 16'384;
// What decoding one picture may allocate for its samples, checked from its header.
inline constexpr std::uint64_t kImageDecodeBudgetBytes = 536'870'912;
inline constexpr std::uint32_t kStoredImageSide = 512;
inline constexpr std::uint64_t kMaxStoredImageBytes = 2'097'152;

// The picture's bytes as a normalized PNG: PNG, JPEG or WebP recognised by their leading
// bytes, decoded within the budget, scaled to cover 512 x 512 and cropped to its centre
// with Lanczos3, encoded in the decoded layout and depth, at most 2 MiB. Failures are the
// sentences for the user.
support::Result<std::string, std::string> normalize_image_bytes(std::string_view bytes);

// The same for a file chosen by the user, links followed: it must be a regular file of 1
// byte to 5 MiB. Reads the file and writes nothing.
support::Result<std::string, std::string> normalize_local_image(
    const std::filesystem::path& source);

// Writes the bytes to the target through a new temporary file beside it (created with
// O_EXCL | O_NOFOLLOW), synced and renamed over the target; the folders on the way are made
// first, and the last of them must not be a link. A link at the target is replaced, never
// written through. On failure the target is as it was.
support::Result<void, std::string> stage_and_publish_local_image(
    const std::filesystem::path& target, std::string_view bytes);

enum class StoredImageCheck { accepted, invalid, undecodable, wrong_dimensions };

// A stored file as read back: at most 2 MiB and a PNG (invalid), decodable within the
// budget (undecodable), exactly 512 x 512 (wrong_dimensions).
StoredImageCheck check_stored_image(std::string_view bytes);

// "data:image/png;base64," and the bytes as they are.
std::string png_data_url(std::string_view png);

// The entry itself, never what it points to, is a symbolic link; an entry that cannot be
// examined (a missing one too) is not.
bool is_link(const std::filesystem::path& path);

// An id that may name a persona's picture file: 1 to 80 of a-z, 0-9 and "-", neither first
// nor last a hyphen.
bool is_image_storage_id(std::string_view id);

// A Journey id that may name its picture file: the back end's rule for Journey ids, with
// room in a file name for ".png".
bool is_journey_image_id(std::string_view id);

}  // namespace tesselin::attachments
