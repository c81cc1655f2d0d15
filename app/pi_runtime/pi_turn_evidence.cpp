#include "pi_runtime/pi_turn_evidence.h"

#include <algorithm>
#include <vector>

#include "platform/read_only_file.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::pi_runtime {
namespace {

std::optional<std::vector<transcripts::PiSessionEntry>> read_entries(
    const std::filesystem::path& session_file) {
  auto file = platform::ReadOnlyFile::open(session_file);
  if (!file) return std::nullopt;
  auto entries =
      transcripts::read_dedicated_pi_session(*file, transcripts::PiSessionEntryForm::light);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

bool is_message(const transcripts::PiSessionEntry& entry, std::string_view role) {
  return entry.type == "message" && entry.role && *entry.role == role;
}

}  // namespace

std::optional<std::string> read_pi_session_baseline(const std::filesystem::path& session_file) {
  auto entries = read_entries(session_file);
  if (!entries || entries->empty()) return std::nullopt;
  return entries->back().id;
}

std::optional<turn_journal::TurnPiExecutionEvidence> extract_pi_turn_append_evidence(
    const turn_journal::RunAuthority& authority, const std::optional<std::string>& baseline) {
  auto entries = read_entries(authority.pi_session_file);
  if (!entries || entries->empty()) return std::nullopt;
  std::size_t first = 0;
  if (baseline) {
    const auto found = std::ranges::find(*entries, *baseline, &transcripts::PiSessionEntry::id);
    if (found != entries->end()) first = static_cast<std::size_t>(found - entries->begin()) + 1;
  }
  const transcripts::PiSessionEntry* user = nullptr;
  const transcripts::PiSessionEntry* chosen_user = nullptr;
  const transcripts::PiSessionEntry* chosen_assistant = nullptr;
  for (std::size_t i = first; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    if (is_message(entry, "user") && !support::trim_white_space(entry.text).empty()) {
      user = &entry;
    } else if (user != nullptr && is_message(entry, "assistant") && entry.stop_reason &&
               (*entry.stop_reason == "stop" || *entry.stop_reason == "length")) {
      chosen_user = user;
      chosen_assistant = &entry;
      user = nullptr;
    }
  }
  if (chosen_assistant == nullptr) return std::nullopt;
  const auto& leaf = entries->back();
  if (baseline && leaf.id == *baseline) return std::nullopt;
  const std::string_view text =
      support::cut_at_bytes(chosen_assistant->text, kAssistantEvidenceMaxBytes);
  return turn_journal::TurnPiExecutionEvidence{
      .user_entry_id = chosen_user->id,
      .assistant_entry_id = chosen_assistant->id,
      .leaf_entry_id = leaf.id,
      .entry_count = entries->size(),
      .assistant_text = std::string(text),
      .assistant_text_truncated = text.size() < chosen_assistant->text.size(),
      .started_at = chosen_user->timestamp,
      .committed_at = chosen_assistant->timestamp,
  };
}

}  // namespace tesselin::pi_runtime
