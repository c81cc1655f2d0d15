// What deleting a Journey would touch and whether it may happen now: its local records,
// the work in flight that holds it, and whether its project folder may be emptied.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journeys/journey_folders.h"
#include "journeys/journey_provisioning_state.h"
#include "support/result.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::journeys {

struct JourneyDeletionRecord {
  std::string path;  // relative to the home data folder, "/"-separated
  std::string kind;
};

struct JourneyProjectFolder {
  std::string path;  // as the Journey tree records it
  std::optional<std::string> refusal;
};

struct JourneyDeletionInventory {
  std::filesystem::path home_data_folder;
  std::vector<JourneyDeletionRecord> records;
  std::optional<std::string> busy;
  std::optional<JourneyProjectFolder> project_folder;
  // The host's own identity of the Journey beside its id: the creation time its tree gives
  // it. A Journey made again with the same id has another one.
  std::optional<std::string> host_created_at;
};

// Questions asked of the states that hold work of a Journey; each answers nothing when it
// cannot tell (its lock was left broken, or the outbox cannot be read).
// Every question must be set.
struct WorkInFlightProbe {
  std::function<std::optional<bool>(std::string_view)> agent_running;
  std::function<std::optional<bool>(std::string_view)> compacting;
  std::function<std::optional<std::size_t>(std::string_view)> queued_turns;
};

struct JourneyDeletionContext {
  const ostrel_host::HostAccess& host;
  WorkInFlightProbe probe;
  // A lifecycle operation of the Journey (its thread's provisioning or restart, a Desktop
  // Conversation's creation, reset or deletion) is work in flight; a deletion holds the
  // Journey's place here from its gate to its last local step, so none can start between.
  JourneyProvisioningState& provisioning;
  // The user's home folder ("/" when there is none).
  std::filesystem::path user_home;
  // The folders no Journey may use; a project folder that is or holds one is not emptied.
  JourneyFolderLimits limits;
  // Removes what the append outbox keeps of the Journey beside its queue (the copies of
  // items it set aside, its conflict records); answers the problems, if any.
  std::function<std::vector<std::string>(std::string_view journey_id)> purge_outbox_traces;
  // Told each step of a deletion once it is done; a test build may end the process there.
  // May be empty.
  std::function<void(std::string_view step)> reached;
};

// Where a deletion may be stopped by a test build: the host has deleted the Journey and
// nothing local has been done yet.
inline constexpr std::string_view kJourneyDeletionHostDeletedStep = "journey-deletion-host-deleted";

enum class WorkVerdict { none, working, cannot_tell };

std::optional<std::string> work_in_flight_message(WorkVerdict verdict, bool outbox_readable,
                                                  std::size_t outbox_count);

// The Journey's records that exist below the home data folder, in kind order, then the Pi
// session files its records name (journey_pi_session_files), by name.
support::Result<std::vector<JourneyDeletionRecord>, std::string> list_journey_deletion_records(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);

struct JourneyProjectPath {
  std::string id;
  std::string project_path;
};

// Every node with a text id and a non-blank projectPath, depth first, a node before its
// children.
std::vector<JourneyProjectPath> collect_journey_project_paths(const nlohmann::json& nodes);

// The first node whose text id is `id`, depth first; null when there is none.
const nlohmann::json* find_journey_node(const nlohmann::json& nodes, std::string_view id);

// The node's "createdAt" when it is a text.
std::optional<std::string> journey_node_created_at(const nlohmann::json* node);

// Why the folder's contents must not be deleted, or nothing. Beyond the folder's own shape
// and the folders it must not be or hold, only a folder Tesselin laid itself for a new
// Journey (`laid_folders`, canonical) may ever be emptied: one the user chose never is.
std::optional<std::string> project_folder_refusal(
    std::string_view project_path, const std::filesystem::path& user_home,
    const std::vector<std::filesystem::path>& own_data_folders,
    const std::vector<std::string>& other_journey_folders,
    const std::vector<std::filesystem::path>& laid_folders);

// The folders a project folder must not be or hold: the home data folder and the folders
// no Journey may use (the context's limits).
std::vector<std::filesystem::path> journey_own_data_folders(
    const JourneyDeletionContext& context, const std::filesystem::path& home_data_folder);

nlohmann::json count_records_by_kind(const std::vector<JourneyDeletionRecord>& records);

// `lifecycle_held`: the caller holds the Journey's place in the provisioning state itself
// (a deletion), so that place is not work in flight.
support::Result<JourneyDeletionInventory, std::string> journey_work_in_flight(
    const JourneyDeletionContext& context, std::string_view journey_id,
    bool lifecycle_held = false);

// The preview for the page: {busy, folder, ostrel, tesselin} as compact JSON. Each one is
// remembered until the next preview of the Journey, so a deletion that empties the project
// folder can require that the user saw it (see confirmed_folder_preview).
support::Result<std::string, std::string> preview_journey_deletion(
    const JourneyDeletionContext& context, std::string_view journey_id);

// True when the last preview of this Journey carried this host digest and showed this
// project folder as one whose contents may be deleted.
bool confirmed_folder_preview(std::string_view journey_id, std::string_view expected_digest,
                              std::string_view folder_path);

// The folders Tesselin made for new Journeys and laid their starting files in, recorded
// by Journey in the home data folder, so a deletion can tell them from folders the user
// chose. A Journey's deletion drops its record: a folder used again later, by another
// Journey or for the same id, is no longer taken for one Tesselin made.
inline constexpr std::string_view kLaidJourneyFoldersFileName = "laid-journey-folders.json";
// The Journey's laid folders (canonical), nothing when none is recorded or the record
// cannot be read.
std::vector<std::filesystem::path> load_laid_journey_folders(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);
support::Result<void, std::string> record_laid_journey_folder(
    const std::filesystem::path& home_data_folder, std::string_view journey_id,
    const std::filesystem::path& folder);
// Drops every folder recorded for the Journey; a record without one is not written.
support::Result<void, std::string> forget_laid_journey_folders(
    const std::filesystem::path& home_data_folder, std::string_view journey_id);

}  // namespace tesselin::journeys
