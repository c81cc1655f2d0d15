#include "conversations/lifecycle_records.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "conversations/desktop_conversation_catalog.h"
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

namespace tesselin::conversations::lifecycle {

namespace fs = std::filesystem;
using nlohmann::json;
using support::refuse;
using support::string_member;

namespace {

// A decimal number exactly as this program writes one: no sign, no leading zero.
bool is_written_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_pi_session_id(std::string_view id) { return shell::validate_pi_session_id(id).has_value(); }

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

bool name_fits(const json& object, std::string_view key) {
  const std::string* value = string_member(object, key);
  return value != nullptr && !value->empty() && support::count_scalars(*value) <= kNameMaxScalars;
}

// The time stamp of an id of the form `prefix` + stamp, when it is that form.
std::optional<std::string_view> stamp_after(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  const std::string_view stamp = id.substr(prefix.size());
  if (!is_written_decimal(stamp)) return std::nullopt;
  return stamp;
}

std::string stem_of(std::string_view journey_id, std::size_t chars) {
  // Journey ids are ASCII, so characters are bytes.
  return std::string(journey_id.substr(0, chars));
}

// True when the file is gone, whether this call or an earlier one removed it.
bool remove_file(const fs::path& path) {
  std::error_code error;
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

Text write_pending(const DesktopConversationServices& services, const fs::path& path,
                   const json& record, const WriteTexts& texts) {
  if (!platform::ensure_folder_tree(path.parent_path())) return refuse(texts.create);
  const std::uint64_t sequence = services.persistence.next_publish_sequence();
  const std::string bytes = support::write_json_pretty(record);
  if (bytes.empty()) return refuse(texts.serialize);
  if (!durably_publish_json(path, bytes, sequence)) return refuse(texts.publish);
  return {};
}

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

// The Pi session, then its companion conversation (asked for with the session file, so the
// same file always gives the same one).
support::Result<GenerationMade, std::string> make_generation(
    const DesktopConversationServices& services, std::string_view journey_id,
    const journeys::ThreadPiSessionRequest& request, std::string_view ostrel_name,
    std::optional<std::string_view> session_step, std::optional<std::string_view> companion_step) {
  auto session = services.make_pi_session(request);
  if (!session) return std::unexpected(std::move(session).error());
  if (session_step) reached(services, *session_step);
  auto conversation = ostrel_host::ensure_ostrel_conversation(services.host, session->session_file,
                                                              journey_id, ostrel_name);
  if (!conversation) return std::unexpected(std::move(conversation).error());
  if (companion_step) reached(services, *companion_step);
  return GenerationMade{std::move(*session), std::move(*conversation)};
}

void make_provisional(json& record, const fs::path& sessions) {
  // Pi names a session file after its time and id; the companion's ids are far shorter.
  const std::string& requested = record.at("requestedPiSessionId").get_ref<const std::string&>();
  record["phase"] = kProvisioned;
  record["piSessionId"] = requested;
  record["piSessionFile"] =
      (sessions / (std::string(64, 'x') + "_" + requested + ".jsonl")).string();
  record["ostrelConversationId"] = std::string(128, 'x');
}

json activation_receipt(std::string_view journey_id, std::string_view thread_id,
                        std::uint64_t generation, const json& record, std::string_view at) {
  return json{{"schemaVersion", kSchemaVersion},
              {"journeyId", journey_id},
              {"threadId", thread_id},
              {"generation", generation},
              {"piSessionId", record.at("piSessionId")},
              {"ostrelConversationId", record.at("ostrelConversationId")},
              {"mode", "ostrel"},
              {"commandAuthority", "installed"},
              {"runtimeChannel", record.at("runtimeChannel")},
              {"activatedAt", at}};
}

const json* generations_of(const json& entry) {
  const auto authority = entry.find("authority");
  if (authority == entry.end() || !authority->is_object()) return nullptr;
  const auto generations = authority->find("generations");
  if (generations == authority->end() || !generations->is_array()) return nullptr;
  return &*generations;
}

void mark_provisioned(json& record, const GenerationMade& made) {
  record["phase"] = kProvisioned;
  record["piSessionId"] = made.session.session_id;
  record["piSessionFile"] = made.session.session_file;
  record["ostrelConversationId"] = made.conversation_id;
}

support::Result<journeys::JourneyLifecycleReservation, std::string> reserve(
    const DesktopConversationServices& services, std::string_view journey_id) {
  return journeys::reserve_journey_lifecycle(services.provisioning, journey_id,
                                             journeys::kJourneyLifecycleActive,
                                             journeys::kJourneyLifecycleUninspectable);
}

}  // namespace tesselin::conversations::lifecycle
