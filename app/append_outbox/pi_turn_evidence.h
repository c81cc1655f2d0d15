// The trace a Pi turn leaves in its session file, read in two directions: at the turn's end
// the evidence of which entries form the turn (for the turn journal), and before a
// Pi-backed outbox item is trusted, the check that the session still shows exactly the
// texts and times the item carries.
//
// This header includes nlohmann's full json.hpp: items are JSON trees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_store.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/pi_turn_verification.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::append_outbox {

inline constexpr std::size_t kPiTurnTextMaxBytes = 65'536;

inline constexpr std::string_view kPiSessionInvalid = "ostrel_append_pi_session_invalid";
inline constexpr std::string_view kPiSessionUnavailable = "ostrel_append_pi_session_unavailable";
inline constexpr std::string_view kPiTurnMissing = "ostrel_append_pi_turn_missing";
inline constexpr std::string_view kPiMessageMismatch = "ostrel_append_pi_message_mismatch";

// One user entry paired with one assistant entry of a session's active branch.
struct PiTranscriptTurn {
  std::string user_entry_id;
  std::string assistant_entry_id;
  std::string user_text;  // the request of the user entry's prompt
  std::string user_prompt_envelope;
  // The trimmed, non-blank texts of every assistant entry after the user entry up to and
  // including the paired one, joined by a blank line; not cut.
  std::string assistant_text;
  std::string started_at;         // the user entry's timestamp
  std::string committed_at;       // the assistant entry's timestamp
  std::uint64_t entry_count = 0;  // the assistant entry's position + 1
};

// The longest prefix of at most 65,536 bytes that ends between two characters.
std::string cut_to_char_boundary(std::string_view text);

// The turn from the user entry at `user` to the assistant entry at `assistant` (any stop
// reason); none unless user < assistant, the roles fit, the user text is not blank and
// some assistant entry of the range has text.
std::optional<PiTranscriptTurn> pair_pi_turn_entries(
    const std::vector<transcripts::PiSessionEntry>& entries, std::size_t user,
    std::size_t assistant);

// What the turn being finished looked like when it started: the prompt sent to Pi and the
// moment the turn began (before Pi was started).
struct PiTurnStart {
  std::string_view prompt;
  std::chrono::system_clock::time_point started_at;
};

// The evidence of the turn that just ended, from the session file the run names. The
// baseline is the session's leaf entry id as the turn's worker found it when it started,
// or none when the session could not be read then. The user entry taken is the first one
// after the baseline (or, with no usable baseline, the first of the whole branch) that
// carries this turn's request and is not older than the turn's start: an earlier turn is
// never taken for this one. The pair ends at the last entry that closes a turn (stop
// reason "stop" or "length"), so steering messages within the turn are part of it.
// None on every failure; the turn is then recorded without Pi execution evidence.
std::optional<turn_journal::TurnPiExecutionEvidence> extract_pi_turn_append_evidence(
    const turn_journal::RunAuthority& authority, std::optional<std::string_view> baseline_entry_id,
    const PiTurnStart& turn);

// Checks a Pi-backed item (already validated) against its session's parsed entries: the
// two entries it names form a turn whose request, answer and times are the item's. On
// success, with an identity given, the turn is remembered in the verification cache.
OutboxStatus verify_item_pi_turn_evidence(
    const std::filesystem::path& path,
    const std::optional<transcripts::PiSessionFileIdentity>& identity,
    const support::Result<std::vector<transcripts::PiSessionEntry>, std::string>& entries,
    const nlohmann::json& item);

// The same on the session's whole text.
OutboxStatus verify_item_pi_turn_evidence(
    const std::filesystem::path& path,
    const std::optional<transcripts::PiSessionFileIdentity>& identity, std::string_view text,
    const nlohmann::json& item);

// Answered from the cache when it holds the path, the file's current identity and the
// item's key; otherwise the file is read ("ostrel_append_pi_session_unavailable" when it
// cannot be) and checked, and remembered only when it did not change during the read. The
// caller has checked that the path is an allowed session file of the item's session.
OutboxStatus verify_pi_turn_cached(const std::filesystem::path& path, const nlohmann::json& item);

}  // namespace tesselin::append_outbox
