#include "conversations/desktop_conversation_lifecycle.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "conversations/conversation_segments.h"
#include "conversations/conversation_title.h"
#include "conversations/conversation_title_uniqueness.h"
#include "conversations/dedicated_conversation_file.h"
#include "conversations/desktop_conversation_catalog.h"
#include "conversations/desktop_conversation_catalog_changes.h"
#include "conversations/projection_persistence.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/companion_conversations.h"
#include "ostrel_host/conversation_catalog.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSchemaVersion = "1.0.0";
constexpr std::string_view kCreationKind = "desktop_conversation_creation";
constexpr std::string_view kResetKind = "desktop_conversation_reset";
constexpr std::string_view kDeletionKind = "desktop_conversation_deletion";
constexpr std::string_view kReserved = "reserved";
constexpr std::string_view kProvisioned = "provisioned";
constexpr std::string_view kOstrelDeleted = "ostrel_deleted";
constexpr std::uint64_t kCreationRecordMaxBytes = 65'536;
constexpr std::uint64_t kResetRecordMaxBytes = 65'536;
constexpr std::uint64_t kDeletionRecordMaxBytes = 262'144;
constexpr std::size_t kNameMaxScalars = 160;
constexpr std::size_t kCreationStemChars = 64;
constexpr std::size_t kResetStemChars = 52;
constexpr const char* kMiddleDot = " \u00b7 ";
// The companion conversation a deletion has asked the host to delete and not yet recorded.
constexpr std::string_view kDeletionInFlightKey = "companionDeletionInFlight";
constexpr std::string_view kUnknownJourneyRefusal =
    "This Journey no longer exists in Ostrel. Nothing was deleted.";

using Text = support::Result<void, std::string>;

std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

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

bool is_pi_session_id(std::string_view id) { return shell::validate_pi_session_id(id).has_value(); }

bool is_rfc3339(std::string_view text) {
  auto parsed = support::parse_rfc3339(text);
  return parsed.has_value() || parsed.error().code == "rfc3339_out_of_range";
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

bool string_is(const json& object, std::string_view key, std::string_view wanted) {
  const std::string* value = string_member(object, key);
  return value != nullptr && *value == wanted;
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// A non-negative integer, whatever way the parser typed it.
std::optional<std::uint64_t> non_negative_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// JSON value equality where a key absent on both sides counts as equal.
bool same_member(const json& a, const json& b, std::string_view key) {
  const bool in_a = a.is_object() && a.contains(key);
  const bool in_b = b.is_object() && b.contains(key);
  if (!in_a || !in_b) return in_a == in_b;
  return a.at(std::string(key)) == b.at(std::string(key));
}

bool name_fits(const json& object, std::string_view key) {
  const std::string* value = string_member(object, key);
  return value != nullptr && !value->empty() && support::count_scalars(*value) <= kNameMaxScalars;
}

// A decimal number exactly as this program writes one: no sign, no leading zero.
bool is_written_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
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

struct RecordTexts {
  std::string_view inspect;
  std::string_view storage;
  std::string_view read;
  std::string_view malformed;
};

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

struct WriteTexts {
  std::string_view create;
  std::string_view serialize;
  std::string_view publish;
};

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
                     const json& document) {
  const std::uint64_t sequence = services.persistence.next_publish_sequence();
  const std::string bytes = support::write_json_pretty(document);
  return bytes.size() <= kDesktopConversationCatalogMaxBytes &&
         durably_publish_json(path, bytes, sequence).has_value();
}

Text inspect_companion_conversation(const DesktopConversationServices& services,
                                    std::string_view journey_id, std::string_view id) {
  auto answer = ostrel_host::run_ostrel_conversation_catalog_operation(
      services.host, "inspect", journey_id, {"--conversation-id", std::string(id)});
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

struct GenerationMade {
  journeys::ThreadPiSession session;
  std::string conversation_id;
};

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

// ---------------------------------------------------------------------------------------
// Creation

constexpr std::string_view kCreationInvalid =
    "Pending Desktop Conversation creation authority is invalid.";
constexpr std::string_view kCreationNotProvisioned =
    "Pending Desktop Conversation creation is not provisioned.";

// The record's rules, and the ids in the very form creation builds them: they are read back
// into Pi's arguments, the companion's request and file names.
Text check_creation_record(const json& record, std::string_view journey_id,
                           const fs::path& sessions) {
  const std::string* phase = string_member(record, "phase");
  if (!string_is(record, "schemaVersion", kSchemaVersion) ||
      !string_is(record, "kind", kCreationKind) || !string_is(record, "journeyId", journey_id) ||
      phase == nullptr || (*phase != kReserved && *phase != kProvisioned)) {
    return refuse(kCreationInvalid);
  }
  const auto limit = non_negative_member(record, "sourceMessageLimit");
  const std::string* source = string_member(record, "sourceConversationId");
  if (limit ? (source == nullptr || *limit < 10 || *limit > 100) : source != nullptr) {
    return refuse(kCreationInvalid);
  }
  const std::string* created_at = string_member(record, "createdAt");
  const std::string* channel = string_member(record, "runtimeChannel");
  const std::string* conversation = string_member(record, "conversationId");
  const std::string* thread = string_member(record, "threadId");
  const std::string* requested = string_member(record, "requestedPiSessionId");
  if (!name_fits(record, "title") || !name_fits(record, "journeyName") || created_at == nullptr ||
      !is_rfc3339(*created_at) || channel == nullptr || !is_known_runtime_channel(*channel) ||
      conversation == nullptr || thread == nullptr || requested == nullptr ||
      !is_pi_session_id(*conversation) || !is_pi_session_id(*thread) ||
      !is_pi_session_id(*requested) || !name_fits(record, "piSessionName") ||
      !name_fits(record, "ostrelName")) {
    return refuse(kCreationInvalid);
  }
  const std::string stem = stem_of(journey_id, kCreationStemChars);
  const auto stamp = stamp_after(*conversation, "desktop-conversation-" + stem + "-");
  if (!stamp) return refuse(kCreationInvalid);
  if (*thread != "desktop-thread-" + stem + "-" + std::string(*stamp) ||
      *requested != "desktop-" + stem + "-" + std::string(*stamp)) {
    return refuse(kCreationInvalid);
  }
  if (*phase == kProvisioned) {
    const std::string* session = string_member(record, "piSessionId");
    const std::string* file = string_member(record, "piSessionFile");
    const std::string* companion = string_member(record, "ostrelConversationId");
    if (session == nullptr || !is_pi_session_id(*session) || companion == nullptr ||
        !is_pi_session_id(*companion) || file == nullptr || file->empty() ||
        !lies_in_session_folder(*file, sessions)) {
      return refuse(kCreationInvalid);
    }
  }
  if (source != nullptr) {
    if (auto valid = shell::validate_pi_session_id(*source); !valid) {
      return std::unexpected(std::move(valid).error());
    }
  }
  return {};
}

bool creation_provisioned(const json& record) {
  return string_is(record, "phase", kProvisioned) && record.contains("piSessionId") &&
         record.contains("requestedPiSessionId") &&
         record.at("piSessionId") == record.at("requestedPiSessionId");
}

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
  json generation{{"generation", 1},
                  {"status", "ready"},
                  {"piSessionId", record.at("piSessionId")},
                  {"piSessionFile", record.at("piSessionFile")},
                  {"ostrelConversationId", record.at("ostrelConversationId")},
                  {"createdAt", at},
                  {"activatedAt", at},
                  {"activationReceipt", activation_receipt(journey_id, thread, 1, record, at)}};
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

Text verify_provisioned_creation(const DesktopConversationServices& services, const json& record,
                                 std::string_view journey_id, const fs::path& sessions) {
  if (auto checked = check_creation_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (!creation_provisioned(record)) return refuse(kCreationNotProvisioned);
  if (auto session = transcripts::check_reconciliation_pi_session(
          services.host.app_data_root, record.at("piSessionFile").get<std::string>(),
          record.at("piSessionId").get<std::string>());
      !session) {
    return std::unexpected(std::move(session).error());
  }
  return inspect_companion_conversation(services, journey_id,
                                        record.at("ostrelConversationId").get<std::string>());
}

Text write_creation_record(const DesktopConversationServices& services, const fs::path& path,
                           const json& record, std::string_view journey_id,
                           const fs::path& sessions) {
  if (auto checked = check_creation_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(services, path, record,
                       {"Could not create Desktop Conversation creation storage.",
                        "Could not serialize Desktop Conversation creation.",
                        "Could not durably publish Desktop Conversation creation phase."});
}

void mark_provisioned(json& record, const GenerationMade& made) {
  record["phase"] = kProvisioned;
  record["piSessionId"] = made.session.session_id;
  record["piSessionFile"] = made.session.session_file;
  record["ostrelConversationId"] = made.conversation_id;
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
  for (const std::string_view key : {"generation", "piSessionId", "piSessionFile",
                                     "ostrelConversationId", "activatedAt", "activationReceipt"}) {
    if (!same_member(*have, *want, key)) return false;
  }
  return true;
}

const RecordTexts kCreationRecordTexts{"Could not inspect pending Desktop Conversation creation.",
                                       "Pending Desktop Conversation creation storage is invalid.",
                                       "Could not read pending Desktop Conversation creation.",
                                       "Pending Desktop Conversation creation is malformed."};

// ---------------------------------------------------------------------------------------
// Reset

constexpr std::string_view kResetInvalid =
    "Pending Desktop Conversation reset authority is invalid.";

Text check_reset_record(const json& record, std::string_view journey_id, const fs::path& sessions) {
  const std::string* phase = string_member(record, "phase");
  const auto prior = unsigned_member(record, "priorGeneration");
  const auto next = unsigned_member(record, "nextGeneration");
  const std::string* activated_at = string_member(record, "activatedAt");
  const std::string* channel = string_member(record, "runtimeChannel");
  const std::string* conversation = string_member(record, "conversationId");
  const std::string* thread = string_member(record, "threadId");
  const std::string* requested = string_member(record, "requestedPiSessionId");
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
  const std::string prefix = reset_pi_session_id(journey_id, *next, 0);
  if (!stamp_after(*requested, std::string_view(prefix).substr(0, prefix.size() - 1))) {
    return refuse(kResetInvalid);
  }
  if (*phase == kProvisioned) {
    const std::string* session = string_member(record, "piSessionId");
    const std::string* file = string_member(record, "piSessionFile");
    const std::string* companion = string_member(record, "ostrelConversationId");
    if (session == nullptr || !is_pi_session_id(*session) || companion == nullptr ||
        !is_pi_session_id(*companion) || file == nullptr || file->empty() ||
        !lies_in_session_folder(*file, sessions)) {
      return refuse(kResetInvalid);
    }
  }
  return {};
}

Text write_reset_record(const DesktopConversationServices& services, const fs::path& path,
                        const json& record, std::string_view journey_id, const fs::path& sessions) {
  if (auto checked = check_reset_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(services, path, record,
                       {"Could not create Desktop Conversation reset storage.",
                        "Could not serialize Desktop Conversation reset.",
                        "Could not durably publish Desktop Conversation reset phase."});
}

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
  if (auto checked = check_reset_record(record, journey_id, sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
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
  if (!same_member(authority, record, "runtimeChannel") ||
      unsigned_member(authority, "activeGeneration") != prior) {
    return refuse("Desktop Conversation reset target became stale.");
  }
  const auto generations_at = authority.find("generations");
  if (generations_at == authority.end() || !generations_at->is_array()) {
    return refuse("Desktop Conversation reset generation history is unavailable.");
  }
  json& generations = *generations_at;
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
  const json& at = record.at("activatedAt");
  (*prior_generation)["status"] = "inactive";
  (*prior_generation)["closedAt"] = at;
  const std::string thread = record.at("threadId").get<std::string>();
  generations.push_back(
      json{{"generation", next},
           {"status", "ready"},
           {"piSessionId", record.at("piSessionId")},
           {"piSessionFile", record.at("piSessionFile")},
           {"ostrelConversationId", record.at("ostrelConversationId")},
           {"createdAt", at},
           {"activatedAt", at},
           {"activationReceipt",
            activation_receipt(journey_id, thread, next, record, at.get<std::string>())}});
  authority["activeGeneration"] = next;
  (*entry)["updatedAt"] = at;
  (*entry)["messageCount"] = 0;
  return *entry;
}

const RecordTexts kResetRecordTexts{"Could not inspect pending Desktop Conversation reset.",
                                    "Pending Desktop Conversation reset storage is invalid.",
                                    "Could not read pending Desktop Conversation reset.",
                                    "Pending Desktop Conversation reset is malformed."};

// ---------------------------------------------------------------------------------------
// Deletion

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

const json* generations_of(const json& entry) {
  const auto authority = entry.find("authority");
  if (authority == entry.end() || !authority->is_object()) return nullptr;
  const auto generations = authority->find("generations");
  if (generations == authority->end() || !generations->is_array()) return nullptr;
  return &*generations;
}

bool is_backup(const json& backup) {
  const std::string* path = string_member(backup, "path");
  return path != nullptr && !path->empty();
}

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
  const json* generations = generations_of(entry);
  if (generations == nullptr || generations->empty() ||
      generations->size() > kDesktopConversationMaxGenerations) {
    return refuse(kDeletionGenerationsInvalid);
  }
  std::vector<std::string> sessions;
  std::vector<std::string> companions;
  std::uint64_t position = 0;
  for (const json& generation : *generations) {
    ++position;
    const std::string* session = string_member(generation, "piSessionId");
    const std::string* companion = string_member(generation, "ostrelConversationId");
    const std::string* file = string_member(generation, "piSessionFile");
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
  if (receipts == record.end()) return {};
  if (!receipts->is_array() || receipts->size() > generations->size()) {
    return refuse(kDeletionReceiptsInvalid);
  }
  std::vector<std::string> seen;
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

Text write_deletion_record(const DesktopConversationServices& services, const fs::path& path,
                           const json& record, std::string_view journey_id) {
  if (auto checked = check_deletion_record(record, journey_id); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return write_pending(services, path, record,
                       {"Could not create Desktop Conversation deletion storage.",
                        "Could not serialize Desktop Conversation deletion.",
                        "Could not durably publish Desktop Conversation deletion."});
}

// Every session file of the entry must be one of this home's: checked before anything is
// deleted, so a bad path stops a deletion that can still be abandoned.
Text check_deletion_session_files(const json& entry, const fs::path& sessions) {
  const json* generations = generations_of(entry);
  if (generations == nullptr) return {};
  for (const json& generation : *generations) {
    const std::string* file = string_member(generation, "piSessionFile");
    const fs::path path = file == nullptr ? fs::path() : fs::path(*file);
    if (!path.has_parent_path() || path.parent_path() != sessions) return refuse(kPiPathEscaped);
  }
  return {};
}

// A backup the host described as a checked copy: a path, a SHA-256 in hex, a size.
bool is_checked_backup(const ostrel_host::conversation_deletion::Deleted& deleted) {
  return !deleted.backup_path.empty() && deleted.backup_sha256.size() == 64 &&
         std::all_of(deleted.backup_sha256.begin(), deleted.backup_sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class CompanionOutcome { done, nothing_deleted, maybe_deleted };
struct CompanionStop {
  CompanionOutcome outcome = CompanionOutcome::done;
  std::string text;
};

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
  std::vector<std::string> ids;
  for (const json& generation : *generations_of(record["entry"])) {
    if (const std::string* id = string_member(generation, "ostrelConversationId")) {
      ids.push_back(*id);
    }
  }
  for (const std::string& id : ids) {
    if (has_receipt(id)) continue;
    // An earlier run that asked the host for this one and stopped before it recorded the
    // answer may have deleted it: then the host's refusal is no proof that nothing was.
    const bool asked_before = string_is(record, kDeletionInFlightKey, id);
    if (!asked_before) {
      record[std::string(kDeletionInFlightKey)] = id;
      if (auto written = write_deletion_record(services, path, record, journey_id); !written) {
        return {record["receipts"].empty() ? CompanionOutcome::nothing_deleted
                                           : CompanionOutcome::maybe_deleted,
                std::move(written).error()};
      }
    }
    const auto deletion = ostrel_host::delete_ostrel_conversation(services.host, journey_id, id);
    json backup = nullptr;
    if (const auto* deleted = std::get_if<Deleted>(&deletion)) {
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
        const bool maybe = failed->outcome_uncertain || asked_before || !record["receipts"].empty();
        return {maybe ? CompanionOutcome::maybe_deleted : CompanionOutcome::nothing_deleted,
                failed->text};
      }
    }
    reached(services, conversation_step::deletion_companion);
    record["receipts"].push_back(json{{"ostrelConversationId", id}, {"backup", backup}});
    record.erase(std::string(kDeletionInFlightKey));
    if (auto written = write_deletion_record(services, path, record, journey_id); !written) {
      return stop_after_write(std::move(written).error());
    }
    reached(services, conversation_step::deletion_receipt);
  }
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

Text remove_conversation_storage(const DesktopConversationServices& services,
                                 std::string_view journey_id, const json& entry) {
  auto home = home_data_dir(services);
  if (!home) return std::unexpected(std::move(home).error());
  const std::string* thread = string_member(entry, "threadId");
  if (thread == nullptr)
    return refuse("Desktop Conversation deletion thread authority is invalid.");
  if (auto valid = shell::validate_pi_session_id(*thread); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  const fs::path sessions = *home / journeys::kPiSessionsFolderName;
  if (const json* generations = generations_of(entry)) {
    for (const json& generation : *generations) {
      const std::string* file = string_member(generation, "piSessionFile");
      const fs::path path = file == nullptr ? fs::path() : fs::path(*file);
      if (!path.has_parent_path() || path.parent_path() != sessions) return refuse(kPiPathEscaped);
      switch (platform::inspect_entry(path)) {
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

support::Result<journeys::JourneyLifecycleReservation, std::string> reserve(
    const DesktopConversationServices& services, std::string_view journey_id) {
  return journeys::reserve_journey_lifecycle(services.provisioning, journey_id,
                                             journeys::kJourneyLifecycleActive,
                                             journeys::kJourneyLifecycleUninspectable);
}

}  // namespace

CreationIds creation_ids(std::string_view journey_id, std::uint64_t stamp) {
  const std::string stem = stem_of(journey_id, kCreationStemChars);
  const std::string n = std::to_string(stamp);
  return {"desktop-conversation-" + stem + "-" + n, "desktop-thread-" + stem + "-" + n,
          "desktop-" + stem + "-" + n};
}

std::string reset_pi_session_id(std::string_view journey_id, std::uint64_t next_generation,
                                std::uint64_t stamp) {
  return "desktop-" + stem_of(journey_id, kResetStemChars) + "-g" +
         std::to_string(next_generation) + "-" + std::to_string(stamp);
}

std::string creation_pi_session_name(std::string_view journey_name, std::string_view title) {
  std::string name(support::cut_at_scalars(journey_name, 36));
  name.append(kMiddleDot);
  name.append(support::cut_at_scalars(title, 36));
  name.append(kMiddleDot);
  name.append("Tesselin");
  return name;
}

support::Result<json, std::string> create_desktop_conversation(
    const DesktopConversationServices& services, const DesktopConversationCreation& request) {
  const std::string_view journey_id = request.journey_id;
  if (auto valid = shell::validate_journey_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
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
  if (source.has_value() != limit.has_value() || (limit && (*limit < 10 || *limit > 100))) {
    return refuse("Desktop Conversation handoff provenance is invalid.");
  }
  if (source) {
    if (auto valid = shell::validate_pi_session_id(*source); !valid) {
      return std::unexpected(std::move(valid).error());
    }
    if (auto known = inspect_companion_conversation(services, journey_id, *source); !known) {
      return std::unexpected(std::move(known).error());
    }
  }

  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  auto recovered = recover_pending_desktop_conversation_creation(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (*recovered) return std::move(**recovered);

  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (catalog->entries.size() >= kDesktopConversationCatalogMaxEntries) {
    return refuse("Desktop Conversation catalog is full.");
  }
  if (auto unique = ensure_conversation_title_unique(services.host, journey_id, *catalog, title,
                                                     std::nullopt, std::nullopt);
      !unique) {
    return std::unexpected(std::move(unique).error());
  }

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
  auto path = record_path(services, journey_id, kPendingCreationFileName);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto written = write_creation_record(services, *path, record, journey_id, *sessions);
      !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::creation_reserved);

  auto made = make_generation(services, journey_id, {ids.pi_session_id, pi_session_name, *sessions},
                              title, conversation_step::creation_pi_session,
                              conversation_step::creation_conversation);
  if (!made) return std::unexpected(std::move(made).error());
  if (made->session.session_id != ids.pi_session_id) {
    return refuse("Desktop Conversation Pi authority diverged from its reservation.");
  }
  mark_provisioned(record, *made);
  if (auto written = write_creation_record(services, *path, record, journey_id, *sessions);
      !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::creation_provisioned);
  if (auto verified = verify_provisioned_creation(services, record, journey_id, *sessions);
      !verified) {
    return std::unexpected(std::move(verified).error());
  }
  auto entry = build_creation_entry(record, journey_id, *sessions);
  if (!entry) return std::unexpected(std::move(entry).error());

  {
    auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
    if (!stripe) return refuse(kCatalogMutationUnavailable);
    auto again = read_desktop_conversation_catalog(*catalog_path, journey_id);
    if (!again) return std::unexpected(std::move(again).error());
    if (auto free = ensure_desktop_conversation_title_free(*again, title, std::nullopt); !free) {
      return std::unexpected(std::move(free).error());
    }
    json& entries = entries_of(again->document);
    if (!entries.is_array()) return refuse("Desktop Conversation catalog entries are invalid.");
    if (entries.size() >= kDesktopConversationCatalogMaxEntries) {
      return refuse("Desktop Conversation catalog became full during provisioning.");
    }
    entries.insert(entries.begin(), *entry);
    if (!publish_catalog(services, *catalog_path, again->document)) {
      return refuse("Could not durably publish Desktop Conversation authority.");
    }
    reached(services, conversation_step::creation_published);
    if (!remove_file(*path)) return refuse("Could not settle Desktop Conversation creation.");
  }
  return std::move(*entry);
}

support::Result<std::optional<json>, std::string> recover_pending_desktop_conversation_creation(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto path = record_path(services, journey_id, kPendingCreationFileName);
  if (!path) return std::unexpected(std::move(path).error());
  auto stored = read_pending(*path, kCreationRecordMaxBytes, kCreationRecordTexts);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<json>();
  json record = std::move(**stored);
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  if (auto checked = check_creation_record(record, journey_id, *sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  if (!string_is(record, "runtimeChannel", *channel)) {
    return refuse("Pending Desktop Conversation creation belongs to another runtime channel.");
  }
  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (json& entries = entries_of(catalog->document); entries.is_array()) {
    for (const json& existing : entries) {
      if (!same_member(existing, record, "conversationId") ||
          !same_member(existing, record, "threadId")) {
        continue;
      }
      auto built = build_creation_entry(record, journey_id, *sessions);
      if (!built) return std::unexpected(std::move(built).error());
      if (!is_published_creation(existing, *built)) {
        return refuse(
            "Completed Desktop Conversation creation conflicts with its durable operation.");
      }
      if (!remove_file(*path)) {
        return refuse("Could not settle completed Desktop Conversation creation.");
      }
      return std::optional<json>(existing);
    }
  }

  if (string_is(record, "phase", kReserved)) {
    const std::string requested = record.at("requestedPiSessionId").get<std::string>();
    auto session = services.make_pi_session(
        {requested, record.at("piSessionName").get<std::string>(), *sessions});
    if (!session) return std::unexpected(std::move(session).error());
    if (session->session_id != requested) {
      return refuse("Recovered Desktop Conversation Pi authority diverged from its reservation.");
    }
    auto companion =
        ostrel_host::ensure_ostrel_conversation(services.host, session->session_file, journey_id,
                                                record.at("ostrelName").get<std::string>());
    if (!companion) return std::unexpected(std::move(companion).error());
    mark_provisioned(record, GenerationMade{std::move(*session), std::move(*companion)});
    if (auto written = write_creation_record(services, *path, record, journey_id, *sessions);
        !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  if (auto verified = verify_provisioned_creation(services, record, journey_id, *sessions);
      !verified) {
    return std::unexpected(std::move(verified).error());
  }
  auto entry = build_creation_entry(record, journey_id, *sessions);
  if (!entry) return std::unexpected(std::move(entry).error());

  auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
  if (!stripe) return refuse(kCatalogMutationUnavailable);
  auto again = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!again) return std::unexpected(std::move(again).error());
  json& entries = entries_of(again->document);
  if (!entries.is_array()) return refuse("Desktop Conversation catalog entries are invalid.");
  if (entries.size() >= kDesktopConversationCatalogMaxEntries) {
    return refuse("Desktop Conversation catalog is full during recovery.");
  }
  for (const json& existing : entries) {
    if (same_member(existing, *entry, "conversationId") ||
        same_member(existing, *entry, "threadId")) {
      return refuse("Desktop Conversation recovery authority conflicts with its catalog.");
    }
  }
  entries.insert(entries.begin(), *entry);
  if (!publish_catalog(services, *catalog_path, again->document)) {
    return refuse("Could not durably publish recovered Desktop Conversation authority.");
  }
  if (!remove_file(*path))
    return refuse("Could not settle recovered Desktop Conversation creation.");
  return std::optional<json>(std::move(*entry));
}

support::Result<json, std::string> restart_desktop_conversation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view conversation_id) {
  if (auto valid = shell::validate_journey_id(journey_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  if (auto valid = shell::validate_pi_session_id(conversation_id); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  auto recovered = recover_pending_desktop_conversation_reset(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (*recovered) {
    if (string_is(**recovered, "conversationId", conversation_id)) return std::move(**recovered);
    return refuse("Recovered Desktop Conversation reset belongs to another conversation.");
  }

  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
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
  const auto authority = entry->find("authority");
  if (authority == entry->end()) {
    return refuse("Desktop Conversation generation authority is unavailable.");
  }
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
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
  if (generations->size() >= kDesktopConversationMaxGenerations || active_generation == nullptr ||
      !string_is(*active_generation, "status", "ready")) {
    return refuse("Desktop Conversation cannot reserve another generation.");
  }

  const std::uint64_t next = *active + 1;
  const std::uint64_t stamp = now_nanos(services);
  const std::string suffix = std::to_string(next);
  const std::string pi_session_name = std::string(support::cut_at_scalars(*title, 48)) +
                                      kMiddleDot + "Tesselin" + kMiddleDot + "Generation " + suffix;
  const std::string ostrel_name =
      std::string(support::cut_at_scalars(*title, 72)) + kMiddleDot + "Generation " + suffix;
  const std::string requested = reset_pi_session_id(journey_id, next, stamp);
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
  auto path = record_path(services, journey_id, kPendingResetFileName);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto written = write_reset_record(services, *path, record, journey_id, *sessions); !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::reset_reserved);

  auto made = make_generation(services, journey_id, {requested, pi_session_name, *sessions},
                              ostrel_name, std::nullopt, std::nullopt);
  if (!made) return std::unexpected(std::move(made).error());
  if (made->session.session_id != requested) {
    return refuse("Desktop Conversation reset Pi authority diverged from its reservation.");
  }
  mark_provisioned(record, *made);
  if (auto written = write_reset_record(services, *path, record, journey_id, *sessions); !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::reset_provisioned);
  if (auto session = transcripts::check_reconciliation_pi_session(
          services.host.app_data_root, made->session.session_file, made->session.session_id);
      !session) {
    return std::unexpected(std::move(session).error());
  }
  if (auto known = inspect_companion_conversation(services, journey_id, made->conversation_id);
      !known) {
    return std::unexpected(std::move(known).error());
  }

  auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
  if (!stripe) return refuse(kCatalogMutationUnavailable);
  auto again = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!again) return std::unexpected(std::move(again).error());
  auto settled = settle_reset(again->document, record, journey_id, *sessions);
  if (!settled) return std::unexpected(std::move(settled).error());
  if (!publish_catalog(services, *catalog_path, again->document)) {
    return refuse("Could not durably publish Desktop Conversation reset authority.");
  }
  reached(services, conversation_step::reset_published);
  if (!remove_file(*path)) return refuse("Could not settle Desktop Conversation reset.");
  return std::move(*settled);
}

support::Result<std::optional<json>, std::string> recover_pending_desktop_conversation_reset(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto path = record_path(services, journey_id, kPendingResetFileName);
  if (!path) return std::unexpected(std::move(path).error());
  auto stored = read_pending(*path, kResetRecordMaxBytes, kResetRecordTexts);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<json>();
  json record = std::move(**stored);
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  if (auto checked = check_reset_record(record, journey_id, *sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  if (!string_is(record, "runtimeChannel", *channel)) {
    return refuse("Pending Desktop Conversation reset belongs to another runtime channel.");
  }
  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  const std::uint64_t next = record.at("nextGeneration").get<std::uint64_t>();
  if (const json& entries = entries_of(catalog->document); entries.is_array()) {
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
      if (!string_is(record, "phase", kProvisioned) || settled == nullptr ||
          !string_is(*settled, "status", "ready") ||
          !same_member(*settled, record, "piSessionId") ||
          !same_member(*settled, record, "piSessionFile") ||
          !same_member(*settled, record, "ostrelConversationId")) {
        return refuse("Completed Desktop Conversation reset conflicts with its durable operation.");
      }
      if (!remove_file(*path))
        return refuse("Could not settle completed Desktop Conversation reset.");
      return std::optional<json>(entry);
    }
  }

  if (string_is(record, "phase", kReserved)) {
    const std::string requested = record.at("requestedPiSessionId").get<std::string>();
    auto session = services.make_pi_session(
        {requested, record.at("piSessionName").get<std::string>(), *sessions});
    if (!session) return std::unexpected(std::move(session).error());
    if (session->session_id != requested) {
      return refuse("Recovered Desktop Conversation reset Pi authority diverged.");
    }
    auto companion =
        ostrel_host::ensure_ostrel_conversation(services.host, session->session_file, journey_id,
                                                record.at("ostrelName").get<std::string>());
    if (!companion) return std::unexpected(std::move(companion).error());
    mark_provisioned(record, GenerationMade{std::move(*session), std::move(*companion)});
    if (auto written = write_reset_record(services, *path, record, journey_id, *sessions);
        !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  if (auto session = transcripts::check_reconciliation_pi_session(
          services.host.app_data_root, record.at("piSessionFile").get<std::string>(),
          record.at("piSessionId").get<std::string>());
      !session) {
    return std::unexpected(std::move(session).error());
  }
  if (auto known = inspect_companion_conversation(
          services, journey_id, record.at("ostrelConversationId").get<std::string>());
      !known) {
    return std::unexpected(std::move(known).error());
  }
  auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
  if (!stripe) return refuse(kCatalogMutationUnavailable);
  auto again = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!again) return std::unexpected(std::move(again).error());
  auto settled = settle_reset(again->document, record, journey_id, *sessions);
  if (!settled) return std::unexpected(std::move(settled).error());
  if (!publish_catalog(services, *catalog_path, again->document)) {
    return refuse("Could not durably publish recovered Desktop Conversation reset.");
  }
  if (!remove_file(*path)) return refuse("Could not settle recovered Desktop Conversation reset.");
  return std::optional<json>(std::move(*settled));
}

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
  if (!working) return refuse("Pi process registry is unavailable.");
  if (*working) return refuse("A Conversation cannot be deleted while its Journey is working.");
  auto reservation = reserve(services, journey_id);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  auto recovered = recover_pending_desktop_conversation_deletion(services, journey_id);
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (*recovered && string_is(**recovered, "conversationId", conversation_id)) {
    return std::move(**recovered);
  }

  auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
  if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
  auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  const json* target =
      find_desktop_conversation_entry(entries_of(catalog->document), conversation_id, journey_id);
  if (target == nullptr) return refuse("Desktop Conversation deletion target is unavailable.");
  auto sessions = session_folder(services);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  if (auto checked = check_deletion_session_files(*target, *sessions); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  const json record{{"schemaVersion", kSchemaVersion},
                    {"kind", kDeletionKind},
                    {"phase", kReserved},
                    {"journeyId", journey_id},
                    {"entry", *target}};
  auto path = record_path(services, journey_id, kPendingDeletionFileName);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto written = write_deletion_record(services, *path, record, journey_id); !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, conversation_step::deletion_reserved);
  auto deleted = recover_pending_desktop_conversation_deletion(services, journey_id);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  if (!*deleted || !string_is(**deleted, "conversationId", conversation_id)) {
    return refuse("Desktop Conversation deletion did not settle exact authority.");
  }
  return std::move(**deleted);
}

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

  if (string_is(record, "phase", kReserved)) {
    auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
    if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
    auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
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
    if (!same_member(*listed, entry, "threadId") || !same_member(*listed, entry, "authority")) {
      return refuse("Reserved Desktop Conversation deletion authority diverged from its catalog.");
    }
    auto sessions = session_folder(services);
    if (!sessions) return std::unexpected(std::move(sessions).error());
    if (!record.contains("receipts") || record["receipts"].empty()) {
      if (auto checked = check_deletion_session_files(entry, *sessions); !checked) {
        return std::unexpected(std::move(checked).error());
      }
    }
    const CompanionStop stop = delete_companions(services, record, journey_id, *path);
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

  {
    auto catalog_path = desktop_conversation_catalog_path(services.host.app_data_root, journey_id);
    if (!catalog_path) return std::unexpected(std::move(catalog_path).error());
    auto stripe = lock_journey_projection_stripe(services.persistence, journey_id, 0);
    if (!stripe) return refuse(kCatalogMutationUnavailable);
    auto catalog = read_desktop_conversation_catalog(*catalog_path, journey_id);
    if (!catalog) return std::unexpected(std::move(catalog).error());
    json& entries = entries_of(catalog->document);
    if (!entries.is_array()) return refuse("Desktop Conversation catalog entries are invalid.");
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!string_is(*it, "conversationId", conversation_id)) continue;
      if (!same_member(*it, entry, "threadId") || !same_member(*it, entry, "authority")) {
        return refuse("Desktop Conversation deletion target became stale.");
      }
      entries.erase(it);
      if (!publish_catalog(services, *catalog_path, catalog->document)) {
        return refuse("Could not durably publish Desktop Conversation deletion.");
      }
      reached(services, conversation_step::deletion_catalog);
      break;
    }
  }
  if (auto removed = remove_conversation_storage(services, journey_id, entry); !removed) {
    return std::unexpected(std::move(removed).error());
  }
  reached(services, conversation_step::deletion_storage);
  if (const std::string* thread = string_member(entry, "threadId")) {
    services.discard_outbox_items(journey_id, *thread);
  }
  if (!remove_file(*path)) return refuse("Could not settle Desktop Conversation deletion.");
  return std::optional<json>(deletion_result(record));
}

support::Result<void, std::string> recover_desktop_conversation_operations(
    const DesktopConversationServices& services, std::string_view journey_id) {
  auto reservation = reserve(services, journey_id);
  if (!reservation) {
    // Another operation of the Journey is in flight: its work is its own.
    if (reservation.error() == journeys::kJourneyLifecycleActive) return {};
    return std::unexpected(std::move(reservation).error());
  }
  if (auto done = recover_pending_desktop_conversation_creation(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  if (auto done = recover_pending_desktop_conversation_reset(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  if (auto done = recover_pending_desktop_conversation_deletion(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  return {};
}

}  // namespace tesselin::conversations
