/*
 * Checks the projection manifest in a Journey's workspace and turns what it finds into messages
 * for the page. manifest_ids runs its checks in order and stops at the first that fails, giving
 * either the ids or one message; read_journey_projection_manifest builds the answer from that. The
 * projections themselves are not loaded: their three slots are null in every answer and only
 * `errors` varies. A failure therefore arrives in that list and not as a separate error.
 */
#include "journeys/journey_projections.h"

#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "journeys/workspace_paths.h"
#include "platform/read_only_file.h"
#include "support/json_reader.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kOperational = "velmor:operational";
constexpr std::string_view kTactical = "tesselin-synthesis:tactical";
constexpr std::string_view kStrategic = "tesselin-synthesis:strategic";
constexpr std::string_view kCanvasNotice = "The Canvas is not available in Tesselin yet.";
constexpr std::string_view kNoOperational =
    "The current Operational Journey projection is unavailable.";
constexpr std::string_view kCannotInspect = "Could not inspect the Journey projection manifest.";
// Also given when the manifest is a folder or another kind of file that is not regular.
constexpr std::string_view kUnavailable =
    "Journey projection manifest is unavailable or oversized.";
constexpr std::string_view kInvalid = "Journey projection manifest is invalid.";

// The ids the manifest names, or the one message that ends the reading.
using IdsOrMessage = std::variant<std::set<std::string>, std::string>;

IdsOrMessage manifest_ids(const fs::path& workspace, std::string_view journey_id) {
  auto root = resolve_journey_workspace_root(workspace);
  if (!root) return std::move(root).error();
  const fs::path folder = *root / ".ostrel";
  const fs::path projections = folder / "projections";
  const fs::path manifest = projections / "current.json";
  std::error_code error;
  // Nothing there (a dangling link included) is a Journey with no projections.
  if (const auto status = fs::status(manifest, error); error || !fs::exists(status)) {
    // An empty set is a success, so the answer then holds just the message about the missing
    // Operational projection.
    return std::set<std::string>();
  }
  // The status call above followed links, while symlink_status looks at each step itself. The two
  // folders are checked as well, because a link there would lead elsewhere even when
  // `current.json` is a plain file.
  for (const fs::path& step : {folder, projections, manifest}) {
    const auto status = fs::symlink_status(step, error);
    if (error) return std::string(kCannotInspect);
    if (fs::is_symlink(status))
      return std::string("Journey projection state cannot use symbolic links.");
  }
  auto canonical = canonicalize_without_verbatim_prefix(manifest);
  if (!canonical) return std::string("Could not resolve the Journey projection manifest.");
  // The resolved path is the one compared with the root, and the same path is opened below.
  if (!lies_below_root(*root, *canonical)) {
    return std::string("Journey projection manifest escaped the registered Journey.");
  }
  // Opened without waiting on a FIFO, and refused unless it is a regular file.
  auto file = platform::ReadOnlyFile::open(*canonical);
  if (!file) {
    const auto& code = file.error().code;
    if (code == "file_is_folder" || code == "file_not_regular") return std::string(kUnavailable);
    return std::string(kCannotInspect);
  }
  auto identity = file->identity();
  if (!identity) return std::string(kCannotInspect);
  // Refuses by the reported size before the buffer is allocated. The count after the loop checks
  // again, since the file can grow between the two.
  if (identity->size > kProjectionManifestMaxBytes) return std::string(kUnavailable);
  // One byte more than the limit: if that byte is filled, the file is too large. Without it, a
  // file of exactly the limit could not be told from a longer one.
  std::string text(static_cast<std::size_t>(kProjectionManifestMaxBytes) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto read = file->read(text.data() + filled, text.size() - filled);
    if (!read) return std::string("Could not read the Journey projection manifest.");
    // A read may give fewer bytes than asked for, so only zero counts as the end of the file.
    if (*read == 0) break;
    filled += *read;
  }
  if (filled > kProjectionManifestMaxBytes) return std::string(kUnavailable);
  // Cuts off the unused zero bytes, so the parser sees only what was read.
  text.resize(filled);
  auto document = support::parse_json_strict(text);
  if (!document) return std::string(kInvalid);
  const auto owner = document->is_object() ? document->find("journeyId") : document->end();
  // is_object is tested first, so `owner` is not dereferenced for an array or a plain value. Such
  // a document gets the message below, as does one whose `journeyId` is absent or not a string.
  if (!document->is_object() || owner == document->end() || !owner->is_string() ||
      owner->get_ref<const std::string&>() != journey_id) {
    return std::string("Journey projection manifest belongs to another Journey.");
  }
  const auto named = document->find("projections");
  // An empty `projections` object passes and gives no ids; an absent one makes the manifest
  // invalid.
  if (named == document->end() || !named->is_object()) return std::string(kInvalid);
  return collect_projection_ids(*named);
}

}  // namespace

std::set<std::string> collect_projection_ids(const json& projections) {
  std::set<std::string> ids;
  if (!projections.is_object()) return ids;
  // Only the keys count: an id whose value is null is still present.
  for (const auto& [name, value] : projections.items()) ids.insert(name);
  return ids;
}

ordered_json read_journey_projection_manifest(const fs::path& workspace,
                                              std::string_view journey_id) {
  ordered_json errors = ordered_json::array();
  IdsOrMessage found = manifest_ids(workspace, journey_id);
  if (auto* message = std::get_if<std::string>(&found)) {
    errors.push_back(std::move(*message));
  } else {
    const auto& ids = std::get<std::set<std::string>>(found);
    // One notice for each known projection present: none of them can be shown here yet.
    for (std::string_view known : {kOperational, kTactical, kStrategic}) {
      if (ids.contains(std::string(known))) errors.push_back(kCanvasNotice);
    }
    // With the operational and tactical ids present, the list is the Canvas notice twice. With the
    // tactical one alone, it is the notice once and then this message.
    if (!ids.contains(std::string(kOperational))) errors.push_back(kNoOperational);
  }
  // ordered_json keeps the keys in the order written here.
  return ordered_json{{"journeyId", journey_id},
                      {"operational", nullptr},
                      {"tactical", nullptr},
                      {"strategic", nullptr},
                      {"errors", std::move(errors)}};
}

}  // namespace tesselin::journeys
