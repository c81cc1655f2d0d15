/*
 * Turns a Journey, a thread and a generation into one file path below the home's data folder, and
 * reads that file back either whole or cut down to a metadata view. A path request resolves the
 * home, checks both ids, then asks the Journey thread record whether the thread has the
 * Journey-level file or a folder of its own. Both loads go through that path step, and the
 * metadata load is the text load followed by a parse and a copy of chosen members. No state is
 * kept between calls, so the thread record is consulted again for every path.
 */
#include "conversations/dedicated_conversation_file.h"

#include <system_error>
#include <utility>

#include "conversations/projection_persistence.h"
#include "journeys/journey_threads.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;

using support::refuse;

namespace {

// The number is plain decimal without padding: generation 12 becomes generation-12.json, which a
// listing sorted by name puts before generation-2.json.
std::string generation_file_name(std::uint64_t generation) {
  return "generation-" + std::to_string(generation) + ".json";
}

// The thread id the Journey thread record names, or nothing when the Journey has no record.
// The channel is not this lookup's concern: the thread authority checks it.
support::Result<std::optional<std::string>, std::string> journey_thread_id(
    const fs::path& app_data_root, std::string_view journey_id) {
  auto text = journeys::load_journey_thread(
      app_data_root, journey_id,
      [](const json&) -> support::Result<void, std::string> { return {}; });
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<std::string>();
  // load_journey_thread has checked the record, "thread" object included.
  auto record = support::parse_page_json(**text);
  if (!record) return std::optional<std::string>();
  // The const operator[] never inserts and is undefined for an absent key, so this line depends on
  // the record check that load_journey_thread has made.
  const json& thread = (*record)["thread"];
  const auto id = thread.find("threadId");
  // A record without a text threadId counts as naming no thread, which sends the caller to the
  // thread's own folder.
  if (id == thread.end() || !id->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(id->get<std::string>());
}

// The stored file's text; nothing when there is none.
support::Result<std::optional<std::string>, std::string> read_generation_file(
    const fs::path& path) {
  // The kind is looked at before the file is opened, so that links and folders get their own
  // answers and only a regular file goes on to the bounded read.
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::missing:
      return std::optional<std::string>();
    case platform::EntryKind::link: {
      // A link is never read through; one whose target is gone is no conversation.
      std::error_code error;
      // status follows the link, so the error tells about the target. The returned status is
      // dropped because only the error separates a missing target from the rest, and the
      // error_code overload does not throw.
      static_cast<void>(fs::status(path, error));
      if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
        return std::optional<std::string>();
      }
      return refuse(kDedicatedProjectionInvalid);
    }
    case platform::EntryKind::folder:
    case platform::EntryKind::other:
      return refuse(kDedicatedProjectionInvalid);
    case platform::EntryKind::error:
      return refuse(kDedicatedProjectionUnavailable);
    case platform::EntryKind::regular_file:
      break;
  }
  auto text = platform::read_file_bounded(path, kDedicatedConversationMaxBytes);
  // The entry can change between the inspection and this read, so the read's own codes are mapped
  // to the same answers: a file removed in between is still "nothing", and one replaced by a link
  // is still invalid.
  if (!text) {
    const std::string& code = text.error().code;
    if (code == "file_missing") return std::optional<std::string>();
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return refuse(kDedicatedProjectionInvalid);
    }
    return refuse(kDedicatedProjectionUnavailable);
  }
  if (!support::is_valid_utf8(*text)) return refuse(kDedicatedProjectionUnavailable);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

support::Result<fs::path, std::string> dedicated_conversation_path_for_thread(
    const fs::path& home_data_dir, std::string_view journey_id, std::uint64_t generation) {
  // Zero is refused before the Journey id is checked, so a call with both wrong gets the
  // generation sentence.
  if (generation == 0) return refuse(kGenerationMustBePositive);
  auto journey = shell::validate_journey_id(journey_id);
  if (!journey) return std::unexpected(std::move(journey).error());
  return home_data_dir / kDedicatedConversationsFolderName / *journey /
         generation_file_name(generation);
}

support::Result<fs::path, std::string> dedicated_conversation_generation_path(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id,
    std::uint64_t generation) {
  // The order of the checks decides which error a caller sees when several things are wrong: home,
  // thread id, Journey id, thread record, and the generation last.
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected("Could not resolve app data directory: " + std::move(home_data).error());
  }
  auto thread = shell::validate_pi_session_id(thread_id);
  if (!thread) return std::unexpected(std::move(thread).error());
  auto journey = shell::validate_journey_id(journey_id);
  if (!journey) return std::unexpected(std::move(journey).error());
  auto named = journey_thread_id(app_data_root, journey_id);
  if (!named) return std::unexpected(std::move(named).error());
  // The other function refuses generation zero for this branch; the check is repeated below
  // because the "threads" branch does not go through it.
  if (*named && **named == thread_id) {
    return dedicated_conversation_path_for_thread(*home_data, journey_id, generation);
  }
  if (generation == 0) return refuse(kGenerationMustBePositive);
  // Both ids have passed validation before they become folder names, so a text such as a/b has
  // been refused and cannot add a level to the path.
  return *home_data / kDedicatedConversationsFolderName / *journey /
         kDedicatedConversationThreadsFolderName / *thread / generation_file_name(generation);
}

support::Result<std::optional<std::string>, std::string> load_dedicated_journey_conversation(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id,
    std::uint64_t generation) {
  auto path =
      dedicated_conversation_generation_path(app_data_root, journey_id, thread_id, generation);
  if (!path) return std::unexpected(std::move(path).error());
  return read_generation_file(*path);
}

support::Result<std::optional<std::string>, std::string>
load_dedicated_journey_conversation_metadata(const fs::path& app_data_root,
                                             std::string_view journey_id,
                                             std::string_view thread_id, std::uint64_t generation) {
  auto text = load_dedicated_journey_conversation(app_data_root, journey_id, thread_id, generation);
  // An error and an absent file are both passed on unchanged, which works because the two loads
  // share one result type.
  if (!text || !*text) return text;
  auto document = support::parse_page_json(**text);
  if (!document) return refuse(kDedicatedProjectionInvalid);
  auto view = read_dedicated_conversation_metadata(*document);
  if (!view) return std::unexpected(std::move(view).error());
  return std::optional<std::string>(support::write_json_compact(*view));
}

support::Result<json, std::string> read_dedicated_conversation_metadata(const json& document) {
  if (!document.is_object()) return refuse(kDedicatedProjectionInvalid);
  const auto conversation = document.find("conversation");
  if (conversation == document.end() || !conversation->is_object()) {
    return refuse(kDedicatedProjectionInvalid);
  }
  json copied = json::object();
  // A member the conversation lacks stays absent in the view, unlike schemaVersion and savedAt,
  // which become null.
  for (const char* key : {"id", "journeyId", "createdAt", "liveIdentity", "reconciliation"}) {
    const auto member = conversation->find(key);
    if (member != conversation->end()) copied[key] = *member;
  }
  copied["messages"] = json::array();
  const auto member_or_null = [&](const char* key) {
    const auto member = document.find(key);
    return member == document.end() ? json(nullptr) : *member;
  };
  // The default nlohmann object keeps its keys sorted, so the written text starts with
  // "conversation" whatever order is used here.
  return json{{"schemaVersion", member_or_null("schemaVersion")},
              {"conversation", std::move(copied)},
              {"savedAt", member_or_null("savedAt")}};
}

}  // namespace tesselin::conversations
