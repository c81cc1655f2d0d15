/*
 * Turns a list of chosen paths into attachment records in two stages. resolve_attachment_paths
 * makes its checks from the file system's metadata and stops at the first refusal, so a selection
 * is either complete or absent. make_attachment_thumbnails then reads the files and fills in
 * previews; a failure there just leaves that record without one. The pixel budget goes by
 * reference into make_thumbnail, so what one picture uses is gone for the records after it.
 */
#include "attachments/file_attachments.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "attachments/image_codecs.h"
#include "platform/files.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJourneyIdRequired =
    "Journey id is required for file attachment selection.";
constexpr std::string_view kNotAbsolute = "Dropped file paths must be absolute.";
constexpr std::string_view kUnresolved = "Could not resolve a selected file.";
constexpr std::string_view kNotUnique = "Selected file paths must be unique.";
constexpr std::string_view kUninspectable = "Could not inspect a selected file.";
constexpr std::string_view kNotRegular = "Only regular files can be attached.";
constexpr std::string_view kInvalidPath = "Selected file path is invalid.";
constexpr std::string_view kNoDisplayName = "Selected file has no display name.";

using support::refuse;

}  // namespace

std::string attachment_id(std::string_view journey_id, std::string_view absolute_path) {
  std::string text(journey_id);
  // The NUL keeps the two parts apart; without it, id "j" with path "/a/b" and id "j/a" with path
  // "/b" would give one digest. resolve_attachment_paths refuses a NUL in either part, so the
  // split stays unambiguous.
  text.push_back('\0');
  text.append(absolute_path);
  return "file-" + support::sha256_hex(text).substr(0, 24);
}

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const double bound = kThumbnailBound;
  // The smaller ratio wins, so neither side passes the bound. For 4000 by 5000 that is 0.0512: the
  // width becomes 204.8, rounded to 205, and the height 256.
  const double ratio = std::min(bound / width, bound / height);
  const auto side = [ratio](std::uint32_t length) {
    // The floor of 1 matters for extreme shapes: a 1 by 20,000,000 picture would otherwise round
    // to a width of 0.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
  };
  return {side(width), side(height)};
}

std::optional<AttachmentThumbnail> make_thumbnail(std::string_view bytes, const fs::path& name,
                                                  std::uint64_t& pixel_budget) {
  auto format = sniff_image_format(bytes);
  if (!format) format = image_format_from_extension(name);
  if (!format) return std::nullopt;
  // The header and the pixels come from the same bytes, so the size checked is the size
  // decoded; the decoder checks it again before it allocates.
  auto size = read_image_size(*format, bytes);
  if (!size) return std::nullopt;
  // Widened before multiplying, since the product of two 32-bit sides may not fit in 32 bits.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  // A picture refused here is not charged, so a smaller one later in the list can still use the
  // budget.
  if (pixels > kMaxThumbnailPixels || pixels > pixel_budget) return std::nullopt;
  // Charged whether or not the decode succeeds: a broken picture costs work too.
  pixel_budget -= pixels;
  auto decoded = decode_image(*format, bytes, kMaxThumbnailPixels);
  if (!decoded) return std::nullopt;
  const ThumbnailSize target = thumbnail_size(decoded->width, decoded->height);
  // In 8 bits, as the page takes a thumbnail: a 16-bit one would double the bytes for
  // nothing a preview shows, and could pass the page's bound.
  auto png = encode_png(to_eight_bits(box_resize(*decoded, target.width, target.height)));
  if (!png) return std::nullopt;
  std::string data_url = "data:image/png;base64," + support::base64_encode(*png);
  // A 256 by 256 RGBA preview holds 262,144 bytes uncompressed, about 350,000 characters in
  // base64. In 16 bits it would be twice that, over the limit.
  if (data_url.size() > kMaxThumbnailDataUrlBytes) return std::nullopt;
  return AttachmentThumbnail{std::move(data_url), target.width, target.height};
}

support::Result<FileAttachmentSelection, std::string> resolve_attachment_paths(
    std::string_view journey_id, const std::vector<fs::path>& paths, const support::Clock& clock) {
  // The id is trimmed for this test alone. Records and attachment ids take it as given, so " j "
  // and "j" lead to different ids.
  if (support::trim_white_space(journey_id).empty() ||
      journey_id.find('\0') != std::string_view::npos) {
    return refuse(kJourneyIdRequired);
  }
  if (paths.size() > kMaxAttachedFiles) {
    return std::unexpected("Attach no more than " + std::to_string(kMaxAttachedFiles) +
                           " files to one message.");
  }
  // Taken once, so all records of a call carry the same time.
  const std::string selected_at = support::format_rfc3339_millis(clock.now());

  std::vector<fs::path> canonical;
  canonical.reserve(paths.size());
  for (const fs::path& path : paths) {
    if (!path.is_absolute()) return refuse(kNotAbsolute);
    // The system would read the name only up to a NUL, and so resolve another file.
    if (path.native().find('\0') != std::string::npos) return refuse(kUnresolved);
    auto resolved = platform::canonical_path(path);
    if (!resolved) return refuse(kUnresolved);
    canonical.push_back(std::move(*resolved));
  }
  // Component by component, each name by its bytes: "a/x" sorts before "a b".
  std::sort(canonical.begin(), canonical.end());
  // Equal paths are neighbours only because the list was just sorted. Comparing canonical paths
  // also catches one file named twice, directly and through a link.
  if (std::adjacent_find(canonical.begin(), canonical.end()) != canonical.end()) {
    return refuse(kNotUnique);
  }

  FileAttachmentSelection selection;
  for (const fs::path& path : canonical) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) return refuse(kUninspectable);
    // Only a regular file: a folder, and also a pipe or a device, whose reading could block.
    if (!fs::is_regular_file(status) || fs::is_symlink(fs::symlink_status(path, error))) {
      return refuse(kNotRegular);
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return refuse(kUninspectable);
    // The conversion may alter a name that is not valid UTF-8. That is why the record also keeps
    // the path itself, which is what make_attachment_thumbnails opens.
    std::string text = support::to_valid_utf8_lossy(path.string());
    if (text.find('\0') != std::string::npos) return refuse(kInvalidPath);
    std::string name = support::to_valid_utf8_lossy(path.filename().string());
    if (name.empty()) return refuse(kNoDisplayName);

    FileAttachment attachment;
    attachment.path = path;
    // Must come before text is moved into the record below, or the digest would be taken of a
    // moved-from string.
    attachment.attachment_id = attachment_id(journey_id, text);
    attachment.journey_id = std::string(journey_id);
    attachment.absolute_path = std::move(text);
    attachment.display_name = std::move(name);
    attachment.size_bytes = size;
    attachment.selected_at = selected_at;
    selection.attachments.push_back(std::move(attachment));
  }
  return selection;
}

void make_attachment_thumbnails(FileAttachmentSelection& selection, std::uint64_t pixel_budget) {
  for (FileAttachment& attachment : selection.attachments) {
    if (attachment.size_bytes > kMaxThumbnailFileBytes || pixel_budget == 0) continue;
    // Read once; a file that changed since it was looked at is still held to the bound.
    auto bytes = platform::read_file_bounded(attachment.path, kMaxThumbnailFileBytes);
    // pixel_budget is this function's own copy, lowered by make_thumbnail: it carries over from
    // file to file, not from call to call.
    if (bytes) attachment.thumbnail = make_thumbnail(*bytes, attachment.path, pixel_budget);
  }
}

support::Result<FileAttachmentSelection, std::string> inspect_attachment_paths(
    std::string_view journey_id, const std::vector<fs::path>& paths, const support::Clock& clock) {
  auto selection = resolve_attachment_paths(journey_id, paths, clock);
  if (selection) make_attachment_thumbnails(*selection);
  return selection;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json selection_to_json(const FileAttachmentSelection& selection) {
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const FileAttachment& file : selection.attachments) {
    nlohmann::ordered_json record;
    record["schemaVersion"] = "0.2.0";
    record["attachmentId"] = file.attachment_id;
    record["journeyId"] = file.journey_id;
    record["absolutePath"] = file.absolute_path;
    record["displayName"] = file.display_name;
    record["sizeBytes"] = file.size_bytes;
    record["selectedAt"] = file.selected_at;
    record["kind"] = file.thumbnail ? "image" : "file";
    // A record without a preview has no thumbnail key at all, rather than a null one.
    if (file.thumbnail) {
      nlohmann::ordered_json thumbnail;
      thumbnail["schemaVersion"] = "0.1.0";
      thumbnail["mediaType"] = "image/png";
      thumbnail["dataUrl"] = file.thumbnail->data_url;
      thumbnail["width"] = file.thumbnail->width;
      thumbnail["height"] = file.thumbnail->height;
      record["thumbnail"] = std::move(thumbnail);
    }
    attachments.push_back(std::move(record));
  }
  nlohmann::ordered_json out;
  out["schemaVersion"] = "0.2.0";
  out["maxFiles"] = kMaxAttachedFiles;
  out["attachments"] = std::move(attachments);
  return out;
}

}  // namespace tesselin::attachments
