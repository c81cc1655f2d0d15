// Attachment records for the composer: files the user chose, dropped, copied or pasted,
// each resolved to its canonical path, checked to be a regular file, given a stable id and,
// when it is a picture, a small PNG thumbnail. Nothing is written and nothing is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/time.h"

namespace tesselin::attachments {

inline constexpr std::size_t kMaxAttachedFiles = 32;
inline constexpr std::uint64_t kMaxThumbnailFileBytes = 52'428'800;
inline constexpr std::uint64_t kMaxThumbnailPixels = 20'000'000;
inline constexpr std::uint32_t kThumbnailBound = 256;
// The longest thumbnail data URL the page accepts; a longer one would have it refuse the
// whole selection, so the file goes without a thumbnail instead.
inline constexpr std::size_t kMaxThumbnailDataUrlBytes = 524'288;
// The pixels one call decodes for its thumbnails, all files together: five pictures of the
// largest size. A picture the rest of the budget cannot hold is attached without one.
inline constexpr std::uint64_t kThumbnailPixelsPerCall = 5 * kMaxThumbnailPixels;

struct AttachmentThumbnail {
  std::string data_url;  // "data:image/png;base64,..."
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FileAttachment {
  std::filesystem::path path;  // the canonical path the record was made from
  std::string attachment_id;
  std::string journey_id;
  std::string absolute_path;
  std::string display_name;
  std::uint64_t size_bytes = 0;
  std::string selected_at;
  std::optional<AttachmentThumbnail> thumbnail;  // kind "image" exactly when present
};

struct FileAttachmentSelection {
  std::vector<FileAttachment> attachments;
};

// "file-" and the first 24 hex digits of SHA-256(journeyId, NUL, absolutePath).
std::string attachment_id(std::string_view journey_id, std::string_view absolute_path);

// The target size of a thumbnail: the picture scaled, up or down, until it fits the 256 x
// 256 bound with one side touching it; each side at least 1.
struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The thumbnail of the file's bytes, or nothing when they are no picture this program can
// decode within the limits (and within `pixel_budget`, which is charged the pixels decoded).
// The format is decided from the bytes, else from the name.
std::optional<AttachmentThumbnail> make_thumbnail(std::string_view bytes,
                                                  const std::filesystem::path& name,
                                                  std::uint64_t& pixel_budget);

// The records of the paths, sorted by path, or the one sentence for the user, without a
// thumbnail yet: every check, but no file is read, so it is quick enough to hold the
// command lock.
support::Result<FileAttachmentSelection, std::string> resolve_attachment_paths(
    std::string_view journey_id, const std::vector<std::filesystem::path>& paths,
    const support::Clock& clock = support::SystemClock::instance());

// Reads each record's file and gives a picture its thumbnail, in record order, while the
// pixels decoded stay within `pixel_budget`. The slow half of an inspection: commands call
// it after they let the command lock go, so a batch of large pictures holds up nobody.
void make_attachment_thumbnails(FileAttachmentSelection& selection,
                                std::uint64_t pixel_budget = kThumbnailPixelsPerCall);

// resolve_attachment_paths, then make_attachment_thumbnails.
support::Result<FileAttachmentSelection, std::string> inspect_attachment_paths(
    std::string_view journey_id, const std::vector<std::filesystem::path>& paths,
    const support::Clock& clock = support::SystemClock::instance());

nlohmann::ordered_json selection_to_json(const FileAttachmentSelection& selection);

}  // namespace tesselin::attachments
