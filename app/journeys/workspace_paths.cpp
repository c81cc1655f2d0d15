/*
 * Finds the real folder of a Journey workspace, checks relative paths asked for inside it, and
 * lists one folder level as JSON. A listing resolves the root first, then checks the requested
 * path as text, walks it on disk looking for links, and confirms that the result still lies below
 * the root. Containment is decided by comparing whole path names, which is only sound for paths
 * already resolved. A listing that cannot be completed returns a fixed error text, not a partial
 * result.
 */
#include "journeys/workspace_paths.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "platform/files.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kOutsideVisible =
    "Artifact path is outside the visible Journey workspace.";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// Splits at "/" and "\" alike, keeping empty parts so the caller can refuse them.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final part is pushed as well:
  // "a//b" gives "a", "" and "b", and an empty text gives one empty part. The parts are views into
  // the text, which must outlive them.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == '/' || text[at] == '\\') {
      parts.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The names of a path below its root, without the empty one a trailing separator leaves.
std::vector<fs::path> names_of(const fs::path& path) {
  // "/w/a/" is walked as "/", "w", "a" and an empty name; dropping the last makes it equal to
  // "/w/a".
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Gives the names left after the root, an empty list when both are the same, and nothing when the
// item is elsewhere. Whole names are compared, so "/w/ab" is not below "/w/a", although its text
// starts that way. Nothing is resolved here: ".." and links are taken as plain names.
std::optional<std::vector<fs::path>> names_below(const fs::path& root, const fs::path& item) {
  const auto root_names = names_of(root);
  auto item_names = names_of(item);
  // Must come before std::equal, which reads as many names from the item as the root has.
  if (root_names.size() > item_names.size()) return std::nullopt;
  if (!std::equal(root_names.begin(), root_names.end(), item_names.begin())) return std::nullopt;
  item_names.erase(item_names.begin(),
                   item_names.begin() + static_cast<std::ptrdiff_t>(root_names.size()));
  return item_names;
}

// "a.tar.gz" gives "gz"; ".profile" and "notes" give an empty text, because a leading dot does not
// start an extension.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<std::uint64_t> modified_millis_of(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The file clock may count from another starting point than the system clock, so the time is
  // converted before it is used as milliseconds since 1970.
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // A time before 1970 is negative and would turn into a huge number as an unsigned value.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Keeps the sort keys beside the finished JSON, so that sorting need not look inside it.
struct ListedNode {
  bool folder = false;
  std::string name;
  json value;
};

}  // namespace

support::Result<fs::path, std::string> resolve_journey_workspace_root(const fs::path& workspace) {
  auto root = canonicalize_without_verbatim_prefix(workspace);
  if (!root) return refuse("Could not resolve the selected Journey workspace.");
  // Resolving succeeds for a plain file too, so being a folder is checked separately.
  if (!platform::is_folder_following_links(*root)) {
    return refuse("The selected Journey workspace is not a directory.");
  }
  return std::move(*root);
}

// Checks the text alone and never touches the disk. The accepted text is returned as it came, so
// "docs\a.md" keeps its backslash, and callers must split it at both separators.
support::Result<std::string, std::string> normalize_document_relative_path(std::string_view text) {
  // A NUL would end the path early once it is passed to the system as a C string.
  if (support::trim_white_space(text).empty() || text.find('\0') != std::string_view::npos) {
    return refuse("Document relative path is required.");
  }
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  if (copy.starts_with('/') ||
      (copy.size() > 2 && is_ascii_letter(copy[0]) && copy[1] == ':' && copy[2] == '/')) {
    return refuse(kOutsideVisible);
  }
  const auto parts = split_components(copy);
  // An empty part comes from a doubled or trailing separator, as in "a//b" or "a/". Refusing ".."
  // here means that no accepted path climbs by its own text.
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return refuse(kOutsideVisible);
  }
  // A drive prefix ("C:x") is no plain name, whatever the system reading it.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    return refuse(kOutsideVisible);
  }
  // A hidden name anywhere in the path is refused, so "docs/.cache/x" cannot be asked for directly
  // although listings leave ".cache" out.
  for (std::string_view part : parts) {
    if (is_hidden_documentation_name(part)) return refuse(kOutsideVisible);
  }
  return std::string(text);
}

// The names match exactly and by case: "build" is hidden, "Build" and "builds" are not. The rule
// covers files as well as folders.
bool is_hidden_documentation_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  static constexpr std::array<std::string_view, 8> kHidden = {
      "deps", "dist", "venv", "build", "coverage", "incremental", "__pycache__", "node_modules"};
  return std::find(kHidden.begin(), kHidden.end(), name) != kHidden.end();
}

std::vector<std::string> collect_path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty()) continue;
    // The root separator is given as a backslash, not a slash; the other parts are plain names.
    if (text == "/") {
      out.emplace_back("\\");
    } else {
      out.push_back(support::to_valid_utf8_lossy(text));
    }
  }
  return out;
}

support::Result<std::string, std::string> documentation_relative_path(const fs::path& root,
                                                                      const fs::path& item) {
  const auto below = names_below(root, item);
  if (!below) return refuse("Documentation item escaped the allowed root.");
  // Rebuilt from the names below the root, so it has no root part: for root "/w" and item
  // "/w/docs/a.md" the result is "docs/a.md".
  fs::path rest;
  for (const auto& name : *below) rest /= name;
  std::string joined;
  for (const auto& component : collect_path_components(rest)) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  // This is the root itself, which lies within bounds but has no path to give.
  if (joined.empty()) return refuse("Documentation item has no relative path.");
  return joined;
}

// Expects text that has already been checked, since empty or ".." parts would be passed on as they
// are. The parts are copied and do not depend on the argument's lifetime.
std::vector<std::string> document_path_components(std::string_view checked) {
  std::vector<std::string> out;
  for (std::string_view part : split_components(checked)) out.emplace_back(part);
  return out;
}

// The root is not below itself, so equal paths give false.
bool lies_below_root(const fs::path& root, const fs::path& item) {
  const auto below = names_below(root, item);
  return below && !below->empty();
}

std::optional<std::uint64_t> item_modified_millis(const fs::path& path) {
  return modified_millis_of(path);
}

std::string_view preview_kind_for_path(const fs::path& path) {
  const std::string extension = extension_of(path);
  if (support::is_valid_utf8(extension)) {
    const std::string lower = support::to_ascii_lower(extension);
    if (lower == "md" || lower == "markdown") return "markdown";
    if (lower == "txt") return "text";
  }
  // Image kinds come from image_media_type, so an extension added there becomes previewable here
  // as well.
  return image_media_type(path) ? "image" : "unavailable";
}

// Decided by the extension in any ASCII letter case; the file is not opened to see what it holds.
std::optional<std::string_view> image_media_type(const fs::path& path) {
  const std::string lower = support::to_ascii_lower(extension_of(path));
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  if (lower == "gif") return "image/gif";
  if (lower == "svg") return "image/svg+xml";
  return std::nullopt;
}

// Lists a single level. A folder comes back with no children and "childrenLoaded" false, and its
// "relativePath" can be passed in again to list the next level. An absent or blank path means the
// root.
support::Result<json, std::string> list_journey_documentation(
    const fs::path& workspace, const std::optional<std::string>& relative_path) {
  auto root = resolve_journey_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  fs::path folder = *root;
  if (relative_path && !support::trim_white_space(*relative_path).empty()) {
    auto checked = normalize_document_relative_path(*relative_path);
    if (!checked) return std::unexpected(std::move(checked).error());
    const auto parts = split_components(*checked);
    // Counts the names in the request, before anything on disk is looked at.
    if (parts.size() > kDocumentationMaxDepth) {
      return refuse("Journey workspace hierarchy exceeds the bounded depth limit.");
    }
    fs::path walked = *root;
    // Each step is examined without following links, from the root down. Resolving the whole path
    // at once would pass silently through a link in the middle.
    for (std::string_view part : parts) {
      walked /= std::string(part);
      std::error_code error;
      const auto status = fs::symlink_status(walked, error);
      if (error || status.type() == fs::file_type::not_found) {
        return refuse("Could not resolve the selected Journey folder.");
      }
      if (fs::is_symlink(status)) {
        return refuse("Symbolic-link folders are outside the Artifacts boundary.");
      }
    }
    auto canonical = canonicalize_without_verbatim_prefix(walked);
    if (!canonical) return refuse("Could not resolve the selected Journey folder.");
    // Checked on the resolved path, after the walk. A request that names a file ends here too,
    // with the same text.
    if (!names_below(*root, *canonical) || !platform::is_folder_following_links(*canonical)) {
      return refuse("Artifact folder is outside the allowed Journey root.");
    }
    folder = std::move(*canonical);
  }

  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return refuse("Could not read the Journey documentation hierarchy.");
  std::vector<ListedNode> nodes;
  std::size_t count = 0;
  for (auto at = entries; at != fs::directory_iterator();) {
    // Entries are counted before the hidden ones are dropped, so these use up the limit as well.
    // Exactly the limit is accepted; one more refuses the whole listing and does not cut it short.
    if (++count > kDocumentationMaxEntries) {
      return refuse("Journey workspace directory exceeds the bounded entry limit.");
    }
    const fs::directory_entry& entry = *at;
    const auto status = entry.symlink_status(error);
    if (error) return refuse("Could not read a Journey documentation entry.");
    const std::string name = support::to_valid_utf8_lossy(entry.path().filename().string());
    if (!is_hidden_documentation_name(name) && !fs::is_symlink(status)) {
      auto canonical = canonicalize_without_verbatim_prefix(entry.path());
      if (!canonical) return refuse("Could not resolve a Journey documentation entry.");
      auto relative = documentation_relative_path(*root, *canonical);
      if (!relative) return std::unexpected(std::move(relative).error());
      // The status was taken without following links, and links are already left out, so this
      // describes the entry itself.
      const bool is_folder = fs::is_directory(status);
      json node = {{"relativePath", *relative},
                   {"name", name},
                   {"kind", is_folder ? "folder" : "file"},
                   {"previewKind", is_folder ? "unavailable" : preview_kind_for_path(*canonical)},
                   {"children", json::array()},
                   {"childrenLoaded", !is_folder}};
      if (!is_folder) {
        // Only a regular file has a size to read; a FIFO or device is never opened.
        std::uint64_t size = 0;
        if (fs::is_regular_file(status)) {
          const auto bytes = fs::file_size(entry.path(), error);
          // A size that cannot be read stays 0 and does not fail the listing. The error left
          // behind is overwritten by the increment below.
          if (!error) size = bytes;
        }
        node["sizeBytes"] = size;
      }
      if (auto modified = modified_millis_of(entry.path())) node["modifiedAt"] = *modified;
      nodes.push_back({is_folder, name, std::move(node)});
    }
    // The plain ++ would throw on a failure. A failed increment also leaves the iterator at the
    // end, so without the check a half-read folder would pass for a complete one.
    at.increment(error);
    if (error) return refuse("Could not read a Journey documentation entry.");
  }
  // Folders come first, then names regardless of case. Names that differ only in case fall back to
  // their exact bytes, so "README" precedes "readme" whatever order the system listed them in.
  std::stable_sort(nodes.begin(), nodes.end(), [](const ListedNode& a, const ListedNode& b) {
    if (a.folder != b.folder) return a.folder;
    const std::string la = support::to_lower_full(a.name);
    const std::string lb = support::to_lower_full(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  json items = json::array();
  for (auto& node : nodes) items.push_back(std::move(node.value));
  std::string label = support::to_valid_utf8_lossy(folder.filename().string());
  // The last name is empty when the folder is the file system root.
  if (label.empty()) label = "Journey";
  // The status is worked out before the items are moved, as a braced list is evaluated from left
  // to right; moving them first would make it "empty". A folder with only hidden entries or links
  // is "empty" too.
  return json{{"status", items.empty() ? "empty" : "ready"},
              {"rootLabel", label},
              {"items", std::move(items)}};
}

}  // namespace tesselin::journeys
