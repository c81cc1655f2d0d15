#include "journeys/journey_canvas.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "journeys/workspace_paths.h"
#include "platform/read_only_file.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// What one look at the canvas file found; the answer is built from it in its fixed order.
struct CanvasLook {
  std::string status;
  std::string reason;
  std::string content;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
};

CanvasLook unavailable(std::string reason) {
  CanvasLook look;
  look.status = "unavailable";
  look.reason = std::move(reason);
  return look;
}

CanvasLook undrawn() {
  CanvasLook look;
  look.status = "undrawn";
  return look;
}

// Present when the entry itself (not followed) is there and is neither a link nor a folder;
// its content is never read.
bool instructions_present(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return false;
  return !fs::is_symlink(status) && !fs::is_directory(status);
}

CanvasLook look_at_canvas(const fs::path& root) {
  const fs::path path = root / kCanvasFileName;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return undrawn();
  if (fs::is_symlink(status)) return unavailable("symlink");
  // A FIFO, socket or device is no drawing, and opening a FIFO for reading would wait for
  // a writer while the command lock is held.
  if (!fs::is_regular_file(status)) return unavailable("unsupported_type");
  auto canonical = canonicalize_without_verbatim_prefix(path);
  if (!canonical) return undrawn();
  if (!lies_below_root(root, *canonical)) return unavailable("symlink");

  auto file = platform::ReadOnlyFile::open(*canonical);
  if (!file) {
    const auto& code = file.error().code;
    return unavailable(code == "file_is_folder" || code == "file_not_regular" ? "unsupported_type"
                                                                              : "unreadable");
  }
  auto identity = file->identity();
  if (!identity) return unavailable("unreadable");
  if (identity->size > kCanvasMaxBytes) return unavailable("oversized");
  std::string content;
  content.resize(static_cast<std::size_t>(kCanvasMaxBytes) + 1);
  std::size_t filled = 0;
  while (filled < content.size()) {
    auto read = file->read(content.data() + filled, content.size() - filled);
    if (!read) return unavailable("unreadable");
    if (*read == 0) break;
    filled += *read;
  }
  // It grew past the limit after its size was read.
  if (filled > kCanvasMaxBytes) return unavailable("oversized");
  content.resize(filled);
  if (!support::is_valid_utf8(content)) return unavailable("invalid_utf8");
  CanvasLook drawn;
  drawn.status = "drawn";
  drawn.content = std::move(content);
  drawn.size = identity->size;
  drawn.modified = item_modified_millis(*canonical);
  return drawn;
}

}  // namespace

ordered_json read_journey_canvas(const fs::path& root) {
  CanvasLook look = look_at_canvas(root);
  ordered_json answer{
      {"status", look.status},
      {"relativePath", kCanvasFileName},
      {"instructionsRelativePath", kCanvasInstructionsFileName},
      {"instructionsPresent", instructions_present(root / kCanvasInstructionsFileName)},
  };
  if (look.status == "unavailable") answer["reason"] = std::move(look.reason);
  if (look.status == "drawn") {
    answer["content"] = std::move(look.content);
    answer["sizeBytes"] = look.size;
    if (look.modified) answer["modifiedAt"] = *look.modified;
  }
  return answer;
}

}  // namespace tesselin::journeys
