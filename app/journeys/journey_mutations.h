// One change of the bound home's Journey tree through the host (create, update, move,
// delete with records, set or clear the project path), and the local registry republished
// from the tree the host answers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journeys/journey_deletion.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kJourneyMutationSchema = "ostrel.journey-mutation@1.0";

struct JourneyMutationCall {
  std::string method;
  nlohmann::json payload;
};

// The host method and the payload to send, or "Journey mutation request is malformed.".
support::Result<JourneyMutationCall, std::string> build_journey_mutation_request(
    const nlohmann::json& request);

// The host's "Journeys changed" refusal of a deletion, told as a preview that went stale.
std::string deletion_conflict_message(std::string_view text);

bool journey_tree_contains_id(const nlohmann::json& nodes, std::string_view id);

// Moves each record (relative to the home data folder) to the same relative place under
// <home data>/deleted-journeys/<stamp>-<journeyId>, never over anything already there.
// Answers the folder, nothing when there were no records, or the problem sentence.
struct MovedAside {
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> problem;
};
MovedAside move_journey_records_aside(const std::filesystem::path& home_data_folder,
                                      std::string_view journey_id, std::string_view stamp,
                                      const std::vector<JourneyDeletionRecord>& records);

// Removes what the folder holds, never the folder itself and never through a link: a link
// inside is removed as a link. Answers the count removed, or the problem sentence.
support::Result<std::size_t, std::string> empty_project_folder(const std::filesystem::path& folder);

// A Journey deletion the host may have carried out without saying so (it ran out of time,
// or stopped, after it took the request), or that was cut short after the host's step (the
// program was killed), is recorded before the host is asked, as
// deleted-journeys/pending-<journeyId>.json in the home data folder, with the host's own
// identity of the Journey (the creation time its tree gives it), and removed once the local
// steps are done or the host certainly did not delete. It is finished before anything else
// touches that id (a change of the tree naming it, the creation of a Journey with that id,
// its thread's provisioning or restart, a Desktop Conversation's operation) and at every
// refresh of the registry: with the Journey gone from the host's tree, or there with another
// identity (made again), its local records are moved aside and its laid folders forgotten
// (its project folder is never emptied then); with the same Journey still there the record
// is dropped, since its deletion never happened.
inline constexpr std::string_view kDeletedJourneysFolderName = "deleted-journeys";
std::filesystem::path pending_journey_deletion_path(const std::filesystem::path& home_data_folder,
                                                    std::string_view journey_id);
bool has_pending_journey_deletion(const std::filesystem::path& home_data_folder,
                                  std::string_view journey_id);

// Finishes the Journey's pending deletion, if it has one, asking the host for its tree;
// `lifecycle_held`: the caller holds the Journey's place in the provisioning state, else it
// is taken here. A failure is the sentence that stops what the caller was about to do.
support::Result<void, std::string> finish_pending_journey_deletion(
    const JourneyDeletionContext& context, std::string_view journey_id, bool lifecycle_held);

// The local steps of a deletion the host has made: the records moved aside, the
// Journey's laid folders forgotten, what the outbox keeps of it beside its queue removed.
struct LocalDeletionSteps {
  MovedAside moved;
  std::vector<std::string> problems;
};
LocalDeletionSteps finish_local_journey_deletion(const JourneyDeletionContext& context,
                                                 const std::filesystem::path& home_data_folder,
                                                 std::string_view journey_id,
                                                 const std::vector<JourneyDeletionRecord>& records);

// What a refresh tells of the interrupted deletions: the Journeys finished, and problems.
struct InterruptedDeletions {
  std::vector<std::string> finished;
  std::vector<std::string> problems;
};
InterruptedDeletions finish_interrupted_journey_deletions(const JourneyDeletionContext& context,
                                                          const nlohmann::json& roots);

// The command: the answer {registry, deletion?} as compact JSON.
support::Result<std::string, std::string> mutate_journey_registry(
    const JourneyDeletionContext& context, std::string_view active_journey_id,
    std::string_view request_json, const std::optional<std::string>& replacement_journey_id);

}  // namespace tesselin::journeys
