/*
 * Mints the ids of a Journey's threads and Pi sessions, and collects the session files its records
 * name. Minting joins a fixed prefix, a cut of the Journey id and the caller's stamp. Collecting
 * takes two passes: the thread, operation, catalog and pending records are first read into a
 * `Named`, then each candidate is checked on disk, where the session header decides. Nothing is
 * written or kept between calls, so the list tells only how things stood when it was made.
 */
#include "journeys/journey_pi_sessions.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "journeys/conversation_space_files.h"
#include "journeys/journey_thread_lifecycle.h"
#include "journeys/journey_threads.h"
#include "platform/files.h"
#include "platform/read_only_file.h"
#include "shell/pi_session_bounds.h"
#include "support/json_members.h"
#include "support/json_reader.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::string_member;

// An id shorter than `chars` comes back whole. Ids that agree in their first `chars` characters
// share a stem, so what follows the stem has to tell them apart.
std::string stem(std::string_view journey_id, std::size_t chars) {
  // Journey ids are ASCII, so characters are bytes.
  return std::string(journey_id.substr(0, chars));
}

// Lower case, with no prefix or padding: 255 gives "ff". A 64-bit value takes at most 16 digits,
// so the buffer cannot run out and the error of to_chars needs no check.
std::string hex(std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

// A record that cannot be read and one that cannot be parsed look the same to the caller, which
// goes on with the other records.
std::optional<json> read_record(const fs::path& path, std::uint64_t max_bytes) {
  auto text = platform::read_file_bounded(path, max_bytes);
  if (!text) return std::nullopt;
  auto parsed = support::parse_page_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// What the records name: sessions with their file, and sessions only reserved so far.
struct Named {
  // One session may be entered from several records; repeats are dropped at the end.
  std::vector<std::pair<std::string, std::string>> files;  // (session id, file)
  // Ids with no file known from the record, looked for by scanning the sessions folder.
  std::vector<std::string> reserved;
};

// `generations` is the result of a path lookup, null when the record lacks part of that path. A
// generation without both strings is passed over and the rest still count.
void take_generations(const json* generations, Named& named) {
  if (generations == nullptr || !generations->is_array()) return;
  for (const json& generation : *generations) {
    const std::string* id = string_member(generation, "piSessionId");
    const std::string* file = string_member(generation, "piSessionFile");
    if (id != nullptr && file != nullptr) named.files.emplace_back(*id, *file);
  }
}

// A creation or reset record: its session once provisioned, else the one it reserved.
void take_pending_session(const std::optional<json>& record, Named& named) {
  if (!record) return;
  const std::string* id = string_member(*record, "piSessionId");
  const std::string* file = string_member(*record, "piSessionFile");
  if (id != nullptr && file != nullptr) named.files.emplace_back(*id, *file);
  // Taken even when the pair above was found. If both lead to the same file, its name is listed
  // twice and then made single.
  if (const std::string* requested = string_member(*record, "requestedPiSessionId")) {
    named.reserved.push_back(*requested);
  }
}

// True when the file at `path` is a regular file (not a link) whose header is the session
// header of `session_id`.
bool carries_session(const fs::path& path, std::string_view session_id) {
  if (platform::inspect_entry(path) != platform::EntryKind::regular_file) return false;
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return false;
  // Only the first line is read, and only up to a bound, so a long session costs no more than its
  // header.
  auto line = platform::read_first_line(*file, shell::kPiSessionHeaderMaxBytes);
  if (!line) return false;
  // Lone surrogates are replaced, not refused, so that one in another header field does not hide a
  // session whose type and id match.
  auto header = support::parse_json_strict(
      *line, support::JsonReadOptions{.lone_surrogates = support::LoneSurrogates::replace});
  return header && support::string_is(*header, "type", "session") &&
         support::string_is(*header, "id", session_id);
}

}  // namespace

std::string journey_thread_id(std::string_view journey_id) {
  return "tesselin-thread-" + std::string(journey_id);
}

std::string journey_thread_session_id(std::string_view journey_id, std::uint64_t generation,
                                      std::uint64_t stamp) {
  // For a short id such as "trip", generation 2 and stamp 255 give "tesselin-trip-g2-ff".
  const std::size_t chars = generation == 1 ? kThreadSessionStemChars : kRestartSessionStemChars;
  return "tesselin-" + stem(journey_id, chars) + "-g" + std::to_string(generation) + "-" +
         hex(stamp);
}

DesktopConversationIds desktop_conversation_ids(std::string_view journey_id, std::uint64_t stamp) {
  // One stem and one stamp serve all three ids. The stamp is decimal here, not hex as in a
  // thread's session id: "trip" and 1700 give "desktop-thread-trip-1700".
  const std::string s = stem(journey_id, kDesktopConversationStemChars);
  const std::string n = std::to_string(stamp);
  return {"desktop-conversation-" + s + "-" + n, "desktop-thread-" + s + "-" + n,
          "desktop-" + s + "-" + n};
}

std::string desktop_reset_session_id(std::string_view journey_id, std::uint64_t next_generation,
                                     std::uint64_t stamp) {
  return "desktop-" + stem(journey_id, kDesktopResetStemChars) + "-g" +
         std::to_string(next_generation) + "-" + std::to_string(stamp);
}

std::vector<std::string> journey_pi_session_files(const fs::path& home_data_folder,
                                                  std::string_view journey_id) {
  std::vector<std::string> names;
  // The id becomes part of the paths below, so an unsafe one ends the call with an empty list
  // before any path is built.
  if (!shell::is_safe_identifier(journey_id)) return names;
  const std::string id(journey_id);
  Named named;

  if (auto record = read_record(home_data_folder / kJourneyThreadsFolderName / (id + ".json"),
                                kJourneyThreadMaxBytes)) {
    take_generations(support::at(*record, {"thread", "generations"}), named);
  }
  if (auto operation =
          read_record(home_data_folder / kJourneyThreadOperationsFolderName / (id + ".json"),
                      kJourneyThreadOperationMaxBytes)) {
    // Only the id is taken, so this session is found by the folder scan and not by a recorded
    // path.
    if (const std::string* reserved = string_member(*operation, "piSessionId")) {
      named.reserved.push_back(*reserved);
    }
  }
  const fs::path space = home_data_folder / kConversationSpacesFolderName / id;
  if (auto catalog = read_record(space / kDesktopConversationCatalogFileName,
                                 kDesktopConversationCatalogReadCeiling)) {
    if (const json* entries = support::member(*catalog, "entries");
        entries != nullptr && entries->is_array()) {
      for (const json& entry : *entries) {
        take_generations(support::at(entry, {"authority", "generations"}), named);
      }
    }
  }
  take_pending_session(read_record(space / kPendingCreationFileName, kPendingCreationMaxBytes),
                       named);
  take_pending_session(read_record(space / kPendingResetFileName, kPendingResetMaxBytes), named);
  // The pending deletion carries its own copy of the entry, so these sessions are found whether or
  // not the catalog still lists it.
  if (auto deletion = read_record(space / kPendingDeletionFileName, kPendingDeletionMaxBytes)) {
    take_generations(support::at(*deletion, {"entry", "authority", "generations"}), named);
  }

  const fs::path sessions = home_data_folder / kPiSessionsFolderName;
  for (const auto& [session_id, file] : named.files) {
    const fs::path path(file);
    const std::string name = path.filename().string();
    // Paths are compared as written, without resolving them: a file in a subfolder, or a folder
    // spelled another way, is left out. A bare ".jsonl" has no name before the ending and is left
    // out too.
    if (path.parent_path() != sessions || !name.ends_with(".jsonl") || name == ".jsonl") continue;
    if (carries_session(path, session_id)) names.push_back(name);
  }
  // A reserved session's file is named by Pi after the session id; only its header proves
  // it is that session.
  if (!named.reserved.empty()) {
    // A sessions folder that cannot be opened sets `error` and skips the loop; an error midway
    // ends the scan and keeps the names found so far.
    std::error_code error;
    for (fs::directory_iterator at(sessions, error), end; !error && at != end;
         at.increment(error)) {
      const std::string name = at->path().filename().string();
      for (const std::string& reserved : named.reserved) {
        // The name is tested first so that few files are opened. The ending alone is not enough:
        // "x_b_a1.jsonl" ends like a file of session "a1" but may belong to "b_a1".
        if (name.ends_with("_" + reserved + ".jsonl") && carries_session(at->path(), reserved)) {
          names.push_back(name);
        }
      }
    }
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tesselin::journeys
