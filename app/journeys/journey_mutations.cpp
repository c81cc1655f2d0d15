/*
 * Carries one requested change of the Journey tree to the host and brings the local files and
 * registry in line with the answer. A request is checked against a table of operations and turned
 * into a host call; once the host has answered, the registry is published again and returned. A
 * deletion does more: it holds the Journey's lifecycle place, takes an inventory, writes a pending
 * record, asks the host, and only then touches local files. That record is what lets a deletion
 * cut short be settled later, either before another change naming the same id or during a refresh.
 * Both of those paths go through settle_pending_deletion, which compares the record with the
 * host's tree.
 */
#include "journeys/journey_mutations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_folders.h"
#include "journeys/journey_provisioning_state.h"
#include "journeys/journey_registry.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/journey_operations.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMalformed = "Journey mutation request is malformed.";
constexpr std::string_view kPendingDeletionSchema = "1.1.0";
constexpr std::uint64_t kPendingDeletionMaxBytes = 65'536;
// Answered in two cases: the host refuses a deletion because the Journeys changed, or the project
// folder to be emptied is not the one confirmed with the digest.
constexpr std::string_view kStalePreview =
    "What this Journey holds changed since the list was shown. Review the new list and confirm "
    "again.";

// One row of the request table: name is what the request calls the operation, method what the host
// calls it. A payload key outside allowed refuses the request, and so does a missing key from
// required, so a key newly required must be listed in both.
struct Operation {
  std::string_view name;
  std::string_view method;
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
};

// The table is built on the first call and kept, as its rows hold vectors. Setting and clearing a
// project path share one host method; clearing accepts no projectPath from the request, and
// build_journey_mutation_request adds it as null.
const std::array<Operation, 6>& operations() {
  static const std::array<Operation, 6> table = {{
      {"create_journey",
       "addJourney",
       {"slug", "name", "description", "parentId", "position", "projectPath"},
       {"slug", "name", "description"}},
      {"update_journey",
       "updateJourney",
       {"journeyId", "expectedUpdatedAt", "name", "description", "status"},
       {"journeyId", "expectedUpdatedAt"}},
      {"move_journey",
       "moveJourney",
       {"journeyId", "parentId", "position"},
       {"journeyId", "position"}},
      {"delete_journey",
       "deleteJourneyWithRecords",
       {"journeyId", "expectedDigest", "deleteProjectFolder"},
       {"journeyId", "expectedDigest"}},
      {"set_project_path",
       "setJourneyProjectPath",
       {"journeyId", "projectPath"},
       {"journeyId", "projectPath"}},
      {"clear_project_path", "setJourneyProjectPath", {"journeyId"}, {"journeyId"}},
  }};
  return table;
}

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// "20250102T030405Z": the deletion's second in UTC.
std::string deletion_stamp() {
  std::string text = support::format_rfc3339_seconds(support::SystemClock::instance().now());
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

// The Journey's place for a deletion, or the work-in-flight sentence that stops it.
support::Result<JourneyLifecycleReservation, std::string> reserve_for_deletion(
    const JourneyDeletionContext& context, std::string_view journey_id) {
  // Any error other than kJourneyLifecycleActive is told as "cannot tell", so a state that could
  // not be inspected also stops the deletion. The dereference needs work_in_flight_message to give
  // a sentence for both verdicts.
  auto reserved = reserve_journey_lifecycle(
      context.provisioning, journey_id, kJourneyLifecycleActive, kJourneyLifecycleUninspectable);
  if (reserved) return reserved;
  return std::unexpected(*work_in_flight_message(
      reserved.error() == kJourneyLifecycleActive ? WorkVerdict::working : WorkVerdict::cannot_tell,
      true, 0));
}

// The separator is added only once out holds text, so an empty list gives empty text and one part
// stands alone.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// Works on a copy of the payload and leaves the request as it was, which mutate_journey_registry
// depends on: it reads deleteProjectFolder from the original afterwards. Apart from expectedDigest
// and deleteProjectFolder, the types of the payload's values are not checked here.
support::Result<JourneyMutationCall, std::string> build_journey_mutation_request(
    const json& request) {
  // A requestId is accepted but neither checked nor passed on; an unknown key at this level
  // refuses the request.
  if (!request.is_object() || ostrel_host::has_key_outside(request, {"schemaVersion", "operation",
                                                                     "payload", "requestId"})) {
    return refuse(kMalformed);
  }
  const auto schema = request.find("schemaVersion");
  if (schema == request.end() || *schema != kJourneyMutationSchema) return refuse(kMalformed);
  const auto payload = request.find("payload");
  const auto operation = request.find("operation");
  if (payload == request.end() || !payload->is_object() || operation == request.end() ||
      !operation->is_string()) {
    return refuse(kMalformed);
  }
  const auto& table = operations();
  const auto found = std::find_if(table.begin(), table.end(), [&](const Operation& op) {
    return op.name == operation->get_ref<const std::string&>();
  });
  if (found == table.end()) return refuse(kMalformed);
  for (const auto& [key, value] : payload->items()) {
    if (std::find(found->allowed.begin(), found->allowed.end(), key) == found->allowed.end()) {
      return refuse(kMalformed);
    }
  }
  for (std::string_view key : found->required) {
    // Presence is enough: a required key holding null passes. The deletion path therefore checks
    // for itself that journeyId is text.
    if (!payload->contains(key)) return refuse(kMalformed);
  }
  json copy = *payload;
  if (found->name == "clear_project_path") copy["projectPath"] = nullptr;
  // A move may leave parentId out, but the host is sent the key in every move, as null when the
  // request did not give it.
  if (found->name == "move_journey" && !copy.contains("parentId")) copy["parentId"] = nullptr;
  if (found->name == "delete_journey") {
    const json& digest = copy.at("expectedDigest");
    if (!digest.is_string() || digest.get_ref<const std::string&>().empty())
      return refuse(kMalformed);
    const auto remove = copy.find("deleteProjectFolder");
    if (remove != copy.end() && !remove->is_boolean()) return refuse(kMalformed);
    // Emptying the folder is a local step, so the host is not sent this choice. A deletion of
    // "trip" with digest "d1" and deleteProjectFolder true goes out with journeyId "trip" and
    // expectedDigest "d1" alone.
    copy.erase("deleteProjectFolder");
  }
  return JourneyMutationCall{std::string(found->method), std::move(copy)};
}

// The host's sentence is matched whole and letter for letter; any other text, even one that
// differs by a full stop, is passed on unchanged.
std::string deletion_conflict_message(std::string_view text) {
  if (text == "Journeys changed in Ostrel. Reload the tree and try again.") {
    return std::string(kStalePreview);
  }
  return std::string(text);
}

// Searches depth first and stops at the first match. An entry that is not an object is skipped,
// while a node whose id is missing or not text still has its children searched.
bool journey_tree_contains_id(const json& nodes, std::string_view id) {
  if (!nodes.is_array()) return false;
  for (const json& node : nodes) {
    if (!node.is_object()) continue;
    const auto found = node.find("id");
    if (found != node.end() && found->is_string() && found->get_ref<const std::string&>() == id) {
      return true;
    }
    const auto children = node.find("children");
    if (children != node.end() && children->is_array() && journey_tree_contains_id(*children, id)) {
      return true;
    }
  }
  return false;
}

// Tries every record even after one has failed, so a single stuck file does not hold back the
// rest. If any fail, the answer carries no folder, only a problem sentence naming the destination
// and the paths left behind; the records that did move stay moved.
MovedAside move_journey_records_aside(const fs::path& home_data_folder, std::string_view journey_id,
                                      std::string_view stamp,
                                      const std::vector<JourneyDeletionRecord>& records) {
  if (records.empty()) return {};
  const fs::path destination =
      home_data_folder / "deleted-journeys" / (std::string(stamp) + "-" + std::string(journey_id));
  std::vector<std::string> failed;
  for (const auto& record : records) {
    // With stamp 20250102T030405Z, Journey "trip" and record "a/b.json", the target is
    // deleted-journeys/20250102T030405Z-trip/a/b.json in the home data folder. The record's path
    // must be relative, since joining an absolute path would discard the folder before it.
    const fs::path target = destination / record.path;
    bool moved = false;
    if (platform::ensure_folder_tree(target.parent_path())) {
      // Never over what an earlier deletion of the same id in the same second moved here.
      moved =
          static_cast<bool>(platform::rename_no_replace(home_data_folder / record.path, target));
    }
    if (!moved) failed.push_back(record.path);
  }
  if (!failed.empty()) {
    return {std::nullopt, "Tesselin could not move " + std::to_string(failed.size()) +
                              " of its files for this Journey into " + destination.string() + ": " +
                              join(failed, ", ") + "."};
  }
  return {destination, std::nullopt};
}

// The count covers the folder's direct entries: a subfolder holding fifty files counts as one. An
// entry that fails does not stop the others, so with three entries and one failure the answer is a
// problem sentence saying 1 could not be deleted and 2 were.
support::Result<std::size_t, std::string> empty_project_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected("Could not read the project folder: " + error.message());
  // Entries are listed in full before the first removal, because whether a directory iterator
  // notices entries removed during its walk is unspecified.
  std::vector<fs::path> listed;
  for (auto at = entries; at != fs::directory_iterator();) {
    listed.push_back(at->path());
    at.increment(error);
    if (error) break;
  }
  std::size_t removed = 0;
  std::size_t failed = 0;
  for (const auto& entry : listed) {
    // symlink_status describes the entry itself. Plain status would follow a link to a folder and
    // report a directory.
    const auto status = fs::symlink_status(entry, error);
    if (error) {
      ++failed;
      continue;
    }
    // remove_all does not follow links, neither here nor below: a link goes as a link.
    if (fs::is_directory(status) && !fs::is_symlink(status)) {
      fs::remove_all(entry, error);
    } else {
      fs::remove(entry, error);
    }
    if (error) {
      ++failed;
    } else {
      ++removed;
    }
  }
  if (failed > 0) {
    return std::unexpected(std::to_string(failed) +
                           " item(s) in the project folder could not be deleted; " +
                           std::to_string(removed) + " were.");
  }
  return removed;
}

namespace {

// The registry built from the tree the host answered a change with, or, when the answer
// cannot give one, from the host's tree as it is now: the change stands in the home either
// way, so the local registry must show it.
support::Result<std::string, std::string> registry_after_change(
    const JourneyDeletionContext& context, const json& answer) {
  if (answer.is_object() && answer.contains("tree")) {
    const std::string synced_at =
        support::format_rfc3339_millis(support::SystemClock::instance().now());
    // Only a tree that cannot be turned into a registry falls through to the fresh read below.
    // Once the registry is built, a failure to find the home data folder, create it or publish is
    // returned as the error, with no second attempt.
    if (auto registry = journey_tree_to_registry(answer.at("tree"), synced_at)) {
      auto home_data = ostrel_home::resolve_home_data_dir(context.host.app_data_root);
      if (!home_data) return std::unexpected(std::move(home_data).error());
      if (auto made = platform::ensure_folder_tree(*home_data); !made) {
        return std::unexpected(made.error().context);
      }
      auto published = publish_journey_registry(*home_data, *registry);
      if (!published) return std::unexpected(std::move(published).error());
      return std::move(*registry);
    }
  }
  auto refreshed = refresh_journey_registry_from_host(context.host);
  if (!refreshed) {
    return std::unexpected("Ostrel made the Journey change, but Tesselin could not show it: " +
                           refreshed.error());
  }
  return std::move(*refreshed);
}

// The error is dropped on purpose of the call sites: a pending record that stays behind is judged
// again the next time it is settled, so its removal need not stop the caller.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

}  // namespace

// Each step runs whatever became of the one before, and the problems gather in one list.
// settle_pending_deletion is the caller here and makes sure the Journey's lifecycle place is held;
// mutate_journey_registry performs the same steps itself, with the emptying of the project folder
// in between.
LocalDeletionSteps finish_local_journey_deletion(
    const JourneyDeletionContext& context, const fs::path& home_data_folder,
    std::string_view journey_id, const std::vector<JourneyDeletionRecord>& records) {
  LocalDeletionSteps steps;
  steps.moved = move_journey_records_aside(home_data_folder, journey_id, deletion_stamp(), records);
  if (steps.moved.problem) steps.problems.push_back(*steps.moved.problem);
  if (auto forgotten = forget_laid_journey_folders(home_data_folder, journey_id); !forgotten) {
    steps.problems.push_back(std::move(forgotten).error());
  }
  for (auto& problem : context.purge_outbox_traces(journey_id)) {
    steps.problems.push_back(std::move(problem));
  }
  return steps;
}

// For a deletion the order is what keeps it recoverable: reserve, settle an older deletion, take
// the inventory, check every condition, write the record, ask the host, then clean up locally. A
// refusal before the record is written leaves no trace of this attempt, while a stop after it
// leaves something to finish from.
support::Result<std::string, std::string> mutate_journey_registry(
    const JourneyDeletionContext& context, std::string_view active_journey_id,
    std::string_view request_json, const std::optional<std::string>& replacement_journey_id) {
  auto request = support::parse_page_json(request_json);
  if (!request) return refuse(kMalformed);
  auto call = build_journey_mutation_request(*request);
  if (!call) return std::unexpected(std::move(call).error());

  const bool deletion = call->method == "deleteJourneyWithRecords";
  if (!deletion) {
    // Every other change names its Journey by id, a creation by the id it asks for: an
    // earlier deletion of that id cut short is finished first, so a Journey made again starts
    // without the old one's thread, conversations and folder.
    const std::string* named = support::string_member(call->payload, "journeyId");
    if (named == nullptr && call->method == "addJourney") {
      named = support::string_member(call->payload, "slug");
    }
    // Only a valid id is looked up, because it becomes part of the pending record's file name. Any
    // other value goes on to the host as it came.
    if (named != nullptr && shell::validate_journey_id(*named)) {
      // The false says that no lifecycle place is held yet, so one is taken if a pending deletion
      // has to be finished.
      if (auto finished = finish_pending_journey_deletion(context, *named, false); !finished) {
        return std::unexpected(std::move(finished).error());
      }
    }
  }
  std::optional<JourneyDeletionInventory> inventory;
  // Declared outside the deletion block so that it lives until the function returns, across the
  // host call and the local steps.
  std::optional<JourneyLifecycleReservation> reservation;
  std::optional<fs::path> folder_to_empty;
  std::optional<fs::path> pending_record;
  std::string deleted_id;
  if (deletion) {
    const json& target = call->payload.at("journeyId");
    if (!target.is_string()) return refuse("Journey deletion target is missing.");
    deleted_id = target.get<std::string>();
    if (auto id = shell::validate_journey_id(deleted_id); !id) {
      return std::unexpected(std::move(id).error());
    }
    // Held to the last local step: no provisioning, restart or conversation change of the
    // Journey can start between the gate and the records moved aside.
    auto reserved = reserve_for_deletion(context, deleted_id);
    if (!reserved) return std::unexpected(std::move(reserved).error());
    reservation.emplace(std::move(*reserved));
    // An earlier deletion of this id cut short goes first: what is listed now must be the
    // Journey the host holds now.
    if (auto finished = finish_pending_journey_deletion(context, deleted_id, true); !finished) {
      return std::unexpected(std::move(finished).error());
    }
    auto inventoried = journey_work_in_flight(context, deleted_id, true);
    if (!inventoried) return std::unexpected(std::move(inventoried).error());
    inventory = std::move(*inventoried);
    // A busy Journey stops here, before this deletion has recorded anything or asked the host.
    if (inventory->busy) return std::unexpected(*inventory->busy);
    // Read from the request because the host payload no longer holds deleteProjectFolder. The
    // builder has already made sure that it is a boolean when present, which value() needs in
    // order not to throw.
    const json& asked = request->at("payload");
    const bool delete_folder = asked.value("deleteProjectFolder", false);
    if (delete_folder) {
      // Asking for a folder that is not there refuses the whole deletion, not just the folder's
      // part of it.
      if (!inventory->project_folder) {
        return refuse("This Journey has no project folder to delete. Nothing was deleted.");
      }
      const auto& project = *inventory->project_folder;
      if (project.refusal) return std::unexpected(*project.refusal + " Nothing was deleted.");
      // The folder's contents go only when the user was shown this folder, as one whose
      // contents may go, in the preview whose digest confirms this deletion.
      if (!confirmed_folder_preview(
              deleted_id, call->payload.at("expectedDigest").get<std::string>(), project.path)) {
        return refuse(kStalePreview);
      }
      folder_to_empty = fs::path(project.path);
    }
    // Deleting the active Journey needs a replacement that is given, differs from the deleted id
    // and is a valid id. The replacement is only checked; it is not sent to the host.
    if (deleted_id == active_journey_id) {
      if (!replacement_journey_id) {
        return refuse("Deleting the active Journey requires an explicit replacement Journey.");
      }
      if (*replacement_journey_id == deleted_id) {
        return refuse("Replacement Journey authority is invalid.");
      }
      auto replacement = shell::validate_journey_id(*replacement_journey_id);
      if (!replacement) return std::unexpected(std::move(replacement).error());
    }
    // Before the host is asked: a host that deletes and then fails to say so leaves this
    // record for the next refresh to finish from.
    pending_record = pending_journey_deletion_path(inventory->home_data_folder, deleted_id);
    json record{{"schemaVersion", kPendingDeletionSchema}, {"journeyId", deleted_id}};
    // Without this creation time a later settling can go by the id alone, and cannot tell the same
    // Journey from one made again under that id.
    if (inventory->host_created_at) record["hostCreatedAt"] = *inventory->host_created_at;
    if (auto made = platform::ensure_folder_tree(pending_record->parent_path()); !made) {
      return std::unexpected("Could not record the Journey's deletion: " + made.error().context);
    }
    // If the record cannot be written the host is not asked, so no deletion is requested without a
    // record to finish it from.
    if (auto written =
            platform::write_file_staged(*pending_record, support::write_json_compact(record));
        !written) {
      return std::unexpected("Could not record the Journey's deletion: " + written.error().context);
    }
  }

  auto answer =
      ostrel_host::call_ostrel_journey_operation_checked(context.host, call->method, call->payload);
  if (!answer) {
    if (!deletion) return std::unexpected(std::move(answer).error().text);
    // A certain refusal means the host still holds the Journey, so the record goes. When the
    // outcome is uncertain the record stays, and the next settling compares it with the host's
    // tree.
    if (!answer.error().outcome_uncertain) {
      remove_quietly(*pending_record);
      return std::unexpected(deletion_conflict_message(answer.error().text));
    }
    return std::unexpected(answer.error().text +
                           " If Ostrel deleted the Journey, Tesselin finishes the deletion the "
                           "next time it reads the Journeys from Ostrel.");
  }

  json outcome;
  if (deletion) {
    if (context.reached) context.reached(kJourneyDeletionHostDeletedStep);
    // From here on the host has deleted the Journey, so a failed local step is added to this list
    // and the remaining steps still run.
    std::vector<std::string> problems;
    const MovedAside moved = move_journey_records_aside(inventory->home_data_folder, deleted_id,
                                                        deletion_stamp(), inventory->records);
    if (moved.problem) problems.push_back(*moved.problem);
    json folder = nullptr;
    if (folder_to_empty) {
      // The answer tells three cases apart: folder is null when its deletion was not asked for,
      // removed is null when it was asked for but not completed, and removed is a number when the
      // folder was emptied.
      folder = {{"path", folder_to_empty->string()}, {"removed", nullptr}};
      // The host call took time; the folder is judged again as it is now, and emptied by
      // its canonical path, so a link put in its place meanwhile is not followed.
      std::vector<std::string> others;
      if (answer->is_object() && answer->contains("tree") && answer->at("tree").is_object()) {
        for (auto& entry :
             collect_journey_project_paths(answer->at("tree").value("roots", json()))) {
          others.push_back(std::move(entry.project_path));
        }
      }
      // The laid folders are loaded here for the judgement, so this must stay ahead of the call
      // below that forgets them.
      const auto refusal = project_folder_refusal(
          folder_to_empty->string(), context.user_home,
          journey_own_data_folders(context, inventory->home_data_folder), others,
          load_laid_journey_folders(inventory->home_data_folder, deleted_id));
      auto canonical = canonicalize_without_verbatim_prefix(*folder_to_empty);
      if (refusal || !canonical) {
        problems.push_back(refusal.value_or("The project folder could not be resolved.") +
                           " Its contents were not deleted.");
      } else if (auto emptied = empty_project_folder(*canonical)) {
        folder["removed"] = *emptied;
      } else {
        problems.push_back(std::move(emptied).error());
      }
    }
    if (auto forgotten = forget_laid_journey_folders(inventory->home_data_folder, deleted_id);
        !forgotten) {
      problems.push_back(std::move(forgotten).error());
    }
    for (auto& problem : context.purge_outbox_traces(deleted_id)) {
      problems.push_back(std::move(problem));
    }
    // The record goes after the local steps; if the program stops before this line, the record is
    // still there for a refresh to finish from.
    remove_quietly(*pending_record);
    // The pointer lookup copes with an answer that has no backup object, in which case the page
    // gets null for the backup.
    const json backup = answer->is_object() && answer->contains(json::json_pointer("/backup/path"))
                            ? answer->at(json::json_pointer("/backup/path"))
                            : json(nullptr);
    outcome["deletion"] = {
        {"backup", backup},
        {"folder", std::move(folder)},
        {"movedAside", moved.folder ? json(moved.folder->string()) : json(nullptr)},
        {"problems", problems}};
  }

  // The host has made the change: it is published and answered as done, also when the
  // Journey the page had selected is no longer in the tree (the page selects another).
  auto registry = registry_after_change(context, *answer);
  // An error from here on concerns only the local registry and the answer; the host's change
  // stands.
  if (!registry) return std::unexpected(std::move(registry).error());
  // The registry comes back as text and is parsed so that it sits in the answer as an object
  // rather than as a quoted string.
  auto document = support::parse_json_strict(*registry);
  if (!document) return refuse(document.error().code);
  outcome["registry"] = std::move(*document);
  return support::write_json_compact(outcome);
}

// finish_interrupted_journey_deletions takes the id back out of this name by its prefix and
// suffix, so the two must change together.
fs::path pending_journey_deletion_path(const fs::path& home_data_folder,
                                       std::string_view journey_id) {
  return home_data_folder / kDeletedJourneysFolderName /
         ("pending-" + std::string(journey_id) + ".json");
}

// Anything found at the path counts, even a record that cannot be read; such a record is then
// settled by its id alone.
bool has_pending_journey_deletion(const fs::path& home_data_folder, std::string_view journey_id) {
  return platform::inspect_entry(pending_journey_deletion_path(home_data_folder, journey_id)) !=
         platform::EntryKind::missing;
}

namespace {

// The identity the record names, nothing for a record that names none (written before
// records carried it) or cannot be read.
std::optional<std::string> recorded_identity(const fs::path& record) {
  auto text = platform::read_file_bounded(record, kPendingDeletionMaxBytes);
  if (!text) return std::nullopt;
  auto document = support::parse_json_strict(*text);
  if (!document) return std::nullopt;
  const std::string* created = support::string_member(*document, "hostCreatedAt");
  if (created == nullptr) return std::nullopt;
  return *created;
}

// Whether the host's tree still holds the Journey the record was written for: its id with
// the same identity. A record without one is taken at its id's word.
bool deletion_never_happened(const json& roots, std::string_view journey_id,
                             const std::optional<std::string>& identity) {
  // Take a record that names creation time T1. If the tree has the id with T1, the deletion never
  // happened; if it has the id with T2, the Journey was made again and the old one's local files
  // still have to go; if the id is absent, the host did delete it.
  const json* node = find_journey_node(roots, journey_id);
  if (node == nullptr) return false;
  if (!identity) return true;
  return journey_node_created_at(node) == identity;
}

// none means there was no record, dropped that the host still holds the same Journey, finished
// that the local steps were completed. Callers report only the last.
enum class PendingOutcome { none, dropped, finished };

// One pending deletion judged against the host's tree and, when the host made it, finished.
// A busy Journey (its place cannot be had) answers the work-in-flight sentence.
support::Result<PendingOutcome, std::string> settle_pending_deletion(
    const JourneyDeletionContext& context, const fs::path& home_data_folder,
    std::string_view journey_id, const json& roots, bool lifecycle_held) {
  const fs::path record = pending_journey_deletion_path(home_data_folder, journey_id);
  if (platform::inspect_entry(record) == platform::EntryKind::missing) return PendingOutcome::none;
  // Judged before the lifecycle place is taken, so a record can be dropped even while the Journey
  // is busy.
  if (deletion_never_happened(roots, journey_id, recorded_identity(record))) {
    remove_quietly(record);
    return PendingOutcome::dropped;
  }
  std::optional<JourneyLifecycleReservation> reservation;
  if (!lifecycle_held) {
    auto reserved = reserve_for_deletion(context, journey_id);
    if (!reserved) return std::unexpected(std::move(reserved).error());
    reservation.emplace(std::move(*reserved));
  }
  // Listed afresh, since the pending record names the Journey but not its files.
  auto records = list_journey_deletion_records(home_data_folder, journey_id);
  if (!records) return std::unexpected(std::move(records).error());
  LocalDeletionSteps steps =
      finish_local_journey_deletion(context, home_data_folder, journey_id, *records);
  // Any problem leaves the record in place, so the next settling tries again.
  if (!steps.problems.empty()) return std::unexpected(join(steps.problems, " "));
  remove_quietly(record);
  return PendingOutcome::finished;
}

}  // namespace

support::Result<void, std::string> finish_pending_journey_deletion(
    const JourneyDeletionContext& context, std::string_view journey_id, bool lifecycle_held) {
  auto home_data = ostrel_home::resolve_home_data_dir(context.host.app_data_root);
  if (!home_data) return std::unexpected(std::move(home_data).error());
  // Checked before the host is asked, so a Journey with no pending deletion costs no host call.
  if (!has_pending_journey_deletion(*home_data, journey_id)) return {};
  auto tree =
      ostrel_host::call_ostrel_host_on_bound_home(context.host, "readJourneyTree", json::object());
  // Without the tree there is no telling whether the deletion happened, so the caller is stopped
  // rather than left to go on beside an unsettled record.
  if (!tree) {
    return std::unexpected(
        "An earlier deletion of this Journey is not finished, and Tesselin could not ask Ostrel "
        "about it: " +
        tree.error());
  }
  const json roots = tree->is_object() ? tree->value("roots", json()) : json();
  auto settled = settle_pending_deletion(context, *home_data, journey_id, roots, lifecycle_held);
  if (!settled) {
    return std::unexpected("An earlier deletion of this Journey is not finished: " +
                           settled.error());
  }
  if (*settled == PendingOutcome::finished) {
    std::fprintf(stderr, "journeys: finished the deletion of %s that Ostrel had made\n",
                 std::string(journey_id).c_str());
  }
  return {};
}

// Settles every pending record against the one tree the caller passes in. A failure for one
// Journey is noted under its id and the others still get their turn.
InterruptedDeletions finish_interrupted_journey_deletions(const JourneyDeletionContext& context,
                                                          const json& roots) {
  InterruptedDeletions outcome;
  auto home_data = ostrel_home::resolve_home_data_dir(context.host.app_data_root);
  if (!home_data) return outcome;
  const fs::path folder = *home_data / kDeletedJourneysFolderName;
  std::vector<std::string> pending;
  std::error_code error;
  // A missing folder sets the error and ends the loop at once, which leaves nothing to settle.
  // Names are gathered first because settling removes files from this same folder.
  for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
    const std::string name = at->path().filename().string();
    if (!name.starts_with("pending-") || !name.ends_with(".json")) continue;
    // 8 is the length of "pending-" and 5 that of ".json": "pending-trip.json" has 17 characters,
    // which leaves 4 for "trip". The two ends cannot overlap, so a name that passed the check has
    // at least 13 characters and the subtraction does not wrap.
    std::string id = name.substr(8, name.size() - 8 - 5);
    if (shell::is_safe_identifier(id)) pending.push_back(std::move(id));
  }
  // Directory order is unspecified; sorting makes the order of settling and reporting depend on
  // the ids alone.
  std::sort(pending.begin(), pending.end());
  for (const std::string& id : pending) {
    auto settled = settle_pending_deletion(context, *home_data, id, roots, false);
    if (!settled) {
      // Its work is in flight, or a record could not move: the next refresh tries again.
      outcome.problems.push_back(id + ": " + settled.error());
    } else if (*settled == PendingOutcome::finished) {
      outcome.finished.push_back(id);
    }
  }
  return outcome;
}

}  // namespace tesselin::journeys
