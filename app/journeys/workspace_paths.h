// The path rules of a Journey's registered workspace, shared by every reader of it (the
// documentation tree, previews, the chat's local references and attachments), and the
// listing of one folder of the documentation tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::size_t kDocumentationMaxDepth = 16;
inline constexpr std::size_t kDocumentationMaxEntries = 10'000;

// The canonical workspace folder: "Could not resolve the selected Journey workspace." when
// it cannot be made canonical, "The selected Journey workspace is not a directory." when it
// is no folder.
support::Result<std::filesystem::path, std::string> resolve_journey_workspace_root(
    const std::filesystem::path& workspace);

// The text as sent when it names an item below the root by plain, visible names ("/" and
// "\" both separate); "Document relative path is required." for a blank text or one with a
// NUL, else "Artifact path is outside the visible Journey workspace.".
support::Result<std::string, std::string> normalize_document_relative_path(std::string_view text);

// The names the tree leaves out and relative paths may not name: a leading "." and a few
// build and package folders, compared exactly.
bool is_hidden_documentation_name(std::string_view name);

// The path's components as texts: the root as "\", "." and ".." as they are, names made
// valid UTF-8.
std::vector<std::string> collect_path_components(const std::filesystem::path& path);

// The "/"-joined components of `item` below `root`, both canonical.
support::Result<std::string, std::string> documentation_relative_path(
    const std::filesystem::path& root, const std::filesystem::path& item);

// The components of a relative path that normalize_document_relative_path accepted, split
// at "/" and "\" alike.
std::vector<std::string> document_path_components(std::string_view checked);

// True when `item` lies below `root` (both canonical), compared name by name; `root` itself
// is not below it.
bool lies_below_root(const std::filesystem::path& root, const std::filesystem::path& item);

// Milliseconds since 1970 of the item's last write, links followed; nothing before 1970 or
// when it cannot be read.
std::optional<std::uint64_t> item_modified_millis(const std::filesystem::path& path);

// "markdown", "text", "image" or "unavailable", by the last name's extension.
std::string_view preview_kind_for_path(const std::filesystem::path& path);
std::optional<std::string_view> image_media_type(const std::filesystem::path& path);

// One folder of the workspace's documentation tree (`relative_path` blank or absent: the
// root), as {status, rootLabel, items}.
support::Result<nlohmann::json, std::string> list_journey_documentation(
    const std::filesystem::path& workspace, const std::optional<std::string>& relative_path);

}  // namespace tesselin::journeys
