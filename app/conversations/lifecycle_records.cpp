/*
 * Carries a conversation operation through a record kept on disk, so that it can be taken up again
 * after stopping half way. The record lies beside the Journey's desktop catalog. It is checked
 * against the session folder and the runtime channel, filled in once the Pi session and its
 * companion conversation exist, and removed only after the catalog has been published. Catalog
 * changes run under the Journey's stripe lock. Failures come back as texts the callers supply or
 * as those of the service that failed.
 */
#include "conversations/lifecycle_records.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "conversations/desktop_conversation_catalog.h"
#include "conversations/desktop_conversation_catalog_changes.h"
#include "conversations/projection_persistence.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/companion_conversations.h"
#include "ostrel_host/conversation_catalog.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::conversations::lifecycle {

namespace fs = std::filesystem;
using nlohmann::json;
using support::refuse;
using support::string_member;

namespace {

// A decimal number exactly as this program writes one: no sign, no leading zero.
bool is_written_decimal(std::string_view text) {
  // "0" and "42" pass, "042" does not. Signs and trailing characters fail because the whole text
  // must be consumed, and 18446744073709551616 fails because it no longer fits 64 bits.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_pi_session_id(std::string_view id) { return shell::validate_pi_session_id(id).has_value(); }

// A clock supplied in services takes precedence over the system clock. A system time before 1970
// becomes 0, not a huge unsigned value.
std::uint64_t now_nanos(const DesktopConversationServices& services) {
  if (services.now_nanos) return services.now_nanos();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string time_text(std::uint64_t nanos) {
  return support::format_rfc3339_millis(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos))));
}

void reached(const DesktopConversationServices& services, std::string_view step) {
  if (services.reached) services.reached(step);
}

// The limit counts Unicode scalars, not bytes, so accented or non-Latin names are not penalised
// for their UTF-8 length. A missing, non-string or empty name does not fit.
bool name_fits(const json& object, std::string_view key) {
  const std::string* value = string_member(object, key);
  return value != nullptr && !value->empty() && support::count_scalars(*value) <= kNameMaxScalars;
}

// Takes the number back out of an id by asking the minter, without knowing its format. If mint(0)
// is "x-0", the prefix is "x-": then "x-42" gives 42, while "x-042" and "y-42" give nothing.
std::optional<std::uint64_t> minted_stamp(std::string_view id,
                                          const std::function<std::string(std::uint64_t)>& mint) {
  // The minter's id for stamp 0 ends in that one digit; what comes before it is the form.
  const std::string zero = mint(0);
  if (zero.empty() || zero.back() != '0') return std::nullopt;
  const std::string_view prefix = std::string_view(zero).substr(0, zero.size() - 1);
  if (!id.starts_with(prefix)) return std::nullopt;
  const std::string_view text = id.substr(prefix.size());
  if (!is_written_decimal(text)) return std::nullopt;
  std::uint64_t stamp = 0;
  std::from_chars(text.data(), text.data() + text.size(), stamp);
  // The whole id is the minter's own for that stamp, not only its beginning.
  if (mint(stamp) != id) return std::nullopt;
  return stamp;
}

// True when the file is gone, whether this call or an earlier one removed it.
bool remove_file(const fs::path& path) {
  std::error_code error;
  // A missing file shows in the return value, not as an error, so only the error code is looked
  // at.
  fs::remove(path, error);
  return !error;
}

support::Result<fs::path, std::string> home_data_dir(const DesktopConversationServices& services) {
  return ostrel_home::resolve_home_data_dir(services.host.app_data_root);
}

support::Result<fs::path, std::string> session_folder(const DesktopConversationServices& services) {
  auto home = home_data_dir(services);
  if (!home) return std::unexpected(std::move(home).error());
  return *home / journeys::kPiSessionsFolderName;
}

// A session file this program recorded: directly in the session folder, named ".jsonl".
bool lies_in_session_folder(std::string_view file, const fs::path& folder) {
  // The comparison works on the path alone, without the disk. For the folder "/h/s",
  // "/h/s/a.jsonl" passes, while "/h/s/b/a.jsonl" and "/h/s/../s/a.jsonl" do not.
  const fs::path path(file);
  return path.has_parent_path() && path.parent_path() == folder &&
         path.filename().string().ends_with(".jsonl") && path.filename() != ".jsonl";
}

support::Result<fs::path, std::string> record_path(const DesktopConversationServices& services,
                                                   std::string_view journey_id,
                                                   std::string_view file_name) {
  auto catalog = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (!catalog->has_parent_path()) return refuse("Desktop Conversation catalog has no parent.");
  return catalog->parent_path() / file_name;
}

// The record at `path`, nothing when there is none. A record that is there but cannot be
// read is its failure, never taken for a missing one.
support::Result<std::optional<json>, std::string> read_pending(const fs::path& path,
                                                               std::uint64_t max_bytes,
                                                               const RecordTexts& texts) {
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::missing:
      return std::optional<json>();
    case platform::EntryKind::error:
      return refuse(texts.inspect);
    case platform::EntryKind::folder:
    case platform::EntryKind::link:
    case platform::EntryKind::other:
      return refuse(texts.storage);
    case platform::EntryKind::regular_file:
      break;
  }
  auto text = platform::read_file_bounded(path, max_bytes);
  if (!text) {
    // The entry can change between the inspection and the read, so a wrong kind found only now
    // gets the same storage failure as above.
    const std::string& code = text.error().code;
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return refuse(texts.storage);
    }
    return refuse(texts.read);
  }
  auto parsed = support::parse_json_strict(*text);
  if (!parsed) return refuse(texts.malformed);
  return std::optional<json>(std::move(*parsed));
}

// Serializing and measuring come before the disk is touched, so a record refused for its size
// leaves an earlier one in place. The bound has to agree with the one given to read_pending, or a
// record could be written that cannot be read back.
Text write_pending(const DesktopConversationServices& services, const fs::path& path,
                   const json& record, std::uint64_t max_bytes, const WriteTexts& texts) {
  const std::string bytes = support::write_json_pretty(record);
  if (bytes.empty()) return refuse(texts.serialize);
  if (bytes.size() > max_bytes) return refuse(texts.too_large);
  if (!platform::ensure_folder_tree(path.parent_path())) return refuse(texts.create);
  const std::uint64_t sequence = services.persistence.next_publish_sequence();
  if (!durably_publish_json(path, bytes, sequence)) return refuse(texts.publish);
  return {};
}

// Without an entries member the answer is one null value shared by all calls, so a caller must
// check the kind before changing it: anything written there would still be present on the next
// call.
json& entries_of(json& document) {
  static json none;
  if (!document.is_object()) return none;
  const auto found = document.find("entries");
  return found == document.end() ? none : *found;
}

// Publishes the whole catalog; a catalog past the reader's bound could never be read again,
// so such a change is refused as a failed publish.
bool publish_catalog(const DesktopConversationServices& services, const fs::path& path,
                     const DesktopConversationCatalog& catalog) {
  const std::uint64_t sequence = services.persistence.next_publish_sequence();
  // An empty text stops the publish, so the catalog on disk stays as it was and the answer is
  // false.
  const std::string bytes = desktop_conversation_catalog_text(catalog, catalog.document);
  return !bytes.empty() && durably_publish_json(path, bytes, sequence).has_value();
}
Text inspect_companion_conversation(const DesktopConversationServices& services,
                                    std::string_view journey_id, std::string_view id) {
  auto answer = ostrel_host::run_ostrel_conversation_catalog_operation(
      services.host, "inspect", journey_id, {"--conversation-id", std::string(id)});
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

// Checks form only: three strings, both ids passing the Pi session id check, and a file placed in
// the session folder. Whether the session and the companion can be found is left to
// verify_provisioned.
bool provisioned_members_fit(const json& record, const fs::path& sessions) {
  const std::string* session = string_member(record, "piSessionId");
  const std::string* file = string_member(record, "piSessionFile");
  const std::string* companion = string_member(record, "ostrelConversationId");
  return session != nullptr && is_pi_session_id(*session) && companion != nullptr &&
         is_pi_session_id(*companion) && file != nullptr && lies_in_session_folder(*file, sessions);
}

// Turns a reserved record into a provisioned one: makes the Pi session under the reserved id, ties
// a companion conversation to its file, then stores the outcome through write. An already
// provisioned record returns at once, so a repeat creates nothing. The requested id and both names
// must be present beforehand, since at throws on a missing member.
Text provision_reserved(const DesktopConversationServices& services, std::string_view journey_id,
                        json& record, const fs::path& sessions, std::string_view diverged,
                        const std::function<Text(const json&)>& write,
                        std::optional<std::string_view> session_step,
                        std::optional<std::string_view> companion_step) {
  if (support::string_is(record, "phase", kProvisioned)) return {};
  const std::string requested = record.at("requestedPiSessionId").get<std::string>();
  auto session = services.make_pi_session(
      {requested, record.at("piSessionName").get<std::string>(), sessions});
  if (!session) return std::unexpected(std::move(session).error());
  if (session_step) reached(services, *session_step);
  // The companion is made only for a session with the reserved id; otherwise it would be tied to a
  // session the record did not ask for.
  if (session->session_id != requested) return refuse(diverged);
  auto conversation = ostrel_host::ensure_ostrel_conversation(
      services.host, session->session_file, journey_id, record.at("ostrelName").get<std::string>());
  if (!conversation) return std::unexpected(std::move(conversation).error());
  if (companion_step) reached(services, *companion_step);
  // The record changes only after both parts exist. Until write succeeds the stored one is still
  // reserved, and a later run repeats the steps with the same requested id.
  record["phase"] = kProvisioned;
  record["piSessionId"] = session->session_id;
  record["piSessionFile"] = session->session_file;
  record["ostrelConversationId"] = std::move(*conversation);
  return write(record);
}

// Expects a record whose members already passed provisioned_members_fit, since at and get throw on
// a missing or non-string one. A failed session check spares the companion call.
Text verify_provisioned(const DesktopConversationServices& services, std::string_view journey_id,
                        const json& record) {
  if (auto session = transcripts::check_reconciliation_pi_session(
          services.host.app_data_root, record.at("piSessionFile").get<std::string>(),
          record.at("piSessionId").get<std::string>());
      !session) {
    return std::unexpected(std::move(session).error());
  }
  return inspect_companion_conversation(services, journey_id,
                                        record.at("ostrelConversationId").get<std::string>());
}

support::Result<json, std::string> change_catalog(
    const DesktopConversationServices& services, std::string_view journey_id,
    const fs::path& catalog_path,
    const std::function<support::Result<json, std::string>(DesktopConversationCatalog&)>& change,
    std::string_view publish_failure, const fs::path* settled, std::string_view settle_failure,
    std::optional<std::string_view> published_step) {
  // The stripe is taken before the read and kept until the function returns, so another holder
  // cannot change the catalog between the read and the publish.
  auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
  if (!stripe) return refuse(kCatalogMutationUnavailable);
  auto catalog = read_desktop_conversation_catalog(catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  auto changed = change(*catalog);
  if (!changed) return changed;
  if (!publish_catalog(services, catalog_path, *catalog)) return refuse(publish_failure);
  if (published_step) reached(services, *published_step);
  // The pending record goes only after the publish; the other way round, a stop in between would
  // lose the operation. If the removal fails, the caller gets a failure although the change is on
  // disk, so a repeat hands change a catalog that already contains it.
  if (settled != nullptr && !remove_file(*settled)) return refuse(settle_failure);
  return changed;
}

support::Result<std::optional<PendingOperation>, std::string> open_pending_operation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view file_name, std::uint64_t max_bytes, const RecordTexts& texts,
    const std::function<Text(const json&, const fs::path&)>& check,
    std::string_view other_channel) {
  auto path = record_path(services, journey_id, file_name);
  if (!path) return std::unexpected(std::move(path).error());
  auto stored = read_pending(*path, max_bytes, texts);
  if (!stored) return std::unexpected(std::move(stored).error());
  // Having no record is a success: the empty optional says there is nothing to resume, and neither
  // channel nor catalog is consulted.
  if (!*stored) return std::optional<PendingOperation>();
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  // The check runs before the channel is compared, so a malformed record gets its own failure and
  // not the one for another channel.
  if (auto checked = check(**stored, *sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  if (!support::string_is(**stored, "runtimeChannel", *channel)) return refuse(other_channel);
  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  // No stripe lock is taken for this read, so the catalog handed back is a snapshot;
  // change_catalog reads it again under the lock before changing it.
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  return std::optional<PendingOperation>(
      PendingOperation{std::move(*path), std::move(**stored), std::move(*sessions),
                       std::move(*catalog_path), std::move(*catalog)});
}

// Fills the provisioned members with filler of generous length, so the record can be measured at
// its full size while no session exists yet. For a 36-character id the file name has 64 + 1 + 36 +
// 6 = 107 characters.
void make_provisional(json& record, const fs::path& sessions) {
  // Pi names a session file after its time and id; the companion's ids are far shorter.
  const std::string& requested = record.at("requestedPiSessionId").get_ref<const std::string&>();
  // The reference requested points into record itself and stays valid while members are added,
  // because a json object is a std::map, whose nodes do not move.
  record["phase"] = kProvisioned;
  record["piSessionId"] = requested;
  record["piSessionFile"] =
      (sessions / (std::string(64, 'x') + "_" + requested + ".jsonl")).string();
  record["ostrelConversationId"] = std::string(128, 'x');
}

// Builds a generation that is ready from the start, so createdAt and both activatedAt members
// carry the same time. The receipt repeats the ids but not the session file. The record must be
// provisioned, since at throws on a missing member.
json ready_generation(std::string_view journey_id, std::string_view thread_id,
                      std::uint64_t generation, const json& record, std::string_view at) {
  json receipt{{"schemaVersion", kSchemaVersion},
               {"journeyId", journey_id},
               {"threadId", thread_id},
               {"generation", generation},
               {"piSessionId", record.at("piSessionId")},
               {"ostrelConversationId", record.at("ostrelConversationId")},
               {"mode", "ostrel"},
               {"commandAuthority", "installed"},
               {"runtimeChannel", record.at("runtimeChannel")},
               {"activatedAt", at}};
  return json{{"generation", generation},
              {"status", "ready"},
              {"piSessionId", record.at("piSessionId")},
              {"piSessionFile", record.at("piSessionFile")},
              {"ostrelConversationId", record.at("ostrelConversationId")},
              {"createdAt", at},
              {"activatedAt", at},
              {"activationReceipt", std::move(receipt)}};
}

// The pointer leads into entry, so it must not outlive it. On a value that is not an object find
// gives the end iterator, so an entry of the wrong kind answers null like one without generations.
const json* generations_of(const json& entry) {
  const auto authority = entry.find("authority");
  if (authority == entry.end() || !authority->is_object()) return nullptr;
  const auto generations = authority->find("generations");
  if (generations == authority->end() || !generations->is_array()) return nullptr;
  return &*generations;
}

// The reservation comes first, so a deletion left pending is finished while the Journey is
// reserved. The caller gets the reservation only when that succeeds, and so does not start on a
// half-deleted Journey.
support::Result<journeys::JourneyLifecycleReservation, std::string> reserve(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto reservation = journeys::reserve_journey_lifecycle(services.provisioning, journey_id,
                                                         journeys::kJourneyLifecycleActive,
                                                         journeys::kJourneyLifecycleUninspectable);
  if (!reservation) return reservation;
  if (auto finished = services.finish_pending_deletion(journey_id); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  return reservation;
}

}  // namespace tesselin::conversations::lifecycle
