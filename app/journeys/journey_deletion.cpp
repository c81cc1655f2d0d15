/*
 * Works out what deleting a Journey would touch and whether it may go ahead, without removing the
 * Journey's records or its project folder. journey_work_in_flight gathers the local records, the
 * busy message and the verdict on the project folder from disk, the probe and the host's tree.
 * preview_journey_deletion turns that into JSON and remembers what it showed in a process-wide map
 * behind a mutex; confirmed_folder_preview later checks a request against that map, so a preview
 * must come first. The laid-folders file, kept on disk beside the records, decides whether a
 * project folder can be emptied at all.
 */
#include "journeys/journey_deletion.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "journeys/journey_pi_sessions.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/journey_operations.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds the read of the laid-folders file. When that read fails no folder counts as laid, so no
// project folder may be emptied.
constexpr std::uint64_t kLaidFoldersMaxBytes = 1'048'576;
// The newest folders are kept; a home that made more Journeys than this forgets the oldest.
constexpr std::size_t kLaidFoldersMax = 2'000;

// The pattern is relative to the home data folder and holds "{id}" where the Journey's id goes;
// the kind is the label the preview counts under.
struct RecordKind {
  std::string_view kind;
  std::string_view pattern;
};

// Records are listed in this order. The array size must equal the number of rows: a spare row
// would have an empty pattern, which resolves to the home data folder itself and would be listed
// as a record of the Journey.
constexpr std::array<RecordKind, 9> kRecordKinds = {{
    {"thread", "journey-threads/{id}.json"},
    {"thread_operation", "journey-thread-operations/{id}.json"},
    {"dedicated_conversations", "dedicated-journey-conversations/{id}"},
    {"dedicated_conversation_record", "dedicated-journey-conversations/{id}.json"},
    {"conversation_segments", "conversation-segments/{id}"},
    {"conversation_space", "conversation-spaces/{id}"},
    {"settlement_timings", "settlement-timings/{id}.json"},
    {"turn_journal", "turn-journal/{id}.json"},
    {"appearance", "journey-appearance/{id}.png"},
}};

// These names are refused when they stand directly below the user's home; folders inside them are
// not affected by this list.
constexpr std::array<std::string_view, 9> kStandardFolders = {
    "Applications", "Desktop", "Documents", "Downloads", "Library",
    "Movies",       "Music",   "Pictures",  "Public"};

// The search resumes behind the inserted id, so an id that itself held the marker could not make
// this loop forever. With the id "j1", "turn-journal/{id}.json" becomes "turn-journal/j1.json".
std::string replace_id(std::string_view pattern, std::string_view id) {
  std::string out(pattern);
  const std::string_view marker = "{id}";
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + id.size())) {
    out.replace(at, marker.size(), id);
  }
  return out;
}

// Dropping empty parts makes "/a/b/" and "/a/b" equal, since a trailing slash yields an empty last
// part. The root "/" stays as a name of its own, so a relative path never equals an absolute one.
std::vector<fs::path> names_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// True when `path` is `base` or lies below it, compared name by name.
bool starts_with_path(const fs::path& path, const fs::path& base) {
  // Whole names are compared, so "/a/bc" does not count as lying below "/a/b", as it would with a
  // plain text prefix.
  const auto names = names_of(path);
  const auto base_names = names_of(base);
  // An empty base would otherwise match every path, and a longer base would make std::equal read
  // past the end of names.
  if (base_names.empty() || base_names.size() > names.size()) return false;
  return std::equal(base_names.begin(), base_names.end(), names.begin());
}

// A path that cannot be resolved, such as a folder that is gone, is still compared by the names it
// was given with.
fs::path canonical_or_itself(const fs::path& path) {
  auto canonical = canonicalize_without_verbatim_prefix(path);
  return canonical ? *canonical : path;
}

// Counts the names below the root: "/home/me/plan" has three and "/home/me" two. The root and the
// dot parts name no folder of their own and are left out.
std::size_t named_components(const fs::path& path) {
  std::size_t count = 0;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/" || text == "." || text == "..") continue;
    ++count;
  }
  return count;
}

// An unknown answer wins over a known one: if either probe question or the lock gives nothing, the
// verdict is cannot_tell, even when an earlier answer already said that work is running.
WorkVerdict work_verdict(const JourneyDeletionContext& context, std::string_view journey_id,
                         bool lifecycle_held) {
  const auto running = context.probe.agent_running(journey_id);
  if (!running) return WorkVerdict::cannot_tell;
  const auto compacting = context.probe.compacting(journey_id);
  if (!compacting) return WorkVerdict::cannot_tell;
  bool lifecycle = false;
  // A deletion that holds the Journey's place itself would find its own entry here and block
  // itself, so the lookup is skipped for it.
  if (!lifecycle_held) {
    auto active = context.provisioning.journeys.lock();
    if (!active) return WorkVerdict::cannot_tell;
    lifecycle = (*active)->contains(std::string(journey_id));
  }
  return *running || *compacting || lifecycle ? WorkVerdict::working : WorkVerdict::none;
}

// The defaults refuse: an entry with no digest or without the flag can never confirm the emptying
// of a folder.
struct RememberedPreview {
  std::string digest;
  std::optional<std::string> folder_path;
  bool folder_may_be_emptied = false;
};

// Must be held for any use of previews(). As a function-local static it is built on first use,
// which the language makes thread-safe.
std::mutex& previews_lock() {
  static std::mutex lock;
  return lock;
}

// Keyed by Journey id. std::less<> lets find take a string_view without building a string. Entries
// are replaced but not erased here, and they are lost when the process ends.
std::map<std::string, RememberedPreview, std::less<>>& previews() {
  static std::map<std::string, RememberedPreview, std::less<>> remembered;
  return remembered;
}

}  // namespace

// Returning nothing means that no work holds the Journey. Doubt is tested first, because an
// unreadable outbox arrives with a count of 0 and would otherwise look like an empty queue.
std::optional<std::string> work_in_flight_message(WorkVerdict verdict, bool outbox_readable,
                                                  std::size_t outbox_count) {
  if (verdict == WorkVerdict::cannot_tell || !outbox_readable) {
    return "Tesselin cannot tell whether this Journey has work in flight right now. Try again "
           "in a moment.";
  }
  if (verdict == WorkVerdict::working) {
    return "An agent is working in this Journey. Stop the turn before deleting it.";
  }
  if (outbox_count > 0) {
    return std::to_string(outbox_count) +
           " turn(s) of this Journey are still being saved into Ostrel. Try again when they are "
           "saved.";
  }
  return std::nullopt;
}

support::Result<std::vector<JourneyDeletionRecord>, std::string> list_journey_deletion_records(
    const fs::path& home_data_folder, std::string_view journey_id) {
  std::vector<JourneyDeletionRecord> records;
  for (const auto& [kind, pattern] : kRecordKinds) {
    std::string relative = replace_id(pattern, journey_id);
    std::error_code error;
    // Looks at the entry itself and not at a link's target, so a dangling link under a record's
    // name is listed too.
    const auto status = fs::symlink_status(home_data_folder / relative, error);
    if (error || status.type() == fs::file_type::not_found) continue;
    records.push_back({std::move(relative), std::string(kind)});
  }
  // Pi's sessions are the Journey's when its records name them: another Journey's id may
  // begin with this one's, and ids are cut when they are minted.
  for (auto& name : journey_pi_session_files(home_data_folder, journey_id)) {
    records.push_back({"pi-sessions/" + name, "pi_session"});
  }
  return records;
}

// Anything but an array gives an empty list, which also ends the recursion at odd input. A node
// without a usable id or path is left out itself, yet its children are still visited.
std::vector<JourneyProjectPath> collect_journey_project_paths(const json& nodes) {
  std::vector<JourneyProjectPath> out;
  if (!nodes.is_array()) return out;
  for (const json& node : nodes) {
    if (!node.is_object()) continue;
    const auto id = node.find("id");
    const auto path = node.find("projectPath");
    // The end checks must come before the type checks, as a missing member has no value to look
    // at. Trimming serves the blank test alone; the path is stored as it was written.
    if (id != node.end() && id->is_string() && path != node.end() && path->is_string() &&
        !support::trim_white_space(path->get_ref<const std::string&>()).empty()) {
      out.push_back({id->get<std::string>(), path->get<std::string>()});
    }
    const auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      auto below = collect_journey_project_paths(*children);
      std::move(below.begin(), below.end(), std::back_inserter(out));
    }
  }
  return out;
}

// The result points into `nodes`, so it is valid just as long as that document lives unchanged.
// Children that are not an array are handled by the check at the top of the recursive call.
const json* find_journey_node(const json& nodes, std::string_view id) {
  if (!nodes.is_array()) return nullptr;
  for (const json& node : nodes) {
    if (!node.is_object()) continue;
    if (const std::string* own = support::string_member(node, "id"); own != nullptr && *own == id) {
      return &node;
    }
    const auto children = node.find("children");
    if (children == node.end()) continue;
    if (const json* found = find_journey_node(*children, id)) return found;
  }
  return nullptr;
}

// Takes null so that the result of find_journey_node can be passed straight in.
std::optional<std::string> journey_node_created_at(const json* node) {
  if (node == nullptr) return std::nullopt;
  const std::string* created = support::string_member(*node, "createdAt");
  if (created == nullptr) return std::nullopt;
  return *created;
}

// The checks run from the folder's shape to its relations with other folders and end with the
// laid-folder test, so the first reason that applies is the one shown. From the home check on, the
// canonical path is used, so links in parent folders cannot hide where the folder really lies.
std::optional<std::string> project_folder_refusal(
    std::string_view project_path, const fs::path& user_home,
    const std::vector<fs::path>& own_data_folders,
    const std::vector<std::string>& other_journey_folders,
    const std::vector<fs::path>& laid_folders) {
  const fs::path path{std::string(project_path)};
  if (!path.is_absolute()) return "The project folder is not a full path.";
  std::error_code error;
  // Covers the last name of the path alone; links further up are resolved by the canonicalization
  // below.
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    return "The project folder does not exist.";
  }
  if (fs::is_symlink(status))
    return "The project folder is a link, so its contents are not deleted.";
  if (!fs::is_directory(status)) return "The project path is not a folder.";
  auto canonical = canonicalize_without_verbatim_prefix(path);
  if (!canonical) return "The project folder could not be resolved.";
  const fs::path home = canonical_or_itself(user_home);
  // The candidate is the base here: with the home "/home/me", both "/home/me" and "/home" are
  // refused, while "/home/me/plan" goes on to the next checks.
  if (starts_with_path(home, *canonical)) {
    return "The project folder is your home folder or holds it.";
  }
  if (named_components(*canonical) < 3) return "The project folder is a volume or system folder.";
  const std::string last = canonical->filename().string();
  // The parent must be exactly the home: "/home/me/Documents" is refused here,
  // "/home/me/Documents/plan" is not.
  if (names_of(canonical->parent_path()) == names_of(home) &&
      std::find(kStandardFolders.begin(), kStandardFolders.end(), last) != kStandardFolders.end()) {
    return "The project folder is one of your home's standard folders.";
  }
  // The data folders are resolved as well, since one reached through a link would not match the
  // canonical candidate by name.
  for (const auto& own : own_data_folders) {
    if (starts_with_path(canonical_or_itself(own), *canonical)) {
      return "The project folder holds Tesselin's or Ostrel's own data.";
    }
  }
  for (const auto& other : other_journey_folders) {
    if (starts_with_path(canonical_or_itself(fs::path(other)), *canonical)) {
      return "The project folder is another Journey's folder or holds one.";
    }
  }
  // An exact match is needed, so neither a parent of a laid folder nor a folder inside one
  // qualifies. The recorded paths are compared as stored and therefore have to be canonical
  // already.
  const bool laid =
      std::any_of(laid_folders.begin(), laid_folders.end(),
                  [&](const fs::path& folder) { return names_of(folder) == names_of(*canonical); });
  if (!laid) {
    return "The project folder was not made by Tesselin for this Journey, so its contents are not "
           "deleted.";
  }
  return std::nullopt;
}

json count_records_by_kind(const std::vector<JourneyDeletionRecord>& records) {
  json counts = json::object();
  for (const auto& record : records) {
    // The first record of a kind starts from 0, so two "pi_session" records give 2. Kinds without
    // a record get no key, and an empty list gives an empty object.
    counts[record.kind] = counts.value(record.kind, 0) + 1;
  }
  return counts;
}

namespace {

// Written by save_laid_folders and required by load_laid_folders; after a change here, files
// written with the earlier value name no folders.
constexpr std::string_view kLaidFoldersSchemaVersion = "0.2.0";

struct LaidFolder {
  std::string journey_id;
  fs::path folder;
};

// Every recorded folder with its Journey. A record of another schema (the first one kept
// folders without their Journey) names none: a folder is emptied only when it is known to
// be the deleted Journey's own.
std::vector<LaidFolder> load_laid_folders(const fs::path& home_data_folder) {
  std::vector<LaidFolder> laid;
  auto text = platform::read_file_bounded(home_data_folder / kLaidJourneyFoldersFileName,
                                          kLaidFoldersMaxBytes);
  if (!text) return laid;
  auto document = support::parse_json_strict(*text);
  if (!document || !support::string_is(*document, "schemaVersion", kLaidFoldersSchemaVersion)) {
    return laid;
  }
  const json* listed = support::member(*document, "folders");
  if (listed == nullptr || !listed->is_array()) return laid;
  // An entry lacking either text is skipped on its own and the others still count.
  for (const json& entry : *listed) {
    const std::string* journey = support::string_member(entry, "journeyId");
    const std::string* folder = support::string_member(entry, "folder");
    if (journey != nullptr && folder != nullptr) laid.push_back({*journey, fs::path(*folder)});
  }
  return laid;
}

support::Result<void, std::string> save_laid_folders(const fs::path& home_data_folder,
                                                     std::vector<LaidFolder> laid) {
  // New entries are appended, so the oldest stand in front: with 2,001 entries the first one is
  // dropped. The list is taken by value, which leaves the caller's own copy untouched.
  if (laid.size() > kLaidFoldersMax) {
    laid.erase(laid.begin(),
               laid.begin() + static_cast<std::ptrdiff_t>(laid.size() - kLaidFoldersMax));
  }
  json listed = json::array();
  for (const auto& entry : laid) {
    listed.push_back({{"folder", entry.folder.string()}, {"journeyId", entry.journey_id}});
  }
  const json document = {{"schemaVersion", kLaidFoldersSchemaVersion},
                         {"folders", std::move(listed)}};
  if (auto written = platform::write_file_staged(home_data_folder / kLaidJourneyFoldersFileName,
                                                 support::write_json_compact(document));
      !written) {
    return std::unexpected("Could not record the Journey's folder: " + written.error().code + " " +
                           written.error().context);
  }
  return {};
}

}  // namespace

// The entries come from a list loaded for this call alone, so their paths can be moved out.
std::vector<fs::path> load_laid_journey_folders(const fs::path& home_data_folder,
                                                std::string_view journey_id) {
  std::vector<fs::path> folders;
  for (auto& entry : load_laid_folders(home_data_folder)) {
    if (entry.journey_id == journey_id) folders.push_back(std::move(entry.folder));
  }
  return folders;
}

// The folder should be passed in canonical form, because project_folder_refusal later compares it
// by name with a canonical path.
support::Result<void, std::string> record_laid_journey_folder(const fs::path& home_data_folder,
                                                              std::string_view journey_id,
                                                              const fs::path& folder) {
  std::vector<LaidFolder> laid = load_laid_folders(home_data_folder);
  // A folder belongs to the one Journey it was last laid for.
  std::erase_if(
      laid, [&](const LaidFolder& known) { return names_of(known.folder) == names_of(folder); });
  // Erasing first and then appending also makes a folder laid again the newest, so it is the last
  // to be trimmed when the list is full.
  laid.push_back({std::string(journey_id), folder});
  return save_laid_folders(home_data_folder, std::move(laid));
}

support::Result<void, std::string> forget_laid_journey_folders(const fs::path& home_data_folder,
                                                               std::string_view journey_id) {
  std::vector<LaidFolder> laid = load_laid_folders(home_data_folder);
  const auto dropped =
      std::erase_if(laid, [&](const LaidFolder& known) { return known.journey_id == journey_id; });
  // Without a match the file is left as it is, and a home that has none does not gain one.
  if (dropped == 0) return {};
  return save_laid_folders(home_data_folder, std::move(laid));
}

std::vector<fs::path> journey_own_data_folders(const JourneyDeletionContext& context,
                                               const fs::path& home_data_folder) {
  std::vector<fs::path> own{home_data_folder};
  if (!context.limits.ostrel_home.empty()) own.push_back(context.limits.ostrel_home);
  own.insert(own.end(), context.limits.reserved.begin(), context.limits.reserved.end());
  return own;
}

// Being busy is not a failure: it is reported in the inventory's `busy`, while an invalid id, an
// unresolved data folder or a failed host call returns an error. The project folder stays unset
// when the tree gives this Journey no path.
support::Result<JourneyDeletionInventory, std::string> journey_work_in_flight(
    const JourneyDeletionContext& context, std::string_view journey_id, bool lifecycle_held) {
  // The id becomes part of file names through the record patterns, so it is validated before any
  // path is built from it.
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto home_data = ostrel_home::resolve_home_data_dir(context.host.app_data_root);
  if (!home_data) return std::unexpected(std::move(home_data).error());
  JourneyDeletionInventory inventory;
  inventory.home_data_folder = *home_data;
  auto records = list_journey_deletion_records(*home_data, journey_id);
  if (!records) return std::unexpected(std::move(records).error());
  inventory.records = std::move(*records);

  const WorkVerdict verdict = work_verdict(context, journey_id, lifecycle_held);
  const std::optional<std::size_t> queued = context.probe.queued_turns(journey_id);
  // A queue that cannot be read is passed as unreadable; the 0 put in for its count is then never
  // looked at.
  inventory.busy = work_in_flight_message(verdict, queued.has_value(), queued.value_or(0));

  auto tree =
      ostrel_host::call_ostrel_host_on_bound_home(context.host, "readJourneyTree", json::object());
  if (!tree) return std::unexpected(std::move(tree).error());
  // A tree of another shape becomes null here, for which the helpers below find no node and no
  // paths.
  const json roots = tree->is_object() ? tree->value("roots", json()) : json();
  inventory.host_created_at = journey_node_created_at(find_journey_node(roots, journey_id));
  const auto entries = collect_journey_project_paths(roots);
  const auto own =
      std::find_if(entries.begin(), entries.end(),
                   [&](const JourneyProjectPath& entry) { return entry.id == journey_id; });
  if (own != entries.end()) {
    std::vector<std::string> others;
    // Compares positions and not ids, so a second node with the same id would still count as
    // another Journey's folder.
    for (auto at = entries.begin(); at != entries.end(); ++at) {
      if (at != own) others.push_back(at->project_path);
    }
    inventory.project_folder = JourneyProjectFolder{
        own->project_path,
        project_folder_refusal(own->project_path, context.user_home,
                               journey_own_data_folders(context, *home_data), others,
                               load_laid_journey_folders(*home_data, journey_id))};
  }
  return inventory;
}

// The host is asked first, and its failure ends the preview before any local look. The in-flight
// check runs without the Journey's place being held, so a lifecycle operation under way shows up
// as busy.
support::Result<std::string, std::string> preview_journey_deletion(
    const JourneyDeletionContext& context, std::string_view journey_id) {
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto ostrel = ostrel_host::call_ostrel_journey_operation(context.host, "previewJourneyDeletion",
                                                           json{{"journeyId", *id}});
  if (!ostrel) return std::unexpected(std::move(ostrel).error());
  auto inventory = journey_work_in_flight(context, *id);
  if (!inventory) return std::unexpected(std::move(inventory).error());

  json folder = nullptr;
  RememberedPreview remembered;
  // The digest is copied out before the host's answer is moved into the reply below. Without a
  // text digest it stays empty, and this preview can then never confirm a folder.
  if (ostrel->is_object()) {
    const auto digest = ostrel->find("digest");
    if (digest != ostrel->end() && digest->is_string())
      remembered.digest = digest->get<std::string>();
  }
  if (inventory->project_folder) {
    const auto& project = *inventory->project_folder;
    folder = {{"path", project.path},
              {"refusal", project.refusal ? json(*project.refusal) : json(nullptr)}};
    // The path is remembered even when the folder is refused; the flag beside it is what withholds
    // the permission.
    remembered.folder_path = project.path;
    remembered.folder_may_be_emptied = !project.refusal;
  }
  {
    // The lock covers the map alone; the host calls and disk reads are finished by now, so other
    // Journeys' previews do not wait for them.
    const std::lock_guard guard(previews_lock());
    previews().insert_or_assign(*id, std::move(remembered));
  }
  // The four keys are present in every reply, with null standing for no work in flight or no
  // project folder.
  const json answer = {{"busy", inventory->busy ? json(*inventory->busy) : json(nullptr)},
                       {"folder", std::move(folder)},
                       {"ostrel", std::move(*ostrel)},
                       {"tesselin", count_records_by_kind(inventory->records)}};
  return support::write_json_compact(answer);
}

// Reading does not use the preview up, so the same one can confirm again until a newer preview
// replaces it.
bool confirmed_folder_preview(std::string_view journey_id, std::string_view expected_digest,
                              std::string_view folder_path) {
  const std::lock_guard guard(previews_lock());
  const auto found = previews().find(journey_id);
  if (found == previews().end()) return false;
  const RememberedPreview& preview = found->second;
  // The digest matches whatever its ASCII case, so "AB12" equals "ab12", but the path must be the
  // very text that was shown: "/a/plan/" does not match "/a/plan".
  return preview.folder_may_be_emptied && !preview.digest.empty() &&
         support::to_ascii_lower(preview.digest) == support::to_ascii_lower(expected_digest) &&
         preview.folder_path == folder_path;
}

}  // namespace tesselin::journeys
