/*
 * Pairs the user and assistant entries of one Pi turn, and uses that pairing both to extract
 * evidence when a turn ends and to check an outbox item against its session. Extraction finds the
 * two entries by position, content and time, while the check finds them by the ids in the item.
 * Both then go through pair_pi_turn_entries and cut the answer with the same function, so their
 * texts can be compared byte for byte. verify_pi_turn_cached asks the verification cache first and
 * reads the file only on a miss; a check that succeeds on an unchanged file fills the cache.
 */
#include "append_outbox/pi_turn_evidence.h"

#include <utility>

#include "append_outbox/outbox_json.h"
#include "platform/read_only_file.h"
#include "support/time.h"
#include "support/unicode.h"
#include "transcripts/prompt_envelope.h"

namespace tesselin::append_outbox {

namespace fs = std::filesystem;
using nlohmann::json;
using transcripts::PiSessionEntry;

namespace {

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// A blank user entry is passed over, so it cannot be taken for the start of a turn.
bool is_user_entry(const PiSessionEntry& entry) {
  return entry.role == "user" && !support::trim_white_space(entry.text).empty();
}

// An assistant entry with another stop reason cannot end the evidence, but its text is still
// joined when it lies inside the pair.
bool closes_turn(const PiSessionEntry& entry) {
  return entry.role == "assistant" &&
         (entry.stop_reason == "stop" || entry.stop_reason == "length");
}

std::optional<std::size_t> position_of(const std::vector<PiSessionEntry>& entries,
                                       std::string_view id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return std::nullopt;
}

// Both times are cut to whole milliseconds before they are compared. A turn begun at .1239 s whose
// entry is stamped .123 s would otherwise look older than its own start.
std::chrono::system_clock::time_point floor_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// The entry carries this turn's request and was written no earlier than the turn began.
bool belongs_to_turn(const PiSessionEntry& entry, const PiTurnStart& turn,
                     std::string_view request) {
  // Compares the request inside the envelope, not the raw prompt, so differences in the text
  // around the request do not matter.
  if (transcripts::parse_prompt_envelope(entry.text).request != request) return false;
  auto written = support::parse_rfc3339(entry.timestamp);
  // A timestamp that does not parse counts as not belonging to the turn.
  return written && floor_millis(*written) >= floor_millis(turn.started_at);
}

// The null is static because a reference is answered. The bounds test must come first: nlohmann's
// const index operator does not check the range.
const json& at_or_null(const json& array, std::size_t index) {
  static const json null_value;
  return array.is_array() && index < array.size() ? array[index] : null_value;
}

bool string_equals(const json& object, std::string_view key, std::string_view expected) {
  return string_is(object, key, expected);
}

}  // namespace

// The result can be shorter than the limit: after 65,535 ASCII bytes a two-byte character does not
// fit, so 65,535 bytes remain.
std::string cut_to_char_boundary(std::string_view text) {
  return std::string(support::cut_at_bytes(text, kPiTurnTextMaxBytes));
}

std::optional<PiTranscriptTurn> pair_pi_turn_entries(const std::vector<PiSessionEntry>& entries,
                                                     std::size_t user, std::size_t assistant) {
  // Together the two tests bound `user` as well, so both indexes below are in range.
  if (user >= assistant || assistant >= entries.size()) return std::nullopt;
  const PiSessionEntry& user_entry = entries[user];
  const PiSessionEntry& assistant_entry = entries[assistant];
  if (user_entry.role != "user" || assistant_entry.role != "assistant") return std::nullopt;
  std::string joined;
  // Entries of other roles between the two, later user messages included, add nothing to the
  // answer. Assistant texts "A", blank and "B" give "A", a blank line, "B".
  for (std::size_t i = user + 1; i <= assistant; ++i) {
    if (entries[i].role != "assistant") continue;
    const std::string_view text = support::trim_white_space(entries[i].text);
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  // The paired assistant entry may itself be blank as long as an earlier one in the range has
  // text.
  if (support::trim_white_space(user_entry.text).empty() || joined.empty()) return std::nullopt;
  transcripts::PromptEnvelope envelope = transcripts::parse_prompt_envelope(user_entry.text);
  // The count runs from the start of the branch, not of the turn: user at 4 and assistant at 7
  // give 8.
  return PiTranscriptTurn{
      .user_entry_id = user_entry.id,
      .assistant_entry_id = assistant_entry.id,
      .user_text = std::move(envelope.request),
      .user_prompt_envelope = std::string(envelope.source),
      .assistant_text = std::move(joined),
      .started_at = user_entry.timestamp,
      .committed_at = assistant_entry.timestamp,
      .entry_count = assistant + 1,
  };
}

std::optional<turn_journal::TurnPiExecutionEvidence> extract_pi_turn_append_evidence(
    const turn_journal::RunAuthority& authority, std::optional<std::string_view> baseline_entry_id,
    const PiTurnStart& turn) {
  auto file = platform::ReadOnlyFile::open(fs::path(authority.pi_session_file));
  if (!file) return std::nullopt;
  auto read = transcripts::read_dedicated_pi_session(*file, transcripts::PiSessionEntryForm::light);
  if (!read) return std::nullopt;
  const std::vector<PiSessionEntry>& entries = *read;
  const std::string request = transcripts::parse_prompt_envelope(turn.prompt).request;

  std::optional<std::size_t> baseline;
  // A baseline id that is no longer among the entries leaves this empty, and the search falls back
  // to the whole branch.
  if (baseline_entry_id) baseline = position_of(entries, *baseline_entry_id);
  std::optional<std::size_t> user;
  if (baseline) {
    // Nothing happened after the baseline.
    if (*baseline + 1 >= entries.size()) return std::nullopt;
    // Only the first non-blank user entry after the baseline is considered. If it is not this
    // turn's, the answer is none; later entries are not tried.
    for (std::size_t i = *baseline + 1; i < entries.size() && !user; ++i) {
      if (is_user_entry(entries[i])) user = i;
    }
    if (user && !belongs_to_turn(entries[*user], turn, request)) return std::nullopt;
  } else {
    // Without a baseline the turn's own prompt is looked for: the first user entry that
    // carries it and is not older than the turn.
    for (std::size_t i = 0; i < entries.size() && !user; ++i) {
      if (is_user_entry(entries[i]) && belongs_to_turn(entries[i], turn, request)) user = i;
    }
  }
  // At least one entry must follow the user entry, which also keeps the start index of the
  // backward search valid.
  if (!user || *user + 1 >= entries.size()) return std::nullopt;
  std::optional<std::size_t> assistant;
  // Searched from the end so that the last closing entry wins: with the user at 2 and closing
  // entries at 4 and 7 the pair ends at 7, and a steering message at 5 stays inside the turn.
  for (std::size_t i = entries.size() - 1; i > *user && !assistant; --i) {
    if (closes_turn(entries[i])) assistant = i;
  }
  if (!assistant) return std::nullopt;
  auto pair = pair_pi_turn_entries(entries, *user, *assistant);
  if (!pair) return std::nullopt;
  // The flag is taken from the full text: 65,536 bytes are whole, 65,537 are marked as truncated.
  // The leaf is the paired assistant entry, even when other entries follow it.
  return turn_journal::TurnPiExecutionEvidence{
      .user_entry_id = pair->user_entry_id,
      .assistant_entry_id = pair->assistant_entry_id,
      .leaf_entry_id = pair->assistant_entry_id,
      .entry_count = pair->entry_count,
      .assistant_text = cut_to_char_boundary(pair->assistant_text),
      .assistant_text_truncated = pair->assistant_text.size() > kPiTurnTextMaxBytes,
      .started_at = pair->started_at,
      .committed_at = pair->committed_at,
  };
}

OutboxStatus verify_item_pi_turn_evidence(
    const fs::path& path, const std::optional<transcripts::PiSessionFileIdentity>& identity,
    const support::Result<std::vector<PiSessionEntry>, std::string>& entries, const json& item) {
  // A session that could not be parsed is told apart from one that parsed but lacks the turn.
  if (!entries) return refuse(kPiSessionInvalid);
  const std::string* user_id = string_member(item, "piUserEntryId");
  const std::string* assistant_id = string_member(item, "piAssistantEntryId");
  const auto user = position_of(*entries, user_id ? *user_id : std::string());
  const auto assistant =
      user ? position_of(*entries, assistant_id ? *assistant_id : std::string()) : std::nullopt;
  if (!user || !assistant) return refuse(kPiTurnMissing);
  auto pair = pair_pi_turn_entries(*entries, *user, *assistant);
  if (!pair) return refuse(kPiTurnMissing);
  const json* messages = member(item, "messages");
  if (messages == nullptr || !messages->is_array()) return refuse(kItemInvalid);
  const json& first = at_or_null(*messages, 0);
  const json& second = at_or_null(*messages, 1);
  const std::string* created_at = string_member(item, "createdAt");
  // The null test must stay first, since later operands dereference `created_at`. One commit time
  // has to appear in both the item and its second message, and the answer is compared in its cut
  // form, as the evidence stores it.
  const bool same = created_at != nullptr && *created_at == pair->committed_at &&
                    string_equals(first, "content", pair->user_text) &&
                    string_equals(first, "createdAt", pair->started_at) &&
                    string_equals(second, "content", cut_to_char_boundary(pair->assistant_text)) &&
                    string_equals(second, "createdAt", *created_at);
  if (!same) return refuse(kPiMessageMismatch);
  // Reached only after every comparison held, so a failed check is never remembered.
  if (identity) {
    transcripts::remember_verified_pi_turn(path, *identity,
                                           transcripts::pi_turn_verification_key(item));
  }
  return {};
}

// A parse failure is passed on inside the Result and refused by the overload above.
OutboxStatus verify_item_pi_turn_evidence(
    const fs::path& path, const std::optional<transcripts::PiSessionFileIdentity>& identity,
    std::string_view text, const json& item) {
  return verify_item_pi_turn_evidence(
      path, identity,
      transcripts::parse_dedicated_pi_session_jsonl(text, transcripts::PiSessionEntryForm::light),
      item);
}

OutboxStatus verify_pi_turn_cached(const fs::path& path, const json& item) {
  const std::string key = transcripts::pi_turn_verification_key(item);
  // A hit ends the check without parsing the session again.
  if (transcripts::lookup_verified_pi_turn(path, key)) return {};
  auto read = transcripts::read_pi_session_with_identity(path);
  if (!read) return refuse(kPiSessionUnavailable);
  // A file that changed during the read may have given a mix of old and new content, so the result
  // answers this call only and the next one reads again.
  return verify_item_pi_turn_evidence(
      path, read->stable ? std::optional(read->identity) : std::nullopt, read->entries, item);
}

}  // namespace tesselin::append_outbox
