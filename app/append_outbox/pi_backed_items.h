// Pi-backed outbox items (schema "1.1.0"), built by the program itself from durable
// evidence instead of taken from the front end: the turn journal record of a completed turn
// names the turn and holds its Pi execution evidence, and the turn's session file, checked
// again now, gives the texts and times.
//
// This header includes nlohmann's full json.hpp: items are JSON trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_context.h"
#include "append_outbox/outbox_store.h"
#include "transcripts/pi_turn_verification.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kDeliveryAuthorityMissing =
    "ostrel_append_delivery_authority_missing";
inline constexpr std::string_view kDeliveryChannelMismatch =
    "ostrel_append_delivery_channel_mismatch";
inline constexpr std::string_view kDeliveryGenerationMissing =
    "ostrel_append_delivery_generation_missing";
inline constexpr std::string_view kDeliveryAuthorityMismatch =
    "ostrel_append_delivery_authority_mismatch";
inline constexpr std::string_view kDeliverySessionMissing =
    "ostrel_append_delivery_session_missing";
inline constexpr std::string_view kDeliverySessionInvalid =
    "ostrel_append_delivery_session_invalid";
inline constexpr std::string_view kDeliverySessionUnavailable =
    "ostrel_append_delivery_session_unavailable";
inline constexpr std::string_view kPiEvidenceIncomplete = "ostrel_append_pi_evidence_incomplete";
inline constexpr std::string_view kPiTranscriptInvalid = "ostrel_append_pi_transcript_invalid";
inline constexpr std::string_view kPiEvidenceMismatch = "ostrel_append_pi_evidence_mismatch";
inline constexpr std::string_view kPiRecoveryRecordMissing =
    "ostrel_append_pi_recovery_record_missing";
inline constexpr std::string_view kPiRecoveryRecordIneligible =
    "ostrel_append_pi_recovery_record_ineligible";

// Outcome completed at terminal_durable, projected or outbox_enqueued.
bool is_deliverable_record(const turn_journal::TurnJournalRecord& record);

// The record's Pi session file, as its thread generation names it, checked to lie in an
// allowed sessions root with the record's session in its header.
support::Result<std::string, std::string> check_pi_delivery_authority(
    const OutboxContext& context, const turn_journal::TurnJournalRecord& record);

// That check, then the file read through the handle the check opened.
struct PiDeliverySession {
  std::string path;
  transcripts::PiSessionReadWithIdentity read;
};
support::Result<PiDeliverySession, std::string> open_pi_delivery_session(
    const OutboxContext& context, const turn_journal::TurnJournalRecord& record);

// The "1.1.0" item of the record's turn, from the session's entries, validated.
support::Result<nlohmann::json, std::string> build_pi_backed_append_item(
    const turn_journal::TurnJournalRecord& record, std::string_view session_path,
    const support::Result<std::vector<transcripts::PiSessionEntry>, std::string>& entries);

// One message of an item.
nlohmann::json build_append_message(const turn_journal::TurnJournalAuthority& authority,
                                    std::string_view id, std::string_view role,
                                    std::string_view content, std::string_view created_at);

// A legacy item says the same as the Pi-backed item of its turn: the same turn, thread,
// conversation and time, and messages with the same ids, roles, texts and metadata (their
// times are not compared).
bool legacy_item_matches_pi_item(const nlohmann::json& legacy, const nlohmann::json& pi);

// The Pi-backed item in place of a submitted legacy one when they agree; otherwise a
// "normalize_legacy" conflict is logged beside the outbox and the answer is the conflict.
support::Result<nlohmann::json, std::string> normalize_legacy_append_item(
    const std::filesystem::path& outbox_path, const nlohmann::json& submitted,
    const nlohmann::json& pi, const support::Clock& clock = support::SystemClock::instance());

// The enqueue of a legacy item for a Pi turn: the turn's journal record, the Pi-backed item
// built from it and its session, agreement with the submitted item, the session check and
// the item's authority. Answers the item to store instead of the submitted one. Runs under
// the desktop command lock and before the outbox lock is taken; holds the Journey's stripe
// only while it reads the journal.
support::Result<nlohmann::json, std::string> prepare_pi_backed_enqueue_item(
    const OutboxContext& context, const nlohmann::json& submitted,
    const turn_journal::RunAuthority& run);

// The journal codes as the outbox answers them, as the journal itself does
// (turn_journal_error_text): a refused Journey id gives its sentence.
std::string journal_error_text(const support::Error& error);

}  // namespace tesselin::append_outbox
