// The proof that an outbox item is what it claims to be: a finished turn of one thread
// generation of a Journey, bound to one companion conversation. It is checked against the
// thread's authority record and then against the Pi session that produced it (Pi-backed
// items) or the dedicated conversation in which the turn was committed (legacy items), and
// against the run authority of the turn. Errors are bare codes, except the channel check's
// sentence and those of locating a dedicated conversation file, which pass through.
//
// This header includes nlohmann's full json.hpp: items are JSON trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_context.h"
#include "append_outbox/outbox_store.h"
#include "turn_journal/run_authority.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kAuthorityMissing = "ostrel_append_authority_missing";
inline constexpr std::string_view kAuthorityInvalid = "ostrel_append_authority_invalid";
inline constexpr std::string_view kThreadAuthorityMismatch =
    "ostrel_append_thread_authority_mismatch";
inline constexpr std::string_view kPiAuthorityMismatch = "ostrel_append_pi_authority_mismatch";
inline constexpr std::string_view kProjectionAuthorityMismatch =
    "ostrel_append_projection_authority_mismatch";
inline constexpr std::string_view kMessageAuthorityMismatch =
    "ostrel_append_message_authority_mismatch";
inline constexpr std::string_view kItemAuthorityMismatch = "ostrel_append_item_authority_mismatch";

// The dedicated conversation document of a thread generation, read and parsed:
// kAuthorityMissing when it cannot be read, kAuthorityInvalid when it is not JSON; the
// failure to locate it passes through.
support::Result<nlohmann::json, std::string> read_dedicated_document(const OutboxContext& context,
                                                                     std::string_view journey_id,
                                                                     std::string_view thread_id,
                                                                     std::uint64_t generation);

// The dedicated conversation's turn belongs to the run: the conversation and its live
// identity are the run's, and its reconciliation holds the run's turn with the run's
// harness message ids.
bool is_dedicated_turn_of_run(const nlohmann::json& document,
                              const turn_journal::RunAuthority& run);

// The item against its thread generation, then its Pi session (cached) or its committed
// dedicated conversation. Takes no lock.
OutboxStatus check_append_item_authority(const OutboxContext& context, const nlohmann::json& item);

// A failure of that check that only says Pi's session does not show the item's turn (it
// is missing, other, or the session cannot be read), everything before it having passed:
// such an item is never appended, but the home may hold it from an earlier delivery.
bool is_unproven_pi_turn(std::string_view code);

// The item belongs to this run. Takes no lock.
OutboxStatus check_item_run_authority(const OutboxContext& context, const nlohmann::json& item,
                                      const turn_journal::RunAuthority& run);

// For the turn journal (before settling a turn) and the dedicated conversation save: under
// the outbox lock, the outbox holds the item of this id and companion conversation, and it
// passes both checks and names the run's turn. Writes nothing.
OutboxStatus verify_outbox_item_authority(const OutboxContext& context,
                                          const turn_journal::RunAuthority& run,
                                          std::string_view item_id,
                                          std::string_view conversation_id);

}  // namespace tesselin::append_outbox
