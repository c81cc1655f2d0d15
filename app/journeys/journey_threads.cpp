/*
 * Keeps one JSON record per Journey on disk, in a file named after the Journey id. A load reads
 * the file up to a size limit, parses it, matches schema version and Journey id, asks the caller's
 * channel check and then hands back the raw text. A save puts its payload through the same checks,
 * reserves the Journey in the shared lifecycle state, loads the stored record and compares
 * generations before it writes. Each failure returns a sentence at once, so a refused save ends
 * before the write.
 */
#include "journeys/journey_threads.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/journey_store_files.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

support::Result<fs::path, std::string> record_path(const fs::path& app_data_root,
                                                   std::string_view journey_id,
                                                   std::string_view folder_name) {
  // The id becomes a file name, so it is checked before it is joined to the path. "trip" gives
  // trip.json, while "a/b" is refused and cannot reach another folder.
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto folder = journey_home_data_dir(app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  return *folder / folder_name / (*id + ".json");
}

// The envelope's version and the thread's Journey; the thread itself when they hold.
const json* thread_of(const json& record, std::string_view journey_id) {
  if (!record.is_object()) return nullptr;
  const auto version = record.find("schemaVersion");
  // The type is tested before get_ref, which throws on a value of another type. A version stored
  // as the number 1 is therefore a plain mismatch, and so is "1.0.1", because the comparison is
  // exact.
  if (version == record.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != kJourneyThreadSchemaVersion) {
    return nullptr;
  }
  const auto thread = record.find("thread");
  if (thread == record.end() || !thread->is_object()) return nullptr;
  const auto id = thread->find("journeyId");
  if (id == thread->end() || !id->is_string() || id->get_ref<const std::string&>() != journey_id) {
    return nullptr;
  }
  // The pointer leads into the caller's record and is valid only while that record lives
  // unchanged.
  return &*thread;
}

// What names a generation's Pi session and companion conversation, as stored.
bool same_generation_ids(const json& stored, const json& saved) {
  for (const char* key : {"piSessionId", "piSessionFile", "ostrelConversationId"}) {
    const auto a = stored.find(key);
    const auto b = saved.find(key);
    // Presence has to agree as well as value. A key missing on both sides counts as the same, but
    // one added to or dropped from a stored generation is a change. A key holding null is present.
    if ((a == stored.end()) != (b == saved.end())) return false;
    if (a != stored.end() && *a != *b) return false;
  }
  return true;
}

// Every generation the stored thread holds is in the saved one with the same ids: the
// turns, deliveries and transcripts of a generation are found through them.
bool keeps_generations(const json& stored_thread, const json& saved_thread) {
  const auto stored = stored_thread.find("generations");
  // With no stored list there is nothing to keep, so whatever the payload holds passes.
  if (stored == stored_thread.end() || !stored->is_array()) return true;
  const auto saved = saved_thread.find("generations");
  for (const json& entry : *stored) {
    if (!entry.is_object()) continue;
    const auto number = entry.find("generation");
    // Entries are matched by an unsigned number. A stored entry without one, such as -1 or 1.5,
    // cannot be matched and puts no demand on the save.
    if (number == entry.end() || !number->is_number_unsigned()) continue;
    // Tested inside the loop so that a payload without a list fails only when a numbered stored
    // generation needs its counterpart.
    if (saved == saved_thread.end() || !saved->is_array()) return false;
    bool kept = false;
    for (const json& candidate : *saved) {
      if (!candidate.is_object()) continue;
      const auto other = candidate.find("generation");
      if (other != candidate.end() && other->is_number_unsigned() &&
          other->get<std::uint64_t>() == number->get<std::uint64_t>()) {
        // The first saved entry with the number decides, and a later duplicate is not looked at.
        kept = same_generation_ids(entry, candidate);
        break;
      }
    }
    if (!kept) return false;
  }
  return true;
}

}  // namespace

support::Result<fs::path, std::string> journey_thread_path(const fs::path& app_data_root,
                                                           std::string_view journey_id) {
  return record_path(app_data_root, journey_id, kJourneyThreadsFolderName);
}

support::Result<fs::path, std::string> journey_thread_operation_path(const fs::path& app_data_root,
                                                                     std::string_view journey_id) {
  return record_path(app_data_root, journey_id, kJourneyThreadOperationsFolderName);
}

support::Result<std::optional<std::string>, std::string> load_journey_thread(
    const fs::path& app_data_root, std::string_view journey_id,
    const ThreadChannelCheck& check_channel) {
  auto path = journey_thread_path(app_data_root, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = platform::read_file_bounded(*path, kJourneyThreadMaxBytes);
  if (!text) {
    // Only a missing file means that there is no record. The save relies on this: an empty result
    // lets it write without comparing generations, so other read errors must stay errors.
    if (text.error().code == "file_missing") return std::optional<std::string>();
    return std::unexpected("Could not load Journey thread: " + file_error_text(text.error()));
  }
  auto record = support::parse_page_json(*text);
  if (!record) {
    return std::unexpected("Could not parse Journey thread: " + record.error().code + " " +
                           record.error().context);
  }
  const json* thread = thread_of(*record, journey_id);
  if (thread == nullptr) {
    return std::unexpected(std::string("Stored Journey thread authority is invalid."));
  }
  if (auto same = check_channel(*thread); !same) return std::unexpected(std::move(same).error());
  // The text that was read is returned, not a dump of the parsed record, so spacing and unknown
  // members survive.
  return std::optional<std::string>(std::move(*text));
}

support::Result<void, std::string> save_journey_thread(const fs::path& app_data_root,
                                                       JourneyProvisioningState& lifecycle,
                                                       std::string_view journey_id,
                                                       std::string_view payload,
                                                       const ThreadChannelCheck& check_channel) {
  auto path = journey_thread_path(app_data_root, journey_id);
  if (!path) return std::unexpected(std::move(path).error());
  // The limit is inclusive: 8,388,608 bytes pass and one more is refused, before any parsing.
  if (payload.size() > kJourneyThreadMaxBytes) {
    // It could be stored, but never loaded again.
    return std::unexpected(std::string(
        "Could not stage Journey thread: the record is larger than Tesselin keeps (8 MiB)."));
  }
  auto record = support::parse_page_json(payload);
  if (!record) {
    return std::unexpected("Could not parse Journey thread: " + record.error().code + " " +
                           record.error().context);
  }
  const json* thread = thread_of(*record, journey_id);
  if (thread == nullptr) {
    return std::unexpected(
        std::string("Journey thread authority does not match the requested Journey."));
  }
  if (auto same = check_channel(*thread); !same) return std::unexpected(std::move(same).error());
  // Held until the function returns, so that the load, the comparison and the write happen under
  // one reservation. Taken any later, a lifecycle operation could replace the record after it was
  // compared.
  auto reservation = reserve_journey_lifecycle(lifecycle, journey_id, kJourneyLifecycleActive,
                                               kJourneyLifecycleUninspectable);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  // A stored record that cannot be read is refused, never replaced unseen.
  auto stored = load_journey_thread(app_data_root, journey_id, check_channel);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (*stored) {
    auto stored_record = support::parse_page_json(**stored);
    // The result of thread_of is used without a null test because load_journey_thread has just
    // accepted the same text for the same id.
    if (!stored_record || !keeps_generations(*thread_of(*stored_record, journey_id), *thread)) {
      return std::unexpected(std::string(kThreadGenerationsChanged));
    }
  }
  // Created only after the checks, so a refused payload does not leave a new folder behind.
  if (auto made = platform::ensure_folder_tree(path->parent_path()); !made) {
    return std::unexpected("Could not create Journey thread directory: " +
                           file_error_text(made.error()));
  }
  if (auto written = platform::write_file_staged(*path, payload); !written) {
    return std::unexpected("Could not activate Journey thread: " +
                           file_error_text(written.error()));
  }
  return {};
}

}  // namespace tesselin::journeys
