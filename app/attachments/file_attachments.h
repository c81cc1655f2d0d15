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

struct AttachmentThumbnail {
  std::string data_url;  // "data:image/png;base64,..."
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FileAttachment {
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
// decode within the limits. The format is decided from the bytes, else from the name.
std::optional<AttachmentThumbnail> make_thumbnail(std::string_view bytes,
                                                  const std::filesystem::path& name);

// The records of the paths, sorted by path, or the one sentence for the user.
support::Result<FileAttachmentSelection, std::string> inspect_attachment_paths(
    std::string_view journey_id, const std::vector<std::filesystem::path>& paths,
    const support::Clock& clock = support::SystemClock::instance());

nlohmann::ordered_json selection_to_json(const FileAttachmentSelection& selection);

}  // namespace tesselin::attachments
