/*
 * Chooses a base folder for a new Journey, joins the slug to it and reports what stands at that
 * path. The registry's top-level nodes come in as JSON; their loader turns its failures into an
 * empty list so that planning can go on. The planner takes the parent's folder when a parent is
 * given, else a folder shared by the top-level Journeys, else the default root, and refuses a base
 * that exists but is not a plain folder. The answer is a snapshot, and the disk may change before
 * the folder is made.
 */
#include "journeys/new_journey_folder_plan.h"

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "journeys/journey_registry.h"
#include "ostrel_host/host_calls.h"
#include "support/json_reader.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;

// Returned as an unexpected so that it converts into the Result of either caller, whatever value
// type that holds.
std::unexpected<std::string> could_not_read(const fs::path& path, const std::error_code& ec) {
  return std::unexpected("Could not read " + path.string() + ": " + ec.message());
}

// A node's projectPath as a folder, "~" and "~/" read against the profile folder; nothing
// for a node without one.
std::optional<fs::path> expanded_project_path(const nlohmann::json& node,
                                              const fs::path& profile_folder) {
  if (!node.is_object()) return std::nullopt;
  const auto path = node.find("projectPath");
  if (path == node.end() || !path->is_string()) return std::nullopt;
  return expand_home_relative_path(path->get_ref<const std::string&>(), profile_folder);
}

// The one canonical folder that holds the folders of every top-level Journey that has one;
// nothing when none has a folder, or when any of them fails a check, or two differ.
std::optional<fs::path> shared_root_folder(const nlohmann::json& roots,
                                           const JourneyFolderLimits& limits,
                                           const fs::path& profile_folder) {
  if (!roots.is_array()) return std::nullopt;
  std::optional<fs::path> shared;
  for (const auto& node : roots) {
    const auto folder = expanded_project_path(node, profile_folder);
    // A Journey without a folder has no say in the shared root.
    if (!folder) continue;
    // A relative path would depend on the process's current folder, and a root such as "/" is its
    // own parent, so neither can point to a shared folder.
    if (!folder->is_absolute() || !folder->has_parent_path() || folder->parent_path() == *folder) {
      return std::nullopt;
    }
    auto parent = check_chosen_journey_folder(folder->parent_path(), limits);
    if (!parent) return std::nullopt;
    // The checked parents are compared, not the folders. /work/a and /work/b agree on /work, while
    // adding /play/c gives no shared folder at all, not the most common one.
    if (shared && *shared != *parent) return std::nullopt;
    shared = std::move(*parent);
  }
  return shared;
}

}  // namespace

std::string_view to_json_name(GroundFolderSource source) {
  switch (source) {
    case GroundFolderSource::chosen:
      return "chosen";
    case GroundFolderSource::inside_parent:
      return "inside_parent";
    case GroundFolderSource::shared_root:
      return "shared_root";
    // The last enumerator leaves the switch for the final return, so there is a value on each
    // path, and without a default label a compiler can warn about an enumerator that is not
    // listed.
    case GroundFolderSource::default_root:
      break;
  }
  return "default_root";
}

std::string_view to_json_name(GroundFolderExisting existing) {
  switch (existing) {
    case GroundFolderExisting::nothing:
      return "nothing";
    case GroundFolderExisting::empty_folder:
      return "empty_folder";
    case GroundFolderExisting::folder_with_files:
      return "folder_with_files";
    case GroundFolderExisting::not_a_folder:
      return "not_a_folder";
    case GroundFolderExisting::link:
      break;
  }
  return "link";
}

nlohmann::json load_ground_registry_roots(const ostrel_host::HostAccess& host) {
  // A stale or missing registry only makes the plan fall back to the default root.
  (void)refresh_journey_registry_from_host(host);
  // Read after the refresh so that a fresh registry is used when there is one; otherwise an older
  // local file still serves.
  auto text = load_journey_registry(host.app_data_root);
  if (!text || !*text) return nlohmann::json::array();
  auto document = support::parse_json_strict(**text);
  if (!document || !document->is_object()) return nlohmann::json::array();
  const auto roots = document->find("roots");
  if (roots == document->end() || !roots->is_array()) return nlohmann::json::array();
  // Returns a copy, since the parsed document ends with this function.
  return *roots;
}

support::Result<GroundFolderExisting, std::string> inspect_existing_folder(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, so a link is reported as a link even when its target is missing.
  const auto status = fs::symlink_status(path, ec);
  if (ec) {
    // The second code arises when a part of the path is a file, as in /work/notes.txt/trip, where
    // nothing can exist either.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return GroundFolderExisting::nothing;
    }
    return could_not_read(path, ec);
  }
  if (status.type() == fs::file_type::not_found) return GroundFolderExisting::nothing;
  // Has to come before the folder test: the status of a link is not that of a folder, and a link
  // would be reported as not_a_folder.
  if (fs::is_symlink(status)) return GroundFolderExisting::link;
  if (!fs::is_directory(status)) return GroundFolderExisting::not_a_folder;
  fs::directory_iterator entries(path, ec);
  // After an error the iterator equals the end iterator, so without this test an unreadable folder
  // would pass for an empty one.
  if (ec) return could_not_read(path, ec);
  // One entry is enough to decide, and hidden files count.
  return entries == fs::directory_iterator() ? GroundFolderExisting::empty_folder
                                             : GroundFolderExisting::folder_with_files;
}

support::Result<NewJourneyFolderPlan, std::string> plan_new_journey_folder(
    std::string_view slug, const std::optional<std::string>& parent_id, const nlohmann::json& roots,
    const JourneyFolderLimits& limits, const fs::path& profile_folder) {
  // Checked before the slug is joined below, because joining an absolute path would replace the
  // base instead of extending it.
  if (auto named = check_journey_folder_name(slug); !named) {
    return std::unexpected(std::move(named).error());
  }
  fs::path base;
  GroundFolderSource source = GroundFolderSource::default_root;
  // A given parent settles the base: if no candidate can be made from it, the plan fails and does
  // not fall back to the shared or default root.
  if (parent_id) {
    std::optional<fs::path> configured;
    if (roots.is_array()) {
      if (auto path = find_journey_project_path(roots, *parent_id)) {
        configured = expand_home_relative_path(*path, profile_folder);
      }
    }
    auto candidate = journey_folder_candidate(*parent_id, configured, limits, profile_folder);
    if (!candidate) return std::unexpected(std::move(candidate).error());
    // Takes the folder from whichever alternative the candidate holds, so each alternative needs a
    // member of that name and of the same type.
    base = std::visit([](const auto& chosen) { return chosen.folder; }, *candidate);
    source = GroundFolderSource::inside_parent;
  } else if (auto shared = shared_root_folder(roots, limits, profile_folder)) {
    base = std::move(*shared);
    source = GroundFolderSource::shared_root;
  } else {
    base = profile_folder / kDefaultJourneysFolderName;
  }

  std::error_code ec;
  const auto status = fs::symlink_status(base, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return could_not_read(base, ec);
  }
  // A base that does not exist yet is accepted, as the default root may not have been made so far.
  if (!ec && status.type() != fs::file_type::not_found) {
    if (fs::is_symlink(status)) {
      return std::unexpected(base.string() +
                             " is a link, and a Journey's folder is not made through a link.");
    }
    if (!fs::is_directory(status)) return std::unexpected(base.string() + " is not a folder.");
  }

  fs::path folder = base / std::string(slug);
  auto existing = inspect_existing_folder(folder);
  if (!existing) return std::unexpected(std::move(existing).error());
  // Something already at the path is not an error here; it is passed on in the plan for the caller
  // to judge.
  return NewJourneyFolderPlan{std::move(folder), source, *existing};
}

}  // namespace tesselin::journeys
