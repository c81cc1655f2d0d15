// A Desktop Conversation's creation: its record "pending-creation.json" with the record's
// check, the command and the recovery that finishes an interrupted creation.
#include "conversations/desktop_conversation_lifecycle.h"

#include <utility>

#include "conversations/conversation_title.h"
#include "conversations/conversation_title_uniqueness.h"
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

namespace {

// The record's own kind, apart from kDesktopConversationKind, which build_creation_entry gives the
// catalog entry made from the same members.
constexpr std::string_view kCreationKind = "desktop_conversation_creation";
// One bound for both sides: write_creation_record hands it to write_pending and the recovery to
// open_pending_operation, so writer and reader keep the same limit.
constexpr std::uint64_t kCreationRecordMaxBytes = journeys::kPendingCreationMaxBytes;

constexpr std::string_view kCreationInvalid =
    "Pending Desktop Conversation creation authority is invalid.";
constexpr std::string_view kCreationNotProvisioned =
    "Pending Desktop Conversation creation is not provisioned.";

// The record's rules, and the ids in the very form creation builds them: they are read back
// into Pi's arguments, the companion's request and file names.
Text check_creation_record(const json& record, std::string_view journey_id,
                           const fs::path& sessions) {
  // Two phases pass. As write_creation_record runs this check too, a further phase has to be
  // admitted here before it can be stored.
  const std::string* phase = string_member(record, "phase");
  if (!string_is(record, "schemaVersion", kSchemaVersion) ||
      !string_is(record, "kind", kCreationKind) || !string_is(record, "journeyId", journey_id) ||
      phase == nullptr || (*phase != kReserved && *phase != kProvisioned)) {
    return refuse(kCreationInvalid);
  }
  const auto limit = non_negative_member(record, "sourceMessageLimit");
  const std::string* source = string_member(record, "sourceConversationId");
  // Source and limit come together or not at all. A limit of 10 or 100 with a source passes, 9 or
  // 101 does not, and a source without a limit is refused. The command writes both as null when
  // there is no handoff, and that passes as neither.
  if (limit ? (source == nullptr || *limit < 10 || *limit > 100) : source != nullptr) {
    return refuse(kCreationInvalid);
  }
  const std::string* created_at = string_member(record, "createdAt");
  const std::string* channel = string_member(record, "runtimeChannel");
  const std::string* conversation = string_member(record, "conversationId");
  const std::string* thread = string_member(record, "threadId");
  const std::string* requested = string_member(record, "requestedPiSessionId");
  // The null tests stand before the tests that dereference the same pointers, so their order in
  // this condition matters.
  if (!name_fits(record, "title") || !name_fits(record, "journeyName") || created_at == nullptr ||
      !is_rfc3339(*created_at) || channel == nullptr || !is_known_runtime_channel(*channel) ||
      conversation == nullptr || thread == nullptr || requested == nullptr ||
      !is_pi_session_id(*conversation) || !is_pi_session_id(*thread) ||
      !is_pi_session_id(*requested) || !name_fits(record, "piSessionName") ||
      !name_fits(record, "ostrelName")) {
    return refuse(kCreationInvalid);
  }
  // Gives minted_stamp the means to rebuild a conversation id from a stamp. The other two ids are
  // then rebuilt from the stamp it returns, so all three must come from one stamp and this
  // Journey; a thread id taken from another creation is refused even if it is well formed.
  const auto stamp = minted_stamp(*conversation, [journey_id](std::uint64_t at) {
    return journeys::desktop_conversation_ids(journey_id, at).conversation_id;
  });
  if (!stamp) return refuse(kCreationInvalid);
  const journeys::DesktopConversationIds ids =
      journeys::desktop_conversation_ids(journey_id, *stamp);
  if (*thread != ids.thread_id || *requested != ids.pi_session_id) return refuse(kCreationInvalid);
  // Asked only of a provisioned record: the reserved record that the command first writes has no
  // "piSessionId" yet.
  if (*phase == kProvisioned && !provisioned_members_fit(record, sessions)) {
    return refuse(kCreationInvalid);
  }
  // The one rule that answers with the validator's own text instead of kCreationInvalid.
  if (source != nullptr) {
    if (auto valid = shell::validate_pi_session_id(*source); !valid) {
      return std::unexpected(std::move(valid).error());
    }
  }
  return {};
}

// The phase alone is not enough: the session in the record must also be the one that was asked
// for. The contains tests come first because at throws on a missing member.
bool creation_provisioned(const json& record) {
  return string_is(record, "phase", kProvisioned) && record.contains("piSessionId") &&
         record.contains("requestedPiSessionId") &&
         record.at("piSessionId") == record.at("requestedPiSessionId");
}

// Works from the record and its arguments and reads no clock, so the same record can be built
// again later and compared. The command uses it for a trial entry before anything is made,
// publish_creation for the real one, and the recovery to recognise an entry already in the
// catalog. A record that is only reserved is refused.
support::Result<json, std::string> build_creation_entry(const json& record,
                                                        std::string_view journey_id,
                                                        const fs::path& sessions) {
  if (auto checked = check_creation_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (!creation_provisioned(record)) return refuse(kCreationNotProvisioned);
  const json& created_at = record.at("createdAt");
  const std::string at = created_at.get<std::string>();
  const std::string thread = record.at("threadId").get<std::string>();
  // The first generation gets number 1, which is also the "activeGeneration" below, and the
  // record's creation time. An entry published by a recovery hours later therefore still carries
  // the time of the first attempt, as does its "updatedAt".
  json generation = ready_generation(journey_id, thread, 1, record, at);
  // Either iterator may be the end of the record. Below, each is dereferenced only after a test
  // that its member is there with the right type; otherwise the entry gets null.
  const auto source = record.find("sourceConversationId");
  const auto limit = record.find("sourceMessageLimit");
  return json{{"schemaVersion", kSchemaVersion},
              {"journeyId", journey_id},
              {"kind", kDesktopConversationKind},
              {"conversationId", record.at("conversationId")},
              {"threadId", thread},
              {"title", record.at("title")},
              {"updatedAt", at},
              {"messageCount", 0},
              {"availability", "ready"},
              {"authority",
               {{"activeGeneration", 1},
                {"runtimeChannel", record.at("runtimeChannel")},
                {"generations", json::array({std::move(generation)})}}},
              {"sourceConversationId",
               source != record.end() && source->is_string() ? *source : json(nullptr)},
              {"sourceMessageLimit",
               non_negative_member(record, "sourceMessageLimit") ? *limit : json(nullptr)}};
}

// The record is tested by itself first, so verify_provisioned is reached only with a well-formed
// record whose two session ids agree.
Text verify_provisioned_creation(const DesktopConversationServices& services, const json& record,
                                 std::string_view journey_id, const fs::path& sessions) {
  if (auto checked = check_creation_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (!creation_provisioned(record)) return refuse(kCreationNotProvisioned);
  return verify_provisioned(services, journey_id, record);
}

// The way the record gets to disk for the first reservation and for the later changes made during
// provisioning. The check comes before write_pending, so a record that breaks a rule is never
// handed to it and what was stored before stays.
Text write_creation_record(const DesktopConversationServices& services, const fs::path& path,
                           const json& record, std::string_view journey_id,
                           const fs::path& sessions) {
  if (auto checked = check_creation_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(services, path, record, kCreationRecordMaxBytes,
                       {"Could not create Desktop Conversation creation storage.",
                        "Could not serialize Desktop Conversation creation.",
                        "Could not durably publish Desktop Conversation creation phase.",
                        "Desktop Conversation creation record exceeded its bounded size."});
}

// Whether a catalog entry is the one this record published, by what never changes once it
// is there: its ids and its first generation's session, companion and receipt. Its title
// and activity may have been changed and a reset may have added generations since.
bool is_published_creation(const json& existing, const json& built) {
  if (!same_member(existing, built, "conversationId") ||
      !same_member(existing, built, "threadId") || !same_member(existing, built, "journeyId") ||
      !same_member(existing, built, "kind")) {
    return false;
  }
  // Gives a pointer into the entry, good only while that entry lives, or null when the authority
  // or its generations lack the expected shape. It takes the front of the list, so later
  // generations must go behind the first: one put before it would make a finished creation look
  // like a conflict.
  const auto first_generation = [](const json& entry) -> const json* {
    const auto authority = entry.find("authority");
    if (authority == entry.end() || !authority->is_object()) return nullptr;
    const auto generations = authority->find("generations");
    if (generations == authority->end() || !generations->is_array() || generations->empty()) {
      return nullptr;
    }
    return &generations->front();
  };
  const json* have = first_generation(existing);
  const json* want = first_generation(built);
  if (have == nullptr || want == nullptr) return false;
  // Only members that stay fixed after publishing belong here. With one that may change, such as
  // the title, the recovery would refuse a creation that had in fact completed and leave its
  // record in place.
  for (const std::string_view key : {"generation", "piSessionId", "piSessionFile",
                                     "ostrelConversationId", "activatedAt", "activationReceipt"}) {
    if (!same_member(*have, *want, key)) return false;
  }
  return true;
}

// Who finishes a creation, the command or the recovery of an interrupted one, and what
// its publish then says.
struct CreationFinisher {
  // Chooses between the title check and the id check in publish_creation, and whether the
  // creation_published step is passed on.
  bool recovery;
  // The texts are views, so they must outlive the finisher; the two constants below use string
  // literals, which do.
  std::string_view full;
  std::string_view publish;
  std::string_view settle;
};
constexpr CreationFinisher kPublishedByCommand{
    false, "Desktop Conversation catalog became full during provisioning.",
    "Could not durably publish Desktop Conversation authority.",
    "Could not settle Desktop Conversation creation."};
constexpr CreationFinisher kPublishedByRecovery{
    true, "Desktop Conversation catalog is full during recovery.",
    "Could not durably publish recovered Desktop Conversation authority.",
    "Could not settle recovered Desktop Conversation creation."};

// A provisioned creation verified against Pi and the companion, its entry put first in the
// catalog and the record removed. The command checks again that its title is still free;
// a recovery, that no entry has its ids.
support::Result<json, std::string> publish_creation(const DesktopConversationServices& services,
                                                    const json& record, std::string_view journey_id,
                                                    const fs::path& sessions,
                                                    const fs::path& catalog_path,
                                                    const fs::path& record_file,
                                                    const CreationFinisher& by) {
  // Comes before the catalog is touched, so a creation that fails verification leaves the catalog
  // unchanged and its record in place for a later recovery.
  if (auto verified = verify_provisioned_creation(services, record, journey_id, sessions);
      !verified) {
    return std::unexpected(std::move(verified).error());
  }
  auto entry = build_creation_entry(record, journey_id, sessions);
  if (!entry) return std::unexpected(std::move(entry).error());
  // Judges the catalog that change_catalog hands it, not the one the command read before
  // provisioning, so room and title are tested again at the moment of the change.
  const auto insert =
      [&](DesktopConversationCatalog& catalog) -> support::Result<json, std::string> {
    // On a recovery the title is not tested here, so a creation already reserved can finish even
    // if its title has since been taken in the catalog.
    if (!by.recovery) {
      const std::string title = record.at("title").get<std::string>();
      if (auto free = ensure_desktop_conversation_title_free(catalog, title, std::nullopt); !free) {
        return std::unexpected(std::move(free).error());
      }
    }
    json& entries = entries_of(catalog.document);
    if (!entries.is_array()) return refuse("Desktop Conversation catalog entries are invalid.");
    // Tested before the insert: with one place left the entry goes in and fills the catalog, and
    // the next one is refused.
    if (catalog_entry_count(catalog) >= kDesktopConversationCatalogMaxEntries) {
      return refuse(by.full);
    }
    // One shared id is enough to refuse here, while the recovery treats an entry as its own only
    // if both ids match. An entry with the same conversation id but another thread id is thus
    // passed over there and refused here.
    if (by.recovery) {
      for (const json& existing : entries) {
        if (same_member(existing, *entry, "conversationId") ||
            same_member(existing, *entry, "threadId")) {
          return refuse("Desktop Conversation recovery authority conflicts with its catalog.");
        }
      }
    }
    // The entry is copied, not moved, because it is also the result.
    entries.insert(entries.begin(), *entry);
    return *entry;
  };
  // The record's path goes along so that the record is settled after the catalog change. If the
  // entry gets in but the record remains, the next recovery finds both and settles them without
  // adding a second entry.
  return change_catalog(
      services, journey_id, catalog_path, insert, by.publish, &record_file, by.settle,
      by.recovery ? std::nullopt
                  : std::optional<std::string_view>(conversation_step::creation_published));
}

const RecordTexts kCreationRecordTexts{"Could not inspect pending Desktop Conversation creation.",
                                       "Pending Desktop Conversation creation storage is invalid.",
                                       "Could not read pending Desktop Conversation creation.",
                                       "Pending Desktop Conversation creation is malformed."};

}  // namespace

// Built with the same function that check_creation_record uses to rebuild the ids, so a record
// made from these passes that check for the same Journey.
CreationIds creation_ids(std::string_view journey_id, std::uint64_t stamp) {
  journeys::DesktopConversationIds ids = journeys::desktop_conversation_ids(journey_id, stamp);
  return {std::move(ids.conversation_id), std::move(ids.thread_id), std::move(ids.pi_session_id)};
}

// Each part is cut to 36 scalars, not bytes, so no character is split. A title of 50 scalars keeps
// its first 36, and the whole name has at most 36 + 36 + 8 scalars plus the two separators.
std::string creation_pi_session_name(std::string_view journey_name, std::string_view title) {
  std::string name(support::cut_at_scalars(journey_name, 36));
  name.append(kMiddleDot);
  name.append(support::cut_at_scalars(title, 36));
  name.append(kMiddleDot);
  name.append("Tesselin");
  return name;
}

// The order carries the safety of a creation: the request is checked, an earlier creation is
// finished, room and title are tested, the record is written, and only then are the session and
// conversation provisioned and the entry published. A failure before the record leaves nothing new
// to recover; one after it leaves the record for the next recovery.
support::Result<json, std::string> create_desktop_conversation(
    const DesktopConversationServices& services, const DesktopConversationCreation& request) {
  const std::string_view journey_id = request.journey_id;
  if (auto valid = shell::validate_journey_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  // The limits apply to the normalized text, which is also what gets stored, so a title that
  // normalizes to nothing is refused as empty.
  const std::string title = normalize_conversation_title(request.title);
  const std::string journey_name = normalize_conversation_title(request.journey_name);
  if (title.empty() || support::count_scalars(title) > kConversationTitleMaxScalars) {
    return refuse(kDesktopConversationTitleInvalid);
  }
  if (journey_name.empty() || support::count_scalars(journey_name) > kNameMaxScalars) {
    return refuse("Desktop Conversation Journey name is invalid.");
  }
  const auto& source = request.source_conversation_id;
  const auto& limit = request.source_message_limit;
  // The same pairing and range as in check_creation_record. The two must change together, or a
  // request accepted here would be refused once its record is checked.
  if (source.has_value() != limit.has_value() || (limit && (*limit < 10 || *limit > 100))) {
    return refuse("Desktop Conversation handoff provenance is invalid.");
  }
  if (source) {
    if (auto valid = shell::validate_pi_session_id(*source); !valid) {
      return std::unexpected(std::move(valid).error());
    }
    // Asked before the reservation, so an unknown source ends the request with nothing held or
    // written.
    if (auto known = inspect_companion_conversation(services, journey_id, *source); !known) {
      return std::unexpected(std::move(known).error());
    }
  }

  // Kept in a local until the function returns, so what it holds lasts through recovery,
  // provisioning and publishing.
  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  auto recovered = recover_pending_desktop_conversation_creation(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  // If an interrupted creation was finished, its entry is the answer, with its own title and ids,
  // and nothing is made for the present request.
  if (*recovered) return std::move(**recovered);

  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (catalog_entry_count(*catalog) >= kDesktopConversationCatalogMaxEntries) {
    return refuse("Desktop Conversation catalog is full.");
  }
  // One stamp gives the three ids and "createdAt". Ids from separate stamps would fail the
  // record's check.
  const std::uint64_t stamp = now_nanos(services);
  const CreationIds ids = creation_ids(journey_id, stamp);
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  const std::string pi_session_name = creation_pi_session_name(journey_name, title);
  json record{{"schemaVersion", kSchemaVersion},
              {"kind", kCreationKind},
              {"phase", kReserved},
              {"journeyId", journey_id},
              {"journeyName", journey_name},
              {"conversationId", ids.conversation_id},
              {"threadId", ids.thread_id},
              {"title", title},
              {"requestedPiSessionId", ids.pi_session_id},
              {"piSessionName", pi_session_name},
              {"ostrelName", title},
              {"runtimeChannel", *channel},
              {"createdAt", time_text(stamp)},
              {"sourceConversationId", source ? json(*source) : json(nullptr)},
              {"sourceMessageLimit", limit ? json(*limit) : json(nullptr)}};
  // The catalog must have room for the new entry before anything is asked or made: once the
  // record is written, a creation that cannot be published would stop the Journey's list.
  {
    // A trial on a copy, so the real record stays reserved. make_provisional has to fill in what a
    // provisioned record carries, since build_creation_entry refuses a record without it.
    json provisional = record;
    make_provisional(provisional, *sessions);
    auto entry = build_creation_entry(provisional, journey_id, *sessions);
    if (!entry) return std::unexpected(std::move(entry).error());
    json room = catalog->document;
    json& entries = entries_of(room);
    if (entries.is_array()) entries.insert(entries.begin(), std::move(*entry));
    // An empty text means that the catalog with the trial entry cannot be written. This can happen
    // below the entry limit tested above, so both tests are needed.
    if (desktop_conversation_catalog_text(*catalog, room).empty()) {
      return refuse("Desktop Conversation catalog is full.");
    }
  }
  // Still before the record is written, so a taken title leaves nothing to recover.
  // publish_creation later repeats the test against the catalog alone.
  if (auto unique = ensure_conversation_title_unique(services.host, journey_id, *catalog, title,
                                                     std::nullopt, std::nullopt);
      !unique) {
    return std::unexpected(std::move(unique).error());
  }

  auto path = record_path(services, journey_id, kPendingCreationFileName);
  if (!path) return std::unexpected(std::move(path).error());
  // From here on an early return does not remove the record: it is what lets the recovery go on
  // with the same ids.
  if (auto written = write_creation_record(services, *path, record, journey_id, *sessions);
      !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::creation_reserved);

  // Lets provision_reserved store each change to the record through the full check, without
  // knowing the record's rules or path.
  const auto write = [&](const json& changed) {
    return write_creation_record(services, *path, changed, journey_id, *sessions);
  };
  // Must leave its results in this same record, since publish_creation reads it next and refuses
  // it unless its phase is provisioned.
  if (auto provisioned = provision_reserved(
          services, journey_id, record, *sessions,
          "Desktop Conversation Pi authority diverged from its reservation.", write,
          conversation_step::creation_pi_session, conversation_step::creation_conversation);
      !provisioned) {
    return std::unexpected(std::move(provisioned).error());
  }
  reached(services, conversation_step::creation_provisioned);
  return publish_creation(services, record, journey_id, *sessions, *catalog_path, *path,
                          kPublishedByCommand);
}

// An empty optional means nothing was pending, an entry means a creation is now complete, and an
// error means one is pending but could not be finished. The command calls this while it holds its
// reservation.
support::Result<std::optional<json>, std::string> recover_pending_desktop_conversation_creation(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto pending = open_pending_operation(
      services, journey_id, kPendingCreationFileName, kCreationRecordMaxBytes, kCreationRecordTexts,
      [journey_id](const json& record, const fs::path& sessions) {
        return check_creation_record(record, journey_id, sessions);
      },
      "Pending Desktop Conversation creation belongs to another runtime channel.");
  if (!pending) return std::unexpected(std::move(pending).error());
  if (!*pending) return std::optional<json>();
  // These names refer into pending, so what provisioning changes in the record is what gets
  // published below.
  auto& [path, record, sessions, catalog_path, catalog] = **pending;
  if (json& entries = entries_of(catalog.document); entries.is_array()) {
    for (const json& existing : entries) {
      // Looks for the case where the entry was published but the record was not yet removed.
      if (!same_member(existing, record, "conversationId") ||
          !same_member(existing, record, "threadId")) {
        continue;
      }
      // Also refuses an entry whose record is still only reserved, because an entry can be
      // published only after provisioning.
      auto built = build_creation_entry(record, journey_id, sessions);
      if (!built) return std::unexpected(std::move(built).error());
      if (!is_published_creation(existing, *built)) {
        return refuse(
            "Completed Desktop Conversation creation conflicts with its durable operation.");
      }
      // The catalog is already right, so only the record goes. It is removed after the comparison,
      // so a conflict keeps it.
      if (!remove_file(path)) {
        return refuse("Could not settle completed Desktop Conversation creation.");
      }
      // Gives back the catalog's own entry and not the rebuilt one, which would lose a title or
      // activity changed since publishing.
      return std::optional<json>(existing);
    }
  }

  const auto write = [&](const json& changed) {
    return write_creation_record(services, path, changed, journey_id, sessions);
  };
  // Called in either phase, with the same ids as the first attempt. Unlike the command, it passes
  // no steps to report.
  if (auto provisioned = provision_reserved(
          services, journey_id, record, sessions,
          "Recovered Desktop Conversation Pi authority diverged from its reservation.", write);
      !provisioned) {
    return std::unexpected(std::move(provisioned).error());
  }
  auto entry = publish_creation(services, record, journey_id, sessions, catalog_path, path,
                                kPublishedByRecovery);
  if (!entry) return std::unexpected(std::move(entry).error());
  return std::optional<json>(std::move(*entry));
}

}  // namespace tesselin::conversations
