// A Desktop Conversation's reset into a new generation: its record "pending-reset.json"
// with the record's check, the catalog change, the command and the recovery.
#include "conversations/desktop_conversation_lifecycle.h"

#include <limits>
#include <utility>

#include "conversations/desktop_conversation_catalog.h"
#include "conversations/desktop_conversation_catalog_changes.h"
#include "conversations/lifecycle_records.h"
#include "journeys/journey_pi_sessions.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace lifecycle;
using support::is_rfc3339;
using support::non_negative_member;
using support::refuse;
using support::same_member;
using support::string_is;
using support::string_member;
using support::unsigned_member;

namespace {

constexpr std::string_view kResetKind = "desktop_conversation_reset";
// The same bound limits the record when it is written and when a recovery reads it, so a record
// that could be written is not too large to read back.
constexpr std::uint64_t kResetRecordMaxBytes = journeys::kPendingResetMaxBytes;

// One text for every failed check of the record, whichever member was wrong.
constexpr std::string_view kResetInvalid =
    "Pending Desktop Conversation reset authority is invalid.";

// Decides whether a record may be acted on. It runs before each write, when a recovery opens the
// record, and again before the catalog is changed, so the later steps can read these members
// without testing for them. Loosening it here loosens all three.
Text check_reset_record(const json& record, std::string_view journey_id, const fs::path& sessions) {
  const std::string* phase = string_member(record, "phase");
  const auto prior = unsigned_member(record, "priorGeneration");
  const auto next = unsigned_member(record, "nextGeneration");
  const std::string* activated_at = string_member(record, "activatedAt");
  const std::string* channel = string_member(record, "runtimeChannel");
  const std::string* conversation = string_member(record, "conversationId");
  const std::string* thread = string_member(record, "threadId");
  const std::string* requested = string_member(record, "requestedPiSessionId");
  // The null tests stand before the uses of each pointer and must stay there. A prior generation
  // at the largest 64-bit value is refused before one is added, since the sum would wrap to 0 and
  // a next generation of 0 would match. Otherwise next must follow directly: prior 2 takes 3 and
  // nothing else.
  if (!string_is(record, "schemaVersion", kSchemaVersion) ||
      !string_is(record, "kind", kResetKind) || !string_is(record, "journeyId", journey_id) ||
      phase == nullptr || (*phase != kReserved && *phase != kProvisioned) || !prior || *prior < 1 ||
      *prior == std::numeric_limits<std::uint64_t>::max() || !next || *next != *prior + 1 ||
      activated_at == nullptr || !is_rfc3339(*activated_at) || channel == nullptr ||
      !is_known_runtime_channel(*channel) || conversation == nullptr || thread == nullptr ||
      requested == nullptr || !is_pi_session_id(*conversation) || !is_pi_session_id(*thread) ||
      !is_pi_session_id(*requested) || !name_fits(record, "piSessionName") ||
      !name_fits(record, "ostrelName")) {
    return refuse(kResetInvalid);
  }
  // The session id is read back into Pi's arguments: only the form a reset builds passes.
  if (!minted_stamp(*requested, [journey_id, next = *next](std::uint64_t at) {
        // Hands over the builder the command itself uses, with the Journey and the next generation
        // fixed and the stamp left open. For the Journey "harbor" and generation 3,
        // "desktop-harbor-g3-0" has the right form; the same id is wrong in a record whose next
        // generation is 4.
        return reset_pi_session_id(journey_id, next, at);
      })) {
    return refuse(kResetInvalid);
  }
  // A reserved record is let through without its provisioned members, since at that point the
  // session and the companion conversation may not exist yet.
  if (*phase == kProvisioned && !provisioned_members_fit(record, sessions)) {
    return refuse(kResetInvalid);
  }
  return {};
}

// Checks the record before it reaches the disk with the very check a recovery applies, so a record
// that the next load would refuse is turned down here, while the caller can still report it.
Text write_reset_record(const DesktopConversationServices& services, const fs::path& path,
                        const json& record, std::string_view journey_id, const fs::path& sessions) {
  if (auto checked = check_reset_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(services, path, record, kResetRecordMaxBytes,
                       {"Could not create Desktop Conversation reset storage.",
                        "Could not serialize Desktop Conversation reset.",
                        "Could not durably publish Desktop Conversation reset phase.",
                        "Desktop Conversation reset record exceeded its bounded size."});
}

// Finds the entry to change and answers a pointer into the document, good only while the entries
// array is not altered. All three ids must match, so an entry with the right conversation but
// another thread is passed over. The record must have been checked before, because at() and
// get_ref throw on a missing or mistyped member.
json* find_reset_target(json& document, const json& record, std::string_view journey_id) {
  json& entries = entries_of(document);
  if (!entries.is_array()) return nullptr;
  const std::string& conversation = record.at("conversationId").get_ref<const std::string&>();
  const std::string& thread = record.at("threadId").get_ref<const std::string&>();
  for (json& entry : entries) {
    if (string_is(entry, "conversationId", conversation) && string_is(entry, "threadId", thread) &&
        string_is(entry, "journeyId", journey_id)) {
      return &entry;
    }
  }
  return nullptr;
}

// The catalog change of a provisioned reset, in place; answers the changed entry.
support::Result<json, std::string> settle_reset(json& document, const json& record,
                                                std::string_view journey_id,
                                                const fs::path& sessions) {
  // Checked again although the callers hold a record that passed before: everything read with at()
  // below relies on it, and the rehearsal in the command brings in a record that was never
  // written.
  if (auto checked = check_reset_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // The session that was made must be the one reserved; another id would tie the catalog to a
  // session the record did not announce.
  if (!string_is(record, "phase", kProvisioned) ||
      record.at("piSessionId") != record.at("requestedPiSessionId")) {
    return refuse("Pending Desktop Conversation reset is not provisioned.");
  }
  json* entry = find_reset_target(document, record, journey_id);
  if (entry == nullptr) return refuse("Desktop Conversation reset target is unavailable.");
  const auto authority_at = entry->find("authority");
  if (authority_at == entry->end())
    return refuse("Desktop Conversation reset target has no authority.");
  json& authority = *authority_at;
  const std::uint64_t prior = record.at("priorGeneration").get<std::uint64_t>();
  const std::uint64_t next = record.at("nextGeneration").get<std::uint64_t>();
  // The entry must still stand where the reset found it. If the active generation moved from 2 to
  // 3 after the record was written, a reset from 2 to 3 is refused instead of adding a second
  // generation 3.
  if (!same_member(authority, record, "runtimeChannel") ||
      unsigned_member(authority, "activeGeneration") != prior) {
    return refuse("Desktop Conversation reset target became stale.");
  }
  const auto generations_at = authority.find("generations");
  if (generations_at == authority.end() || !generations_at->is_array()) {
    return refuse("Desktop Conversation reset generation history is unavailable.");
  }
  json& generations = *generations_at;
  // Generations count up from 1 without gaps, so their number equals the active one: with prior 3
  // there must be three, and the new one becomes the fourth. The limit is tested with "at least"
  // because one more is about to be added.
  if (generations.size() >= kDesktopConversationMaxGenerations || generations.size() != prior) {
    return refuse("Desktop Conversation reset generation history is invalid.");
  }
  json* prior_generation = nullptr;
  for (json& generation : generations) {
    if (unsigned_member(generation, "generation") == prior) {
      prior_generation = &generation;
      break;
    }
  }
  if (prior_generation == nullptr || !string_is(*prior_generation, "status", "ready")) {
    return refuse("Desktop Conversation prior generation is unavailable.");
  }
  // The old generation closes and the new one opens at the same recorded time. As the time comes
  // from the record and not from the clock, a recovery writes the same values the command would
  // have written.
  const json& at = record.at("activatedAt");
  (*prior_generation)["status"] = "inactive";
  (*prior_generation)["closedAt"] = at;
  const std::string thread = record.at("threadId").get<std::string>();
  // Appending may move the array's elements and leave prior_generation dangling, so the old
  // generation has to be closed before this line. From here on only the authority and the entry
  // are touched, which the append does not move.
  generations.push_back(ready_generation(journey_id, thread, next, record, at.get<std::string>()));
  authority["activeGeneration"] = next;
  (*entry)["updatedAt"] = at;
  (*entry)["messageCount"] = 0;
  return *entry;
}

// Who finishes a reset, the command or the recovery of an interrupted one, and what its
// publish then says.
struct ResetFinisher {
  // Empty for a recovery, so change_catalog gets no step to report when the command is not the one
  // finishing.
  std::optional<std::string_view> published_step;
  std::string_view publish;
  std::string_view settle;
};
constexpr ResetFinisher kPublishedByCommand{
    conversation_step::reset_published,
    "Could not durably publish Desktop Conversation reset authority.",
    "Could not settle Desktop Conversation reset."};
constexpr ResetFinisher kPublishedByRecovery{
    std::nullopt, "Could not durably publish recovered Desktop Conversation reset.",
    "Could not settle recovered Desktop Conversation reset."};

// A provisioned reset verified against Pi and the companion, its generation made the
// entry's active one in the catalog and the record removed.
support::Result<json, std::string> publish_reset(const DesktopConversationServices& services,
                                                 const json& record, std::string_view journey_id,
                                                 const fs::path& sessions,
                                                 const fs::path& catalog_path,
                                                 const fs::path& record_file,
                                                 const ResetFinisher& by) {
  // Comes before the catalog change: when the session or the companion does not verify, the
  // function returns without making the new generation active or asking for the record's removal.
  if (auto verified = verify_provisioned(services, journey_id, record); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  return change_catalog(
      services, journey_id, catalog_path,
      [&](DesktopConversationCatalog& catalog) {
        // Works on the catalog that change_catalog passes in, not on a copy the caller read
        // earlier, so the tests for a stale target in settle_reset apply to the document that is
        // about to be published.
        return settle_reset(catalog.document, record, journey_id, sessions);
      },
      by.publish, &record_file, by.settle, by.published_step);
}

const RecordTexts kResetRecordTexts{"Could not inspect pending Desktop Conversation reset.",
                                    "Pending Desktop Conversation reset storage is invalid.",
                                    "Could not read pending Desktop Conversation reset.",
                                    "Pending Desktop Conversation reset is malformed."};

}  // namespace

// Both the command that reserves an id and the check of a stored record go through here. A change
// of the form would therefore make records already on disk fail their check.
std::string reset_pi_session_id(std::string_view journey_id, std::uint64_t next_generation,
                                std::uint64_t stamp) {
  return journeys::desktop_reset_session_id(journey_id, next_generation, stamp);
}

support::Result<json, std::string> restart_desktop_conversation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view conversation_id) {
  // Both ids are checked before the reservation and before any path is built from the Journey id.
  if (auto valid = shell::validate_journey_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  if (auto valid = shell::validate_pi_session_id(conversation_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  // An interrupted reset is finished before a new one is considered, because both would use the
  // same record file.
  auto recovered = recover_pending_desktop_conversation_reset(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  // The finished reset is the answer to a repeated request. When a move from generation 2 to 3 was
  // cut short, asking again yields 3, not a further move to 4. If it belonged to another
  // conversation, that one is finished all the same and this request is refused; asking once more
  // then finds no record in the way.
  if (*recovered) {
    if (string_is(**recovered, "conversationId", conversation_id)) return std::move(**recovered);
    return refuse("Recovered Desktop Conversation reset belongs to another conversation.");
  }

  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  // Points into the catalog read above, as do the title and the thread taken from it, so that
  // catalog must stay alive and unchanged until the record is built.
  const json* entry = nullptr;
  if (const json& entries = entries_of(catalog->document); entries.is_array()) {
    for (const json& candidate : entries) {
      if (string_is(candidate, "conversationId", conversation_id) &&
          string_is(candidate, "journeyId", journey_id)) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return refuse("Desktop Conversation authority is unavailable.");
  const std::string* title = string_member(*entry, "title");
  if (title == nullptr) return refuse("Desktop Conversation title is unavailable.");
  const std::string* thread = string_member(*entry, "threadId");
  if (thread == nullptr) return refuse("Desktop Conversation thread is unavailable.");
  // A turn that runs on the old generation would settle against the new one and fail every
  // check of its journal, evidence and save: as for a deletion, the reset waits for it.
  const std::optional<bool> working = services.thread_working(journey_id, *thread);
  // An unknown state is refused just like a working one, with its own text: a missing answer must
  // not be taken for idle.
  if (!working) return refuse("Pi process registry is unavailable.");
  if (*working) return refuse("A Conversation cannot be reset while it is working.");
  const auto authority = entry->find("authority");
  if (authority == entry->end()) {
    return refuse("Desktop Conversation generation authority is unavailable.");
  }
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  // The entry must belong to the channel this build runs as. The channel is then copied into the
  // record, and a recovery under another channel refuses to take it up.
  if (!string_is(*authority, "runtimeChannel", *channel)) {
    return refuse("Desktop Conversation belongs to another runtime channel.");
  }
  const auto active = non_negative_member(*authority, "activeGeneration");
  if (!active) return refuse("Desktop Conversation active generation is unavailable.");
  const auto generations = authority->find("generations");
  if (generations == authority->end() || !generations->is_array()) {
    return refuse("Desktop Conversation generation history is unavailable.");
  }
  const json* active_generation = nullptr;
  for (const json& generation : *generations) {
    if (unsigned_member(generation, "generation") == *active) {
      active_generation = &generation;
      break;
    }
  }
  // Refuses before anything is made when the history is full, or when the active generation is
  // missing or not ready. settle_reset asks the same again, since the catalog may differ by the
  // time of the publish.
  if (generations->size() >= kDesktopConversationMaxGenerations || active_generation == nullptr ||
      !string_is(*active_generation, "status", "ready")) {
    return refuse("Desktop Conversation cannot reserve another generation.");
  }

  const std::uint64_t next = *active + 1;
  // One stamp serves both the session id and the activation time. Both go into the record, so a
  // recovery takes them from there and does not read the clock for a new id.
  const std::uint64_t stamp = now_nanos(services);
  const std::string suffix = std::to_string(next);
  // Only the title is cut, to 48 characters here and 72 for the companion's name. The generation
  // stands after the cut, so two generations of a long title still have different names.
  const std::string pi_session_name = std::string(support::cut_at_scalars(*title, 48)) +
                                      kMiddleDot + "Tesselin" + kMiddleDot + "Generation " + suffix;
  const std::string ostrel_name =
      std::string(support::cut_at_scalars(*title, 72)) + kMiddleDot + "Generation " + suffix;
  const std::string requested = reset_pi_session_id(journey_id, next, stamp);
  // Holds every choice a recovery needs: the ids, the names, both generations, the channel and the
  // time. None of them is worked out again later, so an interrupted reset goes on with the same
  // session id.
  json record{{"schemaVersion", kSchemaVersion},
              {"kind", kResetKind},
              {"phase", kReserved},
              {"journeyId", journey_id},
              {"conversationId", conversation_id},
              {"threadId", *thread},
              {"priorGeneration", *active},
              {"nextGeneration", next},
              {"requestedPiSessionId", requested},
              {"piSessionName", pi_session_name},
              {"ostrelName", ostrel_name},
              {"runtimeChannel", *channel},
              {"activatedAt", time_text(stamp)}};
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  // The catalog must have room for the new generation before anything is made: once the
  // record is written, a reset that cannot be published would stop the Journey's list.
  {
    // Rehearses the catalog change on copies. settle_reset takes only a provisioned record, so the
    // copy is made to look like one while the real record stays reserved.
    json provisional = record;
    make_provisional(provisional, *sessions);
    DesktopConversationCatalog room = *catalog;
    auto settled = settle_reset(room.document, provisional, journey_id, *sessions);
    if (!settled) return std::unexpected(std::move(settled).error());
    // An empty text means that the catalog with the new generation cannot be written, so the reset
    // is refused while there is still nothing to undo.
    if (desktop_conversation_catalog_text(room, room.document).empty()) {
      return refuse("Desktop Conversation cannot reserve another generation.");
    }
  }
  auto path = record_path(services, journey_id, kPendingResetFileName);
  if (!path) return std::unexpected(std::move(path).error());
  // The point after which a failure leaves work behind: once this record is durable, a return with
  // an error keeps it, and the next recovery carries the reset on from there.
  if (auto written = write_reset_record(services, *path, record, journey_id, *sessions); !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::reset_reserved);

  // Lets provision_reserved save its progress through the same check and size bound as the first
  // write.
  const auto write = [&](const json& changed) {
    return write_reset_record(services, *path, changed, journey_id, *sessions);
  };
  // Advances the record in place. publish_reset is given this same object and accepts it only in
  // the provisioned phase, so a copy must not be passed here.
  if (auto provisioned = provision_reserved(
          services, journey_id, record, *sessions,
          "Desktop Conversation reset Pi authority diverged from its reservation.", write);
      !provisioned) {
    return std::unexpected(std::move(provisioned).error());
  }
  reached(services, conversation_step::reset_provisioned);
  return publish_reset(services, record, journey_id, *sessions, *catalog_path, *path,
                       kPublishedByCommand);
}

support::Result<std::optional<json>, std::string> recover_pending_desktop_conversation_reset(
    const DesktopConversationServices& services, std::string_view journey_id) {
  // Three outcomes follow: an error when the record cannot be read, fails its check or belongs to
  // another channel; nothing when there is no record; otherwise the record together with the paths
  // and the catalog it applies to.
  auto pending = open_pending_operation(
      services, journey_id, kPendingResetFileName, kResetRecordMaxBytes, kResetRecordTexts,
      [journey_id](const json& record, const fs::path& sessions) {
        return check_reset_record(record, journey_id, sessions);
      },
      "Pending Desktop Conversation reset belongs to another runtime channel.");
  if (!pending) return std::unexpected(std::move(pending).error());
  if (!*pending) return std::optional<json>();
  // These names refer into pending, which must therefore outlive all their uses, including those
  // inside the write callback.
  auto& [path, record, sessions, catalog_path, catalog] = **pending;
  const std::uint64_t next = record.at("nextGeneration").get<std::uint64_t>();
  // Looks first for a reset that had reached the catalog but not the removal of its record. For a
  // reset from 1 to 2, an entry whose active generation is already 2 needs only the record
  // removed; one still at 1 is passed over and the work goes on below the loop.
  if (const json& entries = entries_of(catalog.document); entries.is_array()) {
    for (const json& entry : entries) {
      const auto authority = entry.is_object() ? entry.find("authority") : entry.end();
      if (!same_member(entry, record, "conversationId") ||
          !same_member(entry, record, "threadId") || authority == entry.end() ||
          unsigned_member(*authority, "activeGeneration") != next) {
        continue;
      }
      const json* settled = nullptr;
      if (const json* generations = generations_of(entry)) {
        for (const json& generation : *generations) {
          if (unsigned_member(generation, "generation") == next) {
            settled = &generation;
            break;
          }
        }
      }
      // The active generation must be the one this record made, with the same session, session
      // file and companion conversation. On a mismatch the record is kept and the load gets an
      // error, since removing it would hide which of the two is right.
      if (!string_is(record, "phase", kProvisioned) || settled == nullptr ||
          !string_is(*settled, "status", "ready") ||
          !same_member(*settled, record, "piSessionId") ||
          !same_member(*settled, record, "piSessionFile") ||
          !same_member(*settled, record, "ostrelConversationId")) {
        return refuse("Completed Desktop Conversation reset conflicts with its durable operation.");
      }
      // The catalog already holds the result, so the record is all that is left. If its removal
      // fails, the next recovery comes back to this same place.
      if (!remove_file(path))
        return refuse("Could not settle completed Desktop Conversation reset.");
      return std::optional<json>(entry);
    }
  }

  const auto write = [&](const json& changed) {
    return write_reset_record(services, path, changed, journey_id, sessions);
  };
  // Reached with a record in either phase, as long as the catalog does not yet show the next
  // generation as active. The reserved ids are used again, so the command's unfinished session is
  // taken up instead of a second one being started.
  if (auto provisioned =
          provision_reserved(services, journey_id, record, sessions,
                             "Recovered Desktop Conversation reset Pi authority diverged.", write);
      !provisioned) {
    return std::unexpected(std::move(provisioned).error());
  }
  // Takes the same path as the command from here on; only the failure texts differ, and no
  // published step is reported.
  auto settled = publish_reset(services, record, journey_id, sessions, catalog_path, path,
                               kPublishedByRecovery);
  if (!settled) return std::unexpected(std::move(settled).error());
  return std::optional<json>(std::move(*settled));
}

}  // namespace tesselin::conversations
