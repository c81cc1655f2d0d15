/*
 * Turns one document of a Journey workspace into a JSON answer: its text, an image as a data URL,
 * or the reason there is no preview. Paths that do not resolve or leave the root, and failing
 * reads, are errors; folders, oversized files and unknown types are successful answers marked
 * unavailable. The path is checked first, then the file is opened once, and its size and bytes
 * come from that handle.
 */
#include "journeys/document_preview.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "journeys/workspace_paths.h"
#include "platform/read_only_file.h"
#include "support/base64.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kCannotResolve = "Could not resolve the selected Journey document.";
constexpr std::string_view kCannotInspect = "Could not inspect the selected Journey document.";
constexpr std::string_view kCannotRead = "Could not read the selected Journey document.";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// Unset values are left out of an unavailable answer instead of being shown as zero.
struct Metadata {
  std::optional<std::uint64_t> size;  // a regular file's only
  std::optional<std::uint64_t> modified;
};

ordered_json unavailable(std::string_view relative, const Metadata& metadata,
                         std::string_view reason) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "unavailable";
  answer["relativePath"] = relative;
  answer["previewKind"] = "unavailable";
  if (metadata.size) answer["sizeBytes"] = *metadata.size;
  if (metadata.modified) answer["modifiedAt"] = *metadata.modified;
  answer["reason"] = reason;
  return answer;
}

ordered_json ready(std::string_view relative, std::string_view kind, std::string content,
                   const Metadata& metadata) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "ready";
  answer["relativePath"] = relative;
  answer["previewKind"] = kind;
  answer["content"] = std::move(content);
  // The size is set by the time a document is ready, since it is taken right after opening.
  answer["sizeBytes"] = metadata.size.value_or(0);
  if (metadata.modified) answer["modifiedAt"] = *metadata.modified;
  return answer;
}

// Appends to `bytes` from the file until it holds `limit` + 1 bytes or the file ends.
support::Status read_up_to(platform::ReadOnlyFile& file, std::string& bytes, std::uint64_t limit) {
  std::string chunk(64 * 1024, '\0');
  while (bytes.size() <= limit) {
    // The one byte past the limit tells the caller that the file is too long without reading the
    // rest. With a limit of 100,000 the reads ask for 65,536 and then 34,465 bytes, ending at
    // 100,001.
    const auto want = std::min<std::uint64_t>(chunk.size(), limit + 1 - bytes.size());
    auto got = file.read(chunk.data(), static_cast<std::size_t>(want));
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  return {};
}

}  // namespace

support::Result<ordered_json, std::string> read_journey_document(const fs::path& workspace,
                                                                 std::string_view relative_path) {
  auto root = resolve_journey_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  auto checked = normalize_document_relative_path(relative_path);
  if (!checked) return std::unexpected(std::move(checked).error());

  fs::path joined = *root;
  for (const auto& part : document_path_components(*checked)) joined /= part;
  std::error_code error;
  // Looks at the last item itself without following it, so this has to come before the path is
  // made canonical.
  const auto own = fs::symlink_status(joined, error);
  if (error || own.type() == fs::file_type::not_found) return refuse(kCannotResolve);
  if (fs::is_symlink(own)) return refuse("Symbolic-link documents are not available for preview.");
  auto canonical = canonicalize_without_verbatim_prefix(joined);
  if (!canonical) return refuse(kCannotResolve);
  if (!lies_below_root(*root, *canonical)) {
    return refuse("Artifact path is outside the allowed Journey root.");
  }

  // Taken before opening, so the answers for folders and unsupported types can carry the time
  // although they have no size.
  Metadata metadata{.size = std::nullopt, .modified = item_modified_millis(*canonical)};
  auto opened = platform::ReadOnlyFile::open_no_follow(*canonical);
  if (!opened) {
    const std::string& code = opened.error().code;
    if (code == "file_is_folder") return unavailable(relative_path, metadata, "folder");
    // A FIFO, socket or device is shown as nothing the viewer draws, and is never read.
    if (code == "file_not_regular") return unavailable(relative_path, metadata, "unsupported_type");
    return refuse(kCannotInspect);
  }
  auto identity = opened->identity();
  if (!identity) return refuse(kCannotInspect);
  metadata.size = identity->size;

  const std::string_view kind = preview_kind_for_path(*canonical);
  if (kind == "image") {
    if (identity->size > kImagePreviewMaxBytes) {
      return unavailable(relative_path, metadata, "oversized");
    }
    std::string bytes;
    if (!read_up_to(*opened, bytes, kImagePreviewMaxBytes)) return refuse(kCannotRead);
    // The file may have grown since its size was taken, so the bytes actually read are held to the
    // bound too.
    if (bytes.size() > kImagePreviewMaxBytes)
      return unavailable(relative_path, metadata, "oversized");
    const std::string media = std::string(image_media_type(*canonical).value_or("image/png"));
    return ready(relative_path, "image",
                 "data:" + media + ";base64," + support::base64_encode(bytes), metadata);
  }

  std::string bytes;
  if (kind == "unavailable") {
    // One less than the sniff length, because the helper reads one byte past its limit.
    if (!read_up_to(*opened, bytes, kTextSniffBytes - 1)) return refuse(kCannotRead);
    if (bytes.find('\0') != std::string::npos) {
      return unavailable(relative_path, metadata, "unsupported_type");
    }
  }
  // Comes after the sniff, so a large binary file is reported as an unsupported type and not as
  // oversized.
  if (identity->size > kTextPreviewMaxBytes)
    return unavailable(relative_path, metadata, "oversized");
  // Carries on behind the sniffed bytes, which stay in the buffer and count towards the limit.
  if (!read_up_to(*opened, bytes, kTextPreviewMaxBytes)) return refuse(kCannotRead);
  if (bytes.size() > kTextPreviewMaxBytes) return unavailable(relative_path, metadata, "oversized");
  // nlohmann's dump throws by default on strings that are not UTF-8.
  if (!support::is_valid_utf8(bytes)) return unavailable(relative_path, metadata, "invalid_utf8");
  // A file of unknown kind that passed the sniff is shown as plain text.
  return ready(relative_path, kind == "markdown" ? "markdown" : "text", std::move(bytes), metadata);
}

}  // namespace tesselin::journeys
