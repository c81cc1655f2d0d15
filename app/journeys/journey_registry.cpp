/*
 * Keeps the registry file of Journeys: a refresh asks the host for its tree, turns that into
 * registry text and publishes it, and lookups later read the file to find one Journey's folder.
 * Text passes parse_refreshed_journey_registry when built from a tree, again before it is written
 * and once more when read back, so one set of rules governs what is published. Loading and lookup
 * do not repeat those checks in full. Failures come back as sentences in the Result, and a
 * process-wide lock keeps publishes apart.
 */
#include "journeys/journey_registry.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_store_files.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Every publisher takes it, the refresh of a turn's worker outside the command lock too.
std::mutex& publish_lock() {
  // One lock for the process, whatever the folder, so publishes to different homes wait for each
  // other too. It is not recursive: nothing called under it may publish.
  static std::mutex lock;
  return lock;
}

bool is_text(const json& value) {
  // The type test must come first, as get_ref throws on a value that is not a string.
  return value.is_string() &&
         !support::trim_white_space(value.get_ref<const std::string&>()).empty();
}

bool has_string(const json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// Accepts two forms: "0.1.0" as it stands, and "0.2.0" only with a sourceVersion string of exactly
// 64 bytes, of which nothing but the length is looked at. syncedAt need only be non-empty; it is
// not parsed as a time.
bool registry_authority_holds(const json& document) {
  if (!document.is_object()) return false;
  const auto version = document.find("schemaVersion");
  if (version == document.end() || !version->is_string()) return false;
  const std::string& schema = version->get_ref<const std::string&>();
  if (schema == "0.2.0") {
    const auto source_version = document.find("sourceVersion");
    if (source_version == document.end() || !source_version->is_string() ||
        source_version->get_ref<const std::string&>().size() != 64) {
      return false;
    }
  } else if (schema != "0.1.0") {
    return false;
  }
  if (!has_string(document, "source", "ostrel")) return false;
  const auto synced = document.find("syncedAt");
  return synced != document.end() && synced->is_string() &&
         !synced->get_ref<const std::string&>().empty();
}

}  // namespace

support::Result<fs::path, std::string> journey_registry_path(const fs::path& app_data_root) {
  auto folder = journey_home_data_dir(app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  return *folder / kJourneyRegistryFileName;
}

support::Result<std::optional<std::string>, std::string> load_journey_registry(
    const fs::path& app_data_root) {
  auto path = journey_registry_path(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = platform::read_file_bounded(*path, kJourneyRegistryMaxBytes);
  if (!text) {
    if (text.error().code == "file_missing") return std::optional<std::string>();
    return refuse("Could not load Journey registry: " + file_error_text(text.error()));
  }
  // The text goes out as read; no rule of the format has been checked here.
  return std::optional<std::string>(std::move(*text));
}

// Walks depth-first with `count` and `seen` shared by the whole recursion, so the entry limit and
// the ban on duplicate ids hold across the document and not per list. The caller must have made
// sure that `nodes` is an array.
support::Result<void, std::string> check_journey_registry_tree(const json& nodes, std::size_t level,
                                                               std::size_t& count,
                                                               std::set<std::string>& seen) {
  // Tested before the list is walked, so even an empty children list on a level 16 node is
  // refused: it opens level 17. Roots are level 0, and this also bounds the recursion.
  if (level > kJourneyRegistryMaxLevel) return refuse("Refreshed Journey registry is too deep.");
  for (const json& node : nodes) {
    // Counts before looking at the node: the 10,000th passes and the 10,001st is refused.
    if (++count > kJourneyRegistryMaxNodes) {
      return refuse("Refreshed Journey registry has too many entries.");
    }
    if (!node.is_object()) return refuse("Refreshed Journey registry contains an invalid id.");
    const auto id = node.find("id");
    if (id == node.end() || !is_text(*id)) {
      return refuse("Refreshed Journey registry contains an invalid id.");
    }
    // Ids are stored untrimmed, so "a" and " a" are two ids, matching the exact comparison in
    // find_journey_project_path.
    if (!seen.insert(id->get<std::string>()).second) {
      return refuse("Refreshed Journey registry contains duplicate ids.");
    }
    const auto name = node.find("name");
    if (name == node.end() || !is_text(*name)) {
      return refuse("Refreshed Journey registry contains an invalid name.");
    }
    const auto children = node.find("children");
    if (children != node.end()) {
      // A node without the member is a leaf, but null or any other non-array value in it is
      // refused.
      if (!children->is_array()) return refuse("Refreshed Journey children are invalid.");
      if (auto checked = check_journey_registry_tree(*children, level + 1, count, seen); !checked) {
        return checked;
      }
    }
  }
  return {};
}

support::Result<json, std::string> parse_refreshed_journey_registry(std::string_view text) {
  // Comes first so that oversized text is never parsed; a text of exactly the limit passes.
  if (text.size() > kJourneyRegistryMaxBytes) {
    return refuse("Refreshed Journey registry is oversized.");
  }
  auto document = support::parse_json_strict(text);
  if (!document) return refuse("Refreshed Journey registry is invalid JSON.");
  if (!registry_authority_holds(*document)) {
    return refuse("Refreshed Journey registry authority is invalid.");
  }
  const auto roots = document->find("roots");
  if (roots == document->end() || !roots->is_array()) {
    return refuse("Refreshed Journey registry roots are invalid.");
  }
  std::size_t count = 0;
  std::set<std::string> seen;
  if (auto checked = check_journey_registry_tree(*roots, 0, count, seen); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::move(*document);
}

support::Result<std::string, std::string> journey_tree_to_registry(const json& tree,
                                                                   std::string_view synced_at) {
  const bool is_object = tree.is_object();
  if (!is_object || !tree.contains("roots") || !tree.at("roots").is_array()) {
    return refuse("Ostrel returned a Journey tree without roots.");
  }
  if (!tree.contains("findings") || !tree.at("findings").is_array()) {
    return refuse("Ostrel returned a Journey tree without findings.");
  }
  json document = {{"schemaVersion", "0.1.0"},
                   {"source", "ostrel"},
                   {"syncedAt", synced_at},
                   {"roots", tree.at("roots")}};
  // The tree must bring the list even when it is empty, but an empty one is left out of the
  // registry.
  if (!tree.at("findings").empty()) document["findings"] = tree.at("findings");
  std::string text = support::write_json_compact(document);
  // The tree's nodes have not been looked at until now; this also catches a tree whose text comes
  // out over the size limit.
  if (auto checked = parse_refreshed_journey_registry(text); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return text;
}

support::Result<std::string, std::string> publish_journey_registry(const fs::path& home_data_dir,
                                                                   std::string_view text) {
  // Checked before the lock and before any folder is made, so a refused text leaves the disk as it
  // was.
  if (auto checked = parse_refreshed_journey_registry(text); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Held until the read-back is done. Released after the write, it would let another publish slip
  // in and its text be answered as this one's.
  const std::lock_guard guard(publish_lock());
  if (auto made = platform::ensure_folder_tree(home_data_dir); !made) {
    return refuse("Could not prepare Journey registry storage: " + file_error_text(made.error()));
  }
  const fs::path target = home_data_dir / kJourneyRegistryFileName;
  switch (platform::inspect_entry(target)) {
    case platform::EntryKind::missing:
    case platform::EntryKind::regular_file:
      break;
    case platform::EntryKind::error:
      return refuse("Could not publish Journey registry: " + target.string() +
                    " cannot be inspected.");
    default:
      // A folder, a link (even one leading nowhere) or a device is never replaced.
      return refuse("Journey registry target is not a safe file.");
  }
  if (auto written = platform::write_file_staged(target, text); !written) {
    // The entry may have changed since it was inspected; the writer's refusals of the same kinds
    // of target get the same sentence.
    const std::string& code = written.error().code;
    if (code == "file_is_folder" || code == "file_is_link" || code == "file_not_regular") {
      return refuse("Journey registry target is not a safe file.");
    }
    return refuse("Could not publish Journey registry: " + file_error_text(written.error()));
  }
  // The new file is already in place here, so a failure from now on reports an error without
  // bringing the old registry back.
  auto published = platform::read_file_bounded(target, kJourneyRegistryMaxBytes);
  if (!published) {
    return refuse("Could not verify Journey registry: " + file_error_text(published.error()));
  }
  if (auto checked = parse_refreshed_journey_registry(*published); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::move(*published);
}

support::Result<std::string, std::string> refresh_journey_registry_from_host(
    const ostrel_host::HostAccess& host) {
  // Resolved once and used for the publish too. Making the folder before the call means a storage
  // fault shows without asking the host.
  auto folder = ostrel_home::resolve_home_data_dir(host.app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  if (auto made = platform::ensure_folder_tree(*folder); !made) {
    return refuse(file_error_text(made.error()));
  }
  auto tree = ostrel_host::call_ostrel_host_on_bound_home(host, "readJourneyTree", json::object());
  if (!tree) return refuse("Could not refresh Journeys from Ostrel: " + std::move(tree).error());
  // Taken after the host has answered, so the time does not precede the tree it is stamped on.
  const std::string synced_at =
      support::format_rfc3339_millis(support::SystemClock::instance().now());
  auto text = journey_tree_to_registry(*tree, synced_at);
  if (!text) return std::unexpected(std::move(text).error());
  return publish_journey_registry(*folder, *text);
}

std::optional<std::string> find_journey_project_path(const json& nodes,
                                                     std::string_view journey_id) {
  if (!nodes.is_array()) return std::nullopt;
  for (const json& node : nodes) {
    if (!node.is_object()) continue;
    const auto id = node.find("id");
    if (id != node.end() && id->is_string() && id->get_ref<const std::string&>() == journey_id) {
      const auto path = node.find("projectPath");
      if (path != node.end() && path->is_string()) return path->get<std::string>();
      // Ends the search of this list, as ids are unique in a published registry and no second
      // match can follow.
      return std::nullopt;
    }
    const auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      if (auto found = find_journey_project_path(*children, journey_id)) return found;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> expand_home_relative_path(std::string_view text, const fs::path& home) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "~") return home;
  // "~/trip" becomes home / "trip". "~ana/x" matches neither form and stays as written, which
  // leaves it relative.
  if (trimmed.starts_with("~/")) return home / trimmed.substr(2);
  return fs::path(std::string(trimmed));
}

support::Result<fs::path, std::string> lookup_journey_project_path(
    const fs::path& app_data_root, const support::Result<fs::path, std::string>& profile_folder,
    std::string_view journey_id) {
  if (support::trim_white_space(journey_id).empty() ||
      journey_id.find('\0') != std::string_view::npos) {
    return refuse("Journey id is required.");
  }
  auto path = journey_registry_path(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = platform::read_file_bounded(*path, kJourneyRegistryMaxBytes);
  if (!text) return refuse("Could not read the local Journey registry.");
  auto document = support::parse_json_strict(*text);
  // Only what the lookup needs is tested here, not the version, source or node rules.
  if (!document || !document->is_object() || !document->contains("roots") ||
      !document->at("roots").is_array()) {
    return refuse("The local Journey registry is invalid.");
  }
  const std::optional<std::string> found =
      find_journey_project_path(document->at("roots"), journey_id);
  // Asked for even when the path found is absolute or there is none, so an unknown profile folder
  // hides the complaint about a missing workspace path.
  if (!profile_folder)
    return refuse("Could not resolve your home folder: " + profile_folder.error());
  // An unknown Journey, a missing or non-string projectPath and a blank one all arrive as blank
  // text and share the sentence below.
  auto expanded = expand_home_relative_path(found.value_or(std::string()), *profile_folder);
  if (!expanded) return refuse("The selected Journey has no configured workspace path.");
  return std::move(*expanded);
}

support::Result<fs::path, std::string> resolve_journey_workspace_path(
    const fs::path& app_data_root, const support::Result<fs::path, std::string>& profile_folder,
    std::string_view journey_id) {
  auto path = lookup_journey_project_path(app_data_root, profile_folder, journey_id);
  if (!path) return path;
  if (!path->is_absolute()) {
    return refuse("The selected Journey's workspace path is not a full path.");
  }
  return path;
}

}  // namespace tesselin::journeys
