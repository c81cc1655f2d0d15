/*
 * Opens a Pi session file first and then checks the request against the conversation's thread
 * authority, so a caller gets the handle only after both agree. The three public functions are
 * thin wrappers over one shared check and differ in two choices: which generation the request must
 * name, and whether a missing file is tolerated. Each failed step returns its own text at once, so
 * the order of the steps decides which message a caller sees.
 */
#include "conversations/pi_session_inspection_gate.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/conversation_thread_authority.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::string_is;
using support::unsigned_member;

namespace {

// With active, the entry is the one the authority's own "activeGeneration" points to and it must
// be "ready". With recorded, it is the one the request numbers, and "inactive" passes too.
enum class Generation { active, recorded };

// The opened file; nothing when `allow_missing` and the file is gone while the authority
// names it.
support::Result<std::optional<transcripts::OpenedPiSession>, std::string> check_inspection(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request, Generation which, bool allow_missing) {
  if (auto id = shell::validate_journey_id(request.journey_id); !id) {
    return std::unexpected(std::move(id).error());
  }
  if (auto id = shell::validate_pi_session_id(request.thread_id); !id) {
    return std::unexpected(std::move(id).error());
  }
  if (auto id = shell::validate_pi_session_id(request.session_id); !id) {
    return std::unexpected(std::move(id).error());
  }
  const fs::path session_file{std::string(request.session_file)};
  // Stays empty only for a tolerated missing file. The checks below still run then, so the empty
  // answer is given only once the authority has named that path.
  std::optional<transcripts::OpenedPiSession> opened;
  // A failed open is forgiven only when the path is absolute and nothing exists there. A file that
  // is present but fails its check is still refused, even with allow_missing.
  if (auto checked = transcripts::open_reconciliation_pi_session(app_data_root, session_file,
                                                                 request.session_id)) {
    opened = std::move(*checked);
  } else if (!allow_missing || !session_file.is_absolute() ||
             platform::exists_following_links(session_file)) {
    return std::unexpected(std::move(checked).error());
  }
  // Only success matters here, as the folder is not used below; a failure gets its own prefix
  // before the authority is read.
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected(std::string(transcripts::kAppDataUnresolvedPrefix) + home_data.error());
  }
  auto record =
      resolve_conversation_thread_authority(app_data_root, request.journey_id, request.thread_id);
  if (!record) return std::unexpected(std::move(record).error());
  if (auto same = check_channel(*record); !same) return std::unexpected(std::move(same).error());

  // Stands in for an absent "generations", so the lookup is not handed a dereferenced end
  // iterator. It must outlive the reference below.
  const json empty;
  const auto generations = record->find("generations");
  const json& history = generations == record->end() ? empty : *generations;
  const auto active = unsigned_member(*record, "activeGeneration");
  // With 3 active and 2 requested, the active lookup finds entry 3 and the request fails below as
  // a mismatch, not as missing. The recorded lookup goes straight to entry 2.
  const json* entry = which == Generation::active
                          ? find_record_by_generation(active, history)
                          : find_generation_entry(request.generation, history);
  if (entry == nullptr) {
    return std::unexpected(std::string(which == Generation::active ? kActiveGenerationMissing
                                                                   : kRecordedGenerationMissing));
  }
  const bool same_thread = string_is(*record, "journeyId", request.journey_id) &&
                           string_is(*record, "threadId", request.thread_id) &&
                           string_is(*entry, "piSessionId", request.session_id) &&
                           string_is(*entry, "piSessionFile", request.session_file);
  const bool usable =
      which == Generation::active
          ? active == request.generation && string_is(*entry, "status", "ready")
          : string_is(*entry, "status", "ready") || string_is(*entry, "status", "inactive");
  if (!same_thread || !usable) {
    return std::unexpected(std::string(which == Generation::active ? kInspectionActiveMismatch
                                                                   : kInspectionRecordedMismatch));
  }
  return opened;
}

}  // namespace

support::Result<transcripts::OpenedPiSession, std::string> check_pi_session_inspection_authority(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request) {
  auto opened = check_inspection(app_data_root, check_channel, request, Generation::active, false);
  if (!opened) return std::unexpected(std::move(opened).error());
  // The inner optional is always filled here: without allow_missing, a failed open has already
  // returned as an error.
  return std::move(**opened);
}

support::Result<std::optional<transcripts::OpenedPiSession>, std::string>
check_pi_session_inspection_authority_or_missing(const fs::path& app_data_root,
                                                 const RecordChannelCheck& check_channel,
                                                 const PiSessionInspectionRequest& request) {
  return check_inspection(app_data_root, check_channel, request, Generation::active, true);
}

support::Result<transcripts::OpenedPiSession, std::string> check_pi_session_recorded_authority(
    const fs::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request) {
  auto opened =
      check_inspection(app_data_root, check_channel, request, Generation::recorded, false);
  if (!opened) return std::unexpected(std::move(opened).error());
  // Filled for the same reason as in the active check, since this call does not allow a missing
  // file either.
  return std::move(**opened);
}

}  // namespace tesselin::conversations
