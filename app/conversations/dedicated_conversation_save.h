// The save of a dedicated Journey conversation document. The front end saves the whole
// document in one of four modes, one per moment of a turn; before writing, the save
// proves the document is the named Journey generation's and, in the turn modes, the run's
// whose turn it records, carries forward what the stored file already holds, and
// publishes the result under the generation's stripe.
//
// This header includes nlohmann's full json.hpp: the merge works on parsed documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "turn_journal/persistence_stripes.h"
#include "turn_journal/run_authority.h"

namespace tesselin::conversations {

inline constexpr std::string_view kDedicatedProjectionAuthorityMissing =
    "dedicated_projection_authority_missing";
inline constexpr std::string_view kDedicatedProjectionAuthorityMismatch =
    "dedicated_projection_authority_mismatch";
inline constexpr std::string_view kDedicatedProjectionModeInvalid =
    "dedicated_projection_mode_invalid";
inline constexpr std::string_view kDedicatedProjectionReceiptAuthorityMismatch =
    "dedicated_projection_receipt_authority_mismatch";
inline constexpr std::string_view kDedicatedProjectionCurrentTurnMismatch =
    "dedicated_projection_current_turn_mismatch";
inline constexpr std::string_view kDedicatedProjectionPersistedAuthorityMissing =
    "dedicated_projection_persisted_authority_missing";
inline constexpr std::string_view kDedicatedProjectionPersistedAuthorityInvalid =
    "dedicated_projection_persisted_authority_invalid";
inline constexpr std::string_view kDedicatedProjectionPersistedCurrentTurnMismatch =
    "dedicated_projection_persisted_current_turn_mismatch";

// A frontier write that would take a commit of the run's turn back from the stage the
// stored file holds (committed or failed) to an earlier one.
inline constexpr std::string_view kDedicatedProjectionStageRegression =
    "dedicated_projection_stage_regression";

inline constexpr std::string_view kSaveModeLifecycle = "lifecycle";
inline constexpr std::string_view kSaveModeAdmittedPreFrontier = "admitted_pre_frontier";
inline constexpr std::string_view kSaveModeActivePreFrontier = "active_pre_frontier";
inline constexpr std::string_view kSaveModePostFrontier = "generation_scoped_post_frontier";

struct DedicatedSaveRequest {
  std::string journey_id;
  std::uint64_t generation = 0;
  std::string payload;
  std::optional<std::string> mode;
  std::optional<turn_journal::RunAuthority> run_authority;
  std::optional<std::string> outbox_item_id;
  std::optional<std::string> outbox_conversation_id;
};

// What the save asks of the rest of the application: the run checks live with the Pi
// runtime and the outbox item check with the append outbox.
struct DedicatedSaveServices {
  std::filesystem::path app_data_root;
  turn_journal::JourneyProjectionPersistenceState& stripes;
  std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&)>
      verify_run_authority;
  std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&)>
      verify_staged_turn;
  std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&,
                                                   std::string_view item_id,
                                                   std::string_view conversation_id)>
      verify_outbox_item;
};

// The caller holds the desktop command lock. A refused save writes nothing.
support::Result<void, std::string> save_dedicated_journey_conversation(
    const DedicatedSaveServices& services, const DedicatedSaveRequest& request);

// The document's live identity and conversation are the run's.
support::Result<void, std::string> check_live_identity_authority(
    const nlohmann::json& document, const turn_journal::RunAuthority& run);
// ...and its reconciliation holds the run's turn with the run's message ids.
support::Result<void, std::string> find_reconciliation_turn(const nlohmann::json& document,
                                                            const turn_journal::RunAuthority& run);
// ...as its newest turn.
support::Result<void, std::string> check_current_turn(const nlohmann::json& document,
                                                      const turn_journal::RunAuthority& run);

// The post-frontier merge: the stored document with the incoming delivery receipt and the
// companion checkpoint moved on, or, when the stored file lacks the run's turn, the
// incoming document completed from the stored one.
support::Result<nlohmann::json, std::string> merge_dedicated_conversation_receipts(
    const nlohmann::json& stored, const nlohmann::json& incoming,
    const turn_journal::RunAuthority& run);

}  // namespace tesselin::conversations
