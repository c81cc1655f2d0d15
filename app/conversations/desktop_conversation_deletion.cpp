// A Desktop Conversation's deletion: its record "pending-deletion.json" with the record's
// check, the companion deletions, the local storage removal, the command and the recovery.
#include "conversations/desktop_conversation_lifecycle.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "conversations/conversation_segments.h"
#include "conversations/dedicated_conversation_file.h"
#include "conversations/desktop_conversation_catalog.h"
#include "conversations/desktop_conversation_catalog_changes.h"
#include "conversations/lifecycle_records.h"
#include "conversations/projection_persistence.h"
#include "journeys/journey_thread_lifecycle.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/companion_conversations.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_writer.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace lifecycle;
using support::refuse;
using support::same_member;
using support::string_is;
using support::string_member;
using support::unsigned_member;

namespace {

constexpr std::string_view kDeletionKind = "desktop_conversation_deletion";
// A record in this phase has finished with the companions. Recovery then skips the catalog
// comparison and the host calls and goes straight to the local removals.
constexpr std::string_view kOstrelDeleted = "ostrel_deleted";
// One bound serves the write, the read back and the measurement made before a deletion starts, so
// a record that can be written can also be read again.
constexpr std::uint64_t kDeletionRecordMaxBytes = journeys::kPendingDeletionMaxBytes;
// The companion conversation a deletion has asked the host to delete and not yet recorded.
constexpr std::string_view kDeletionInFlightKey = "companionDeletionInFlight";
// Compared for equality with the host's failure text. If the two wordings drift apart, a resumed
// deletion whose Journey is already gone stops as maybe deleted on every run instead of finishing.
constexpr std::string_view kUnknownJourneyRefusal =
    "This Journey no longer exists in Ostrel. Nothing was deleted.";

constexpr std::string_view kDeletionInvalid =
    "Pending Desktop Conversation deletion authority is invalid.";
constexpr std::string_view kDeletionTargetInvalid =
    "Pending Desktop Conversation deletion target authority is invalid.";
constexpr std::string_view kDeletionGenerationsInvalid =
    "Pending Desktop Conversation deletion generations are invalid.";
constexpr std::string_view kDeletionReceiptsInvalid =
    "Pending Desktop Conversation deletion receipts are invalid.";
constexpr std::string_view kPiPathEscaped =
    "Desktop Conversation deletion Pi path escaped app storage.";

// Only the path is required of a stored backup. The digest is tested once, by is_checked_backup,
// when the host's answer arrives and before a receipt is made from it.
bool is_backup(const json& backup) {
  const std::string* path = string_member(backup, "path");
  return path != nullptr && !path->empty();
}

// Runs before each write and after each read, so the code behind it can use the entry, its ids and
// its generations without testing them again. It checks the record's own fields first, then the
// target's ids and channel, then the generations, then the receipts, and each stage has its own
// refusal text.
Text check_deletion_record(const json& record, std::string_view journey_id) {
  const std::string* phase = string_member(record, "phase");
  const auto entry_at = record.is_object() ? record.find("entry") : record.end();
  if (!string_is(record, "schemaVersion", kSchemaVersion) ||
      !string_is(record, "kind", kDeletionKind) || !string_is(record, "journeyId", journey_id) ||
      phase == nullptr || (*phase != kReserved && *phase != kOstrelDeleted) ||
      entry_at == record.end() || !string_is(*entry_at, "kind", kDesktopConversationKind)) {
    return refuse(kDeletionInvalid);
  }
  const json& entry = *entry_at;
  const std::string* conversation = string_member(entry, "conversationId");
  const std::string* thread = string_member(entry, "threadId");
  const auto authority = entry.find("authority");
  const std::string* channel =
      authority == entry.end() ? nullptr : string_member(*authority, "runtimeChannel");
  if (!string_is(entry, "journeyId", journey_id) || conversation == nullptr ||
      !is_pi_session_id(*conversation) || thread == nullptr || !is_pi_session_id(*thread) ||
      channel == nullptr || !is_known_runtime_channel(*channel)) {
    return refuse(kDeletionTargetInvalid);
  }
  // A target without generations is refused: there would be no companion to ask for and no session
  // file to remove. delete_companions relies on this when it dereferences the list.
  const json* generations = generations_of(entry);
  if (generations == nullptr || generations->empty() ||
      generations->size() > kDesktopConversationMaxGenerations) {
    return refuse(kDeletionGenerationsInvalid);
  }
  std::vector<std::string> sessions;
  std::vector<std::string> companions;
  std::uint64_t position = 0;
  for (const json& generation : *generations) {
    // Counts from 1, so the generations must be stored in order and without gaps. Two generations
    // numbered 1 and 3 fail at the second, where the position is 2.
    ++position;
    const std::string* session = string_member(generation, "piSessionId");
    const std::string* companion = string_member(generation, "ostrelConversationId");
    const std::string* file = string_member(generation, "piSessionFile");
    // Both ids must be unique within the entry. Receipts are matched by companion id alone, so a
    // repeated companion would be taken as already deleted once its first receipt exists.
    if (session == nullptr || companion == nullptr || file == nullptr || file->empty() ||
        unsigned_member(generation, "generation") != position || !is_pi_session_id(*session) ||
        !is_pi_session_id(*companion) ||
        std::find(sessions.begin(), sessions.end(), *session) != sessions.end() ||
        std::find(companions.begin(), companions.end(), *companion) != companions.end()) {
      return refuse(kDeletionGenerationsInvalid);
    }
    sessions.push_back(*session);
    companions.push_back(*companion);
  }
  const auto receipts = record.find("receipts");
  // A freshly reserved record has no receipts member yet, which is valid. Receipts are added one
  // at a time, so a list shorter than the generations is valid too.
  if (receipts == record.end()) return {};
  if (!receipts->is_array() || receipts->size() > generations->size()) {
    return refuse(kDeletionReceiptsInvalid);
  }
  std::vector<std::string> seen;
  // Each receipt must name a companion of this entry, and no companion twice. The backup member
  // must be present even when there is no backup: null then says the companion was already gone.
  // Its presence is tested first because at() throws on a missing key.
  for (const json& receipt : *receipts) {
    const std::string* companion = string_member(receipt, "ostrelConversationId");
    if (companion == nullptr || std::find(seen.begin(), seen.end(), *companion) != seen.end() ||
        std::find(companions.begin(), companions.end(), *companion) == companions.end() ||
        !receipt.contains("backup") ||
        !(receipt.at("backup").is_null() || is_backup(receipt.at("backup")))) {
      return refuse(kDeletionReceiptsInvalid);
    }
    seen.push_back(*companion);
  }
  return {};
}

constexpr std::string_view kDeletionRecordTooLarge =
    "Desktop Conversation deletion record exceeded its bounded size.";

// The record with a receipt for every generation, each with the longest backup description
// the companion gives: a copy in the home's backups folder, its digest and its size.
json with_every_receipt(json record, const fs::path& app_data_root) {
  auto home = ostrel_home::resolve_bound_ostrel_home(app_data_root);
  // When the home cannot be resolved, 4096 characters stand in for its path, so the measurement
  // errs towards too large. The largest 64-bit size below likewise gives the longest number, 20
  // digits.
  const std::string folder = (home ? home->home_path : fs::path(std::string(4096, 'x'))).string() +
                             "/.ostrel-desktop/backups/";
  const json backup{{"path", folder + std::string(64, 'x')},
                    {"sha256", std::string(64, 'f')},
                    {"sizeBytes", std::numeric_limits<std::uint64_t>::max()}};
  json receipts = json::array();
  if (const json* generations = generations_of(record.at("entry"))) {
    for (const json& generation : *generations) {
      const std::string* id = string_member(generation, "ostrelConversationId");
      receipts.push_back(
          {{"ostrelConversationId", id == nullptr ? std::string() : *id}, {"backup", backup}});
    }
  }
  record["receipts"] = std::move(receipts);
  return record;
}

// Checks the record before writing it, so a mistake made while changing it in memory cannot
// replace the stored record with one that recovery would refuse to read.
Text write_deletion_record(const DesktopConversationServices& services, const fs::path& path,
                           const json& record, std::string_view journey_id) {
  if (auto checked = check_deletion_record(record, journey_id); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(
      services, path, record, kDeletionRecordMaxBytes,
      {"Could not create Desktop Conversation deletion storage.",
       "Could not serialize Desktop Conversation deletion.",
       "Could not durably publish Desktop Conversation deletion.", kDeletionRecordTooLarge});
}

// The generation's session file when it lies directly in this home's session folder: the
// one rule a deletion holds a session file to, before anything is deleted and again at its
// removal.
std::optional<fs::path> own_session_file(const json& generation, const fs::path& sessions) {
  // A missing file member gives an empty path, which has no parent and is refused. The parent is
  // compared as written, without resolving anything: "sessions/a" passes for the folder
  // "sessions", while "sessions/b/a" and "sessions/../a" do not.
  const std::string* file = string_member(generation, "piSessionFile");
  const fs::path path = file == nullptr ? fs::path() : fs::path(*file);
  if (!path.has_parent_path() || path.parent_path() != sessions) return std::nullopt;
  return path;
}

// Every session file of the entry must be one of this home's: checked before anything is
// deleted, so a bad path stops a deletion that can still be abandoned.
Text check_deletion_session_files(const json& entry, const fs::path& sessions) {
  const json* generations = generations_of(entry);
  if (generations == nullptr) return {};
  for (const json& generation : *generations) {
    if (!own_session_file(generation, sessions)) return refuse(kPiPathEscaped);
  }
  return {};
}

// A backup the host described as a checked copy: a path, a SHA-256 in hex, a size.
bool is_checked_backup(const ostrel_host::conversation_deletion::Deleted& deleted) {
  return !deleted.backup_path.empty() && deleted.backup_sha256.size() == 64 &&
         std::all_of(deleted.backup_sha256.begin(), deleted.backup_sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decides what becomes of the record. With nothing_deleted the caller drops it and the
// conversation stays; with maybe_deleted the record is kept, because only a later run can bring
// the deletion to its end.
enum class CompanionOutcome { done, nothing_deleted, maybe_deleted };
struct CompanionStop {
  CompanionOutcome outcome = CompanionOutcome::done;
  std::string text;
};

// Asks the host for one companion at a time and writes the record twice for each: before asking,
// with the id in flight, and after the answer, with a receipt. A stop at any point thus leaves a
// record the next run can continue from. It changes the caller's record too, and the final result
// is built from those receipts. The record must already have passed its check.
CompanionStop delete_companions(const DesktopConversationServices& services, json& record,
                                std::string_view journey_id, const fs::path& path) {
  using namespace ostrel_host::conversation_deletion;
  if (!record.contains("receipts") || !record["receipts"].is_array()) {
    record["receipts"] = json::array();
  }
  const auto has_receipt = [&record](const std::string& id) {
    for (const json& receipt : record["receipts"]) {
      if (string_is(receipt, "ostrelConversationId", id)) return true;
    }
    return false;
  };
  const auto stop_after_write = [](std::string text) {
    return CompanionStop{CompanionOutcome::maybe_deleted, std::move(text)};
  };
  // The ids are copied out first because the loop below changes the record they come from.
  std::vector<std::string> ids;
  for (const json& generation : *generations_of(record["entry"])) {
    if (const std::string* id = string_member(generation, "ostrelConversationId")) {
      ids.push_back(*id);
    }
  }
  for (const std::string& id : ids) {
    // A receipt from an earlier run settles this companion, so a resumed deletion goes on with the
    // first one that has none.
    if (has_receipt(id)) continue;
    // An earlier run that asked the host for this one and stopped before it recorded the
    // answer may have deleted it: then the host's refusal is no proof that nothing was.
    const bool asked_before = string_is(record, kDeletionInFlightKey, id);
    // When the id was already in flight, the stored record says so and needs no second write.
    // Otherwise it must be stored before the host is asked: without it, a stop between the host's
    // deletion and the receipt would look as if the host had never been asked.
    if (!asked_before) {
      record[std::string(kDeletionInFlightKey)] = id;
      if (auto written = write_deletion_record(services, path, record, journey_id); !written) {
        // The host has not been asked for this companion yet, so only earlier receipts count. With
        // three companions, a failure before the first gives nothing_deleted, and a failure before
        // the second gives maybe_deleted.
        return {record["receipts"].empty() ? CompanionOutcome::nothing_deleted
                                           : CompanionOutcome::maybe_deleted,
                std::move(written).error()};
      }
    }
    const auto deletion = ostrel_host::delete_ostrel_conversation(services.host, journey_id, id);
    // Stays null when no backup was made in this call: the host gave neither a deletion nor a
    // failure, or the companion went during an earlier attempt.
    json backup = nullptr;
    if (const auto* deleted = std::get_if<Deleted>(&deletion)) {
      // The host reports a deletion but its backup description does not hold up. No receipt is
      // written and the id stays in flight, so the next run asks for this companion again.
      if (!is_checked_backup(*deleted)) {
        return {CompanionOutcome::maybe_deleted,
                std::string(ostrel_host::kOstrelConversationDeletionUnconfirmed)};
      }
      backup = json{{"path", deleted->backup_path},
                    {"sha256", deleted->backup_sha256},
                    {"sizeBytes", deleted->backup_size_bytes}};
    } else if (const auto* failed = std::get_if<Failed>(&deletion)) {
      // The Journey is unknown to the home once its last conversation is gone.
      const bool gone_since = asked_before && failed->text == kUnknownJourneyRefusal;
      if (!gone_since) {
        // A failure counts as nothing deleted only if the host is certain of it, this is the first
        // time it was asked for this id, and no companion has a receipt yet. Any one of these
        // failing means the deletion may have begun and must not be abandoned.
        const bool maybe = failed->outcome_uncertain || asked_before || !record["receipts"].empty();
        return {maybe ? CompanionOutcome::maybe_deleted : CompanionOutcome::nothing_deleted,
                failed->text};
      }
    }
    reached(services, conversation_step::deletion_companion);
    // One write both adds the receipt and clears the in-flight id. If it fails, the host has
    // already answered, so the outcome can no longer be nothing_deleted.
    record["receipts"].push_back(json{{"ostrelConversationId", id}, {"backup", backup}});
    record.erase(std::string(kDeletionInFlightKey));
    if (auto written = write_deletion_record(services, path, record, journey_id); !written) {
      return stop_after_write(std::move(written).error());
    }
    reached(services, conversation_step::deletion_receipt);
  }
  // Set only after the loop has passed every companion. If this write fails, the next run finds
  // all the receipts, asks the host for nothing and tries the phase change again.
  record["phase"] = kOstrelDeleted;
  if (auto written = write_deletion_record(services, path, record, journey_id); !written) {
    return stop_after_write(std::move(written).error());
  }
  reached(services, conversation_step::deletion_companions_deleted);
  return {};
}

// Removes a folder of the conversation, refusing a link at any level below the per-home
// data folder so the removal cannot be led elsewhere.
Text remove_projection_folder(const fs::path& home, const std::vector<std::string>& levels) {
  fs::path path = home;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    path /= levels[i];
    switch (platform::inspect_entry(path)) {
      // A missing level means there is nothing left to remove. Counting it as success lets a
      // repeated run pass over what an earlier one already removed.
      case platform::EntryKind::missing:
        return {};
      case platform::EntryKind::error:
        return refuse("Could not inspect Desktop Conversation projection storage.");
      case platform::EntryKind::folder:
        break;
      case platform::EntryKind::link:
      case platform::EntryKind::regular_file:
      case platform::EntryKind::other:
        return refuse("Desktop Conversation deletion projection storage is invalid.");
    }
  }
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return refuse("Could not remove Desktop Conversation projection storage.");
  return {};
}

// Removes the session files first, then the two projection folders, and stops at the first
// failure. Whatever is already missing is passed over, so the caller can keep the record and run
// the whole function again later.
Text remove_conversation_storage(const DesktopConversationServices& services,
                                 std::string_view journey_id, const json& entry) {
  auto home = home_data_dir(services);
  if (!home) return std::unexpected(std::move(home).error());
  const std::string* thread = string_member(entry, "threadId");
  if (thread == nullptr)
    return refuse("Desktop Conversation deletion thread authority is invalid.");
  // The thread id becomes a folder name in both removals at the end, so it is validated before any
  // path is built from it.
  if (auto valid = shell::validate_pi_session_id(*thread); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  const fs::path sessions = *home / journeys::kPiSessionsFolderName;
  // A link in place of the sessions folder would lead the removals elsewhere.
  if (platform::inspect_entry(sessions) == platform::EntryKind::link) {
    return refuse("Desktop Conversation deletion Pi storage is invalid.");
  }
  if (const json* generations = generations_of(entry)) {
    for (const json& generation : *generations) {
      // The rule is applied again because a record that already has receipts, or is past the
      // reserved phase, reaches this point without the earlier check.
      const std::optional<fs::path> owned = own_session_file(generation, sessions);
      if (!owned) return refuse(kPiPathEscaped);
      const fs::path& path = *owned;
      switch (platform::inspect_entry(path)) {
        // Already removed by an earlier run, or never written; the remaining generations still
        // have to be handled.
        case platform::EntryKind::missing:
          continue;
        case platform::EntryKind::error:
          return refuse("Could not inspect Desktop Conversation Pi storage.");
        case platform::EntryKind::folder:
        case platform::EntryKind::link:
          return refuse("Desktop Conversation deletion Pi storage is invalid.");
        case platform::EntryKind::regular_file:
        case platform::EntryKind::other:
          break;
      }
      if (!remove_file(path)) return refuse("Could not remove Desktop Conversation Pi storage.");
    }
  }
  const std::string journey(journey_id);
  if (auto removed = remove_projection_folder(
          *home, {std::string(kConversationSegmentsFolderName), journey, *thread});
      !removed) {
    return removed;
  }
  return remove_projection_folder(*home,
                                  {std::string(kDedicatedConversationsFolderName), journey,
                                   std::string(kDedicatedConversationThreadsFolderName), *thread});
}

// Sorts the receipts by their backup. Three receipts of which one has a null backup give two
// entries in "backups" and an "alreadyGone" of 1. The conversation id is included because
// delete_desktop_conversation uses it to tell whose deletion was finished.
json deletion_result(const json& record) {
  json backups = json::array();
  std::uint64_t gone = 0;
  if (const auto receipts = record.find("receipts");
      receipts != record.end() && receipts->is_array()) {
    for (const json& receipt : *receipts) {
      const auto backup = receipt.find("backup");
      if (backup != receipt.end() && !backup->is_null()) {
        backups.push_back(*backup);
      } else {
        ++gone;
      }
    }
  }
  const std::string* conversation = string_member(record.at("entry"), "conversationId");
  return json{{"conversationId", conversation == nullptr ? json(nullptr) : json(*conversation)},
              {"journeyId", record.at("journeyId")},
              {"backups", std::move(backups)},
              {"alreadyGone", gone}};
}

const RecordTexts kDeletionRecordTexts{"Could not inspect pending Desktop Conversation deletion.",
                                       "Pending Desktop Conversation deletion storage is invalid.",
                                       "Could not read pending Desktop Conversation deletion.",
                                       "Pending Desktop Conversation deletion is malformed."};

}  // namespace

// Prepares a deletion and leaves carrying it out to the recovery: it settles any earlier record,
// checks the target, stores a reserved record and then runs the recovery on it. A deletion that is
// resumed later therefore takes the same path as one that runs through at once.
support::Result<json, std::string> delete_desktop_conversation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view conversation_id) {
  if (auto valid = shell::validate_journey_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  if (auto valid = shell::validate_pi_session_id(conversation_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  const std::optional<bool> working = services.journey_working(journey_id);
  // An unknown state is refused rather than taken as idle, since the Journey might be working.
  if (!working) return refuse("Pi process registry is unavailable.");
  if (*working) return refuse("A Conversation cannot be deleted while its Journey is working.");
  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  // A Journey has one place for a pending deletion, so an unfinished one must be settled before a
  // new record is written over it. If it cannot be settled, the new deletion does not start.
  auto recovered = recover_pending_desktop_conversation_deletion(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  // The earlier deletion was of this same conversation, so its result answers this call. Going on
  // would fail, because the conversation is no longer in the catalog. If it was another
  // conversation, this one's deletion still follows.
  if (*recovered && string_is(**recovered, "conversationId", conversation_id)) {
    return std::move(**recovered);
  }

  // Read only after the recovery, which may just have removed an entry from the catalog.
  auto catalog = read_journey_desktop_conversation_catalog(services.host.app_data_root, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  const json* target =
      find_desktop_conversation_entry(entries_of(catalog->document), conversation_id, journey_id);
  if (target == nullptr) return refuse("Desktop Conversation deletion target is unavailable.");
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  if (auto checked = check_deletion_session_files(*target, *sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // The record holds a full copy of the catalog entry. The entry itself is erased before the local
  // files are, and a resumed run then has only this copy to find them by.
  const json record{{"schemaVersion", kSchemaVersion},
                    {"kind", kDeletionKind},
                    {"phase", kReserved},
                    {"journeyId", journey_id},
                    {"entry", *target}};
  // The record grows by a receipt per generation as the companion deletes: measured as it
  // will be with all of them, so no deletion is begun whose record could not be written at
  // its end, or read again.
  if (support::write_json_pretty(with_every_receipt(record, services.host.app_data_root)).size() >
      kDeletionRecordMaxBytes) {
    return refuse(kDeletionRecordTooLarge);
  }
  auto path = record_path(services, journey_id, kPendingDeletionFileName);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto written = write_deletion_record(services, *path, record, journey_id); !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::deletion_reserved);
  auto deleted = recover_pending_desktop_conversation_deletion(services, journey_id);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  // An empty result would mean that the record just written was not found, and another id that a
  // different deletion was finished. Neither may be reported as this conversation's success.
  if (!*deleted || !string_is(**deleted, "conversationId", conversation_id)) {
    return refuse("Desktop Conversation deletion did not settle exact authority.");
  }
  return std::move(**deleted);
}

// Returns an empty optional when no deletion is pending, the result when one was finished, and an
// error otherwise. The order is fixed: companions, catalog entry, local files, queued turns, and
// the record last. After an error the record stays for another attempt, except where nothing was
// deleted.
support::Result<std::optional<json>, std::string> recover_pending_desktop_conversation_deletion(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto path = record_path(services, journey_id, kPendingDeletionFileName);
  if (!path) return std::unexpected(std::move(path).error());
  auto stored = read_pending(*path, kDeletionRecordMaxBytes, kDeletionRecordTexts);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<json>();
  json record = std::move(**stored);
  if (auto checked = check_deletion_record(record, journey_id); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // The record's check has made sure of the entry, its ids and its generations.
  const json entry = record.at("entry");
  const std::string conversation_id = entry.at("conversationId").get<std::string>();

  // Only a reserved deletion has to find its target in the catalog. In the later phase the entry
  // may rightly be missing, because an earlier run can have erased it and stopped before its files
  // were removed.
  if (string_is(record, "phase", kReserved)) {
    auto catalog =
        read_journey_desktop_conversation_catalog(services.host.app_data_root, journey_id);
    if (!catalog) return std::unexpected(std::move(catalog).error());
    const json* listed = nullptr;
    if (const json& entries = entries_of(catalog->document); entries.is_array()) {
      for (const json& candidate : entries) {
        if (string_is(candidate, "conversationId", conversation_id)) {
          listed = &candidate;
          break;
        }
      }
    }
    if (listed == nullptr)
      return refuse("Reserved Desktop Conversation deletion target is unavailable.");
    // Only the thread and the authority are compared, so a change to another member of the catalog
    // entry does not block the deletion.
    if (!same_member(*listed, entry, "threadId") || !same_member(*listed, entry, "authority")) {
      return refuse("Reserved Desktop Conversation deletion authority diverged from its catalog.");
    }
    auto sessions = session_folder(services);
    if (!sessions) return std::unexpected(std::move(sessions).error());
    // Once a receipt exists the deletion can no longer be abandoned, so a bad path must not stop
    // the remaining companions here. remove_conversation_storage still refuses such a path.
    if (!record.contains("receipts") || record["receipts"].empty()) {
      if (auto checked = check_deletion_session_files(entry, *sessions); !checked) {
        return std::unexpected(std::move(checked).error());
      }
    }
    const CompanionStop stop = delete_companions(services, record, journey_id, *path);
    // Nothing has changed in the home or the catalog, so dropping the record leaves the
    // conversation as it was. The caller still gets the reason as an error.
    if (stop.outcome == CompanionOutcome::nothing_deleted) {
      if (!remove_file(*path)) {
        return std::unexpected(stop.text + " Tesselin could not set aside the stopped deletion.");
      }
      return std::unexpected(stop.text);
    }
    if (stop.outcome == CompanionOutcome::maybe_deleted) {
      return std::unexpected(stop.text +
                             " Tesselin will finish deleting this conversation the next time it "
                             "loads this Journey's conversations.");
    }
  }

  // The local removals run while no command that takes the command lock runs (a save of
  // the conversation among them), also when the catalog load finishes the deletion.
  std::optional<std::string> outbox_problem;
  auto local = services.with_commands_held([&]() -> Text {
    {
      auto catalog_path =
          desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
      if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
      // Held only to the end of this inner block, which covers reading, changing and publishing
      // the catalog. The catalog is read again under the lock because it may have changed since
      // the reserved phase looked at it.
      auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
      if (!stripe) return refuse(kCatalogMutationUnavailable);
      auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
      if (!catalog) return std::unexpected(std::move(catalog).error());
      json& entries = entries_of(catalog->document);
      if (!entries.is_array()) return refuse("Desktop Conversation catalog entries are invalid.");
      // Finding no entry is not an error: an earlier run may have published the catalog without it
      // and then stopped.
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!string_is(*it, "conversationId", conversation_id)) continue;
        if (!same_member(*it, entry, "threadId") || !same_member(*it, entry, "authority")) {
          return refuse("Desktop Conversation deletion target became stale.");
        }
        entries.erase(it);
        // Published before any file is removed. In the other order, a stop in between would leave
        // the catalog listing a conversation whose files are gone.
        if (!publish_catalog(services, *catalog_path, *catalog)) {
          return refuse("Could not durably publish Desktop Conversation deletion.");
        }
        reached(services, conversation_step::deletion_catalog);
        // The erase has invalidated the iterator, so the loop must not advance.
        break;
      }
    }
    if (auto removed = remove_conversation_storage(services, journey_id, entry); !removed) {
      return std::unexpected(std::move(removed).error());
    }
    reached(services, conversation_step::deletion_storage);
    if (const std::string* thread = string_member(entry, "threadId")) {
      // Turns left queued would be delivered to companion conversations that are gone: the
      // deletion still ends, and says so.
      if (auto discarded = services.discard_outbox_items(journey_id, *thread); !discarded) {
        outbox_problem =
            "The conversation is deleted, but Tesselin could not drop its turns "
            "still waiting for Ostrel: " +
            discarded.error();
      }
    }
    // Removed last because the steps above can be repeated while the record exists. Without it, a
    // failure among them would leave remains that no later run knows about.
    if (!remove_file(*path)) return refuse("Could not settle Desktop Conversation deletion.");
    return {};
  });
  if (!local) return std::unexpected(std::move(local).error());
  // Built from the record in memory, which holds the receipts of this run and of earlier ones; the
  // stored record no longer exists here.
  json result = deletion_result(record);
  if (outbox_problem) result["outboxProblem"] = *outbox_problem;
  return std::optional<json>(std::move(result));
}

}  // namespace tesselin::conversations
