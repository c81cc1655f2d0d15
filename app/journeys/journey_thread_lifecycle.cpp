/*
 * Makes a Journey's first thread generation and replaces a ready generation by the next one, in
 * steps that can be taken up again after a stop. Both operations reserve the Journey, write an
 * operation record holding the ids they will use, make the Pi session and its conversation, then
 * publish the thread record and remove the operation record. That order is the recovery rule:
 * until the thread record is written, a repeated call finds the reserved ids and uses them again.
 * Start and restart share one operation file per Journey, so each has to recognise what the other
 * may have left there.
 */
#include "journeys/journey_thread_lifecycle.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "journeys/journey_pi_sessions.h"
#include "journeys/journey_store_files.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kOperationMaxBytes = kJourneyThreadOperationMaxBytes;
// Written into each record built here, but on reading it is demanded only of a start record.
constexpr std::string_view kSchemaVersion = "1.0.0";
constexpr std::string_view kNameSuffix = " \u00b7 Tesselin \u00b7 Generation ";

using Text = support::Result<void, std::string>;

std::uint64_t now_nanos(const JourneyLifecycleServices& services) {
  // A supplied clock wins, which lets a caller fix the times that go into ids and records. The
  // system clock's value is held at zero if it lies before the epoch, because a negative count
  // would become a huge unsigned number.
  if (services.now_nanos) return services.now_nanos();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string now_text(std::uint64_t nanos) {
  // The count goes through the system clock's own tick, which may be coarser than a nanosecond,
  // before it is printed in milliseconds; ids keep the full count.
  return support::format_rfc3339_millis(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos))));
}

std::string hex(std::uint64_t value) {
  // Sixteen digits are the most a 64-bit value needs in base 16, so the conversion cannot run out
  // of room and its error code is not looked at. The digits are lower case with no leading zero:
  // 1700 gives "6a4".
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

// A number exactly as this program writes it: no sign, no leading zero, in `base`.
std::optional<std::uint64_t> read_written_number(std::string_view text, int base) {
  // A lone "0" passes, while "" and "007" do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops at the first character that is no digit, so "12x" would read as 12 without the
  // check on the end. A value above 64 bits comes back as an error, and a sign is not accepted for
  // an unsigned type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The parser takes both cases: "6A4" reads as 1700, but writing 1700 gives "6a4", so the text is
  // refused.
  if (base == 16 && hex(value) != text) return std::nullopt;  // no upper-case digits
  return value;
}

const std::string* string_member(const json& object, std::string_view key) {
  // The pointer returned leads into the object itself, so it holds only while that object lives
  // and the member is not changed. Null covers a value that is no object, an absent key and a
  // member of another type alike.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::optional<std::uint64_t> generation_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  // Negative numbers and fractions are refused, and so is an integer that was put into a json
  // value from a signed literal; callers pass parsed documents, not ones built in memory.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::string thread_id_for(std::string_view journey_id) { return journey_thread_id(journey_id); }

// The ids of a start record reserved at `t`.
std::string start_operation_id(std::string_view journey_id, std::uint64_t t) {
  // The time is decimal here and hexadecimal in a restart id: with t = 1700 and the Journey "trip"
  // this gives "start-trip-g1-1700", and a restart to generation 2 gives "restart-trip-g2-6a4".
  // The readers below must use the same bases, or records already on disk no longer pass.
  return "start-" + std::string(journey_id) + "-g1-" + std::to_string(t);
}
std::string start_session_id(std::string_view journey_id, std::uint64_t t) {
  return journey_thread_session_id(journey_id, 1, t);
}
std::string restart_operation_id(std::string_view journey_id, std::uint64_t next, std::uint64_t t) {
  return "restart-" + std::string(journey_id) + "-g" + std::to_string(next) + "-" + hex(t);
}
std::string restart_session_id(std::string_view journey_id, std::uint64_t next, std::uint64_t t) {
  return journey_thread_session_id(journey_id, next, t);
}

// The reserved Pi session id of a start record, when the record is one this program wrote
// for the Journey: its ids are read back into a file name and Pi's arguments, so nothing
// but the built form passes.
std::optional<std::string> start_record_session(const json& record, std::string_view journey_id) {
  const std::string* version = string_member(record, "schemaVersion");
  const std::string* journey = string_member(record, "journeyId");
  const std::string* thread = string_member(record, "threadId");
  const std::string* status = string_member(record, "status");
  const std::string* operation = string_member(record, "operationId");
  const std::string* session = string_member(record, "piSessionId");
  // An absent generation compares unequal to 1, so it is refused like a wrong one. A restart
  // record fails here too, which is how both operations tell the two kinds apart in the shared
  // file.
  if (version == nullptr || *version != kSchemaVersion || journey == nullptr ||
      *journey != journey_id || thread == nullptr || *thread != thread_id_for(journey_id) ||
      status == nullptr || *status != "provisioning" || operation == nullptr ||
      session == nullptr || generation_member(record, "generation") != 1U) {
    return std::nullopt;
  }
  // Building the id with time 0 and dropping its last character leaves the fixed part,
  // "start-trip-g1-" for the Journey "trip". The prefix thus follows the writer's format without
  // being spelled out twice.
  const std::string prefix = start_operation_id(journey_id, 0);
  const std::string_view stem(prefix.data(), prefix.size() - 1);
  if (!operation->starts_with(stem)) return std::nullopt;
  const auto t = read_written_number(std::string_view(*operation).substr(stem.size()), 10);
  // Both ids were made from one time, so the session id is rebuilt from the time in the operation
  // id and has to match exactly. A record whose two ids come from different times is refused.
  if (!t || start_session_id(journey_id, *t) != *session) return std::nullopt;
  return *session;
}

// The two ids a restart works under, either read back from its record or newly made; both carry
// the same generation and time.
struct RestartIds {
  std::string operation_id;
  std::string session_id;
};

// The ids of a restart record for `next`, when they are the built form.
std::optional<RestartIds> restart_record_ids(const json& record, std::string_view journey_id,
                                             std::uint64_t next) {
  const std::string* operation = string_member(record, "operationId");
  const std::string* session = string_member(record, "piSessionId");
  if (operation == nullptr || session == nullptr) return std::nullopt;
  // The target generation is part of the fixed text: for generation 3 it is "restart-trip-g3-", so
  // an id made for generation 2 fails at the prefix.
  const std::string built = restart_operation_id(journey_id, next, 0);
  const std::string_view stem(built.data(), built.size() - 1);
  if (!operation->starts_with(stem)) return std::nullopt;
  const auto t = read_written_number(std::string_view(*operation).substr(stem.size()), 16);
  if (!t || restart_session_id(journey_id, next, *t) != *session) return std::nullopt;
  return RestartIds{*operation, *session};
}

enum class Stored { missing, present };

// The file's text, nothing when there is none; any other failure is `prefix` and the cause
// (an unreadable record is never taken for a missing one).
support::Result<std::optional<std::string>, std::string> read_record(const fs::path& path,
                                                                     std::uint64_t max_bytes,
                                                                     std::string_view prefix) {
  auto text = platform::read_file_bounded(path, max_bytes);
  // The result has two layers, and callers test both: the outer one says whether reading worked,
  // the inner one whether there was a file.
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == "file_missing") return std::optional<std::string>();
  return std::unexpected(std::string(prefix) + file_error_text(text.error()));
}

// A thread record is kept as the page sent it, and an operation record as this program wrote
// it: the one reader of the page's documents reads both.
support::Result<json, std::string> parse_record(std::string_view text, std::string_view prefix) {
  auto parsed = support::parse_page_json(text);
  if (!parsed) {
    // The parser's code comes first, and its context follows after a space only when there is one.
    return std::unexpected(std::string(prefix) + parsed.error().code +
                           (parsed.error().context.empty() ? "" : " " + parsed.error().context));
  }
  return std::move(*parsed);
}

void remove_quietly(const fs::path& path) {
  // A failure is dropped because the thread record is already the truth when this is called. An
  // operation record that stays behind is recognised and removed by a later call.
  std::error_code ignored;
  fs::remove(path, ignored);
}

void reached(const JourneyLifecycleServices& services, std::string_view step) {
  // This hook and the clock are the two services tested before use; the others are called without
  // a test and have to be set.
  if (services.reached) services.reached(step);
}

// What a finished session step hands on to the receipt and the generation entry: the session as
// the service returned it, and the id of its conversation.
struct GenerationMade {
  ThreadPiSession session;
  std::string conversation_id;
};

// The blocking session step both operations share: the Pi session, then its companion
// conversation, each announced as it begins.
support::Result<GenerationMade, std::string> make_generation(
    const JourneyLifecycleServices& services, std::string_view event, std::string_view journey_id,
    const ThreadPiSessionRequest& request, std::string_view conversation_title,
    std::string_view session_step, std::string_view conversation_step) {
  // The session comes first because the conversation is made from its file. A failure at either
  // point returns without touching a record, so the reserved ids stay on disk and the next call
  // asks for the same session again. The step hooks fire only after their step has succeeded,
  // while the callers announce the session step themselves.
  auto session = services.make_pi_session(request);
  if (!session) return std::unexpected(std::move(session).error());
  reached(services, session_step);
  services.announce(event, journey_id, "creating_ostrel_conversation");
  auto conversation =
      services.ensure_conversation(session->session_file, journey_id, conversation_title);
  if (!conversation) return std::unexpected(std::move(conversation).error());
  reached(services, conversation_step);
  services.announce(event, journey_id, "activating_journey_context");
  return GenerationMade{std::move(*session), std::move(*conversation)};
}

// The session and conversation ids are taken from what was really made, not from the reservation,
// and the time is the caller's, so the receipt and the entry around it carry the same one.
json activation_receipt(std::string_view journey_id, std::string_view thread_id,
                        std::uint64_t generation, const GenerationMade& made,
                        std::string_view channel, std::string_view now) {
  return json{{"schemaVersion", kSchemaVersion},
              {"journeyId", journey_id},
              {"threadId", thread_id},
              {"generation", generation},
              {"piSessionId", made.session.session_id},
              {"ostrelConversationId", made.conversation_id},
              {"mode", "ostrel"},
              {"commandAuthority", "installed"},
              {"runtimeChannel", channel},
              {"activatedAt", now}};
}

// An entry is written as "ready" at once, because it is built only after the session and the
// conversation exist. That status is what a later restart demands of the active generation, and
// creation and activation share one time for the same reason.
json generation_entry(std::uint64_t generation, const GenerationMade& made,
                      const JourneyGenerationNames& names, json receipt, std::string_view now) {
  return json{{"generation", generation},
              {"status", "ready"},
              {"piSessionId", made.session.session_id},
              {"piSessionFile", made.session.session_file},
              {"piSessionName", names.pi_session},
              {"ostrelConversationId", made.conversation_id},
              {"ostrelConversationName", names.ostrel_conversation},
              {"createdAt", now},
              {"activatedAt", now},
              {"activationReceipt", std::move(receipt)}};
}

// The folder belongs to the bound home and not to one Journey, so sessions of different Journeys
// are kept apart by their ids.
support::Result<fs::path, std::string> session_folder(const fs::path& app_data_root) {
  auto home = journey_home_data_dir(app_data_root);
  if (!home) return std::unexpected(std::move(home).error());
  return *home / kPiSessionsFolderName;
}

Text write_record(const fs::path& path, const json& record, std::string temporary_name,
                  std::string_view prefix) {
  // Each kind of write brings its own temporary name, so a start, a restart and a reservation for
  // one Journey do not use the same staging file.
  platform::StagedWriteOptions options;
  options.temporary_name = std::move(temporary_name);
  if (auto written = platform::write_file_staged(path, support::write_json_pretty(record), options);
      !written) {
    return std::unexpected(std::string(prefix) + file_error_text(written.error()));
  }
  return {};
}

}  // namespace

std::string truncate_name_with_suffix(std::string_view base, std::string_view suffix,
                                      std::size_t limit) {
  const std::size_t suffix_length = support::count_scalars(suffix);
  // Lengths are counted in Unicode scalars, not bytes. A suffix that fills the limit still leaves
  // one scalar of the base, so in that case the result is longer than the limit; the suffix itself
  // is never cut, since it carries the generation number.
  const std::size_t keep = suffix_length >= limit ? 1 : limit - suffix_length;
  // Trimming follows the cut because the cut may fall just after a space: "Road trip" cut at 5 is
  // "Road ", and the suffix already starts with a space of its own.
  std::string name(support::trim_white_space(support::cut_at_scalars(base, keep)));
  name.append(suffix);
  return name;
}

JourneyGenerationNames journey_generation_names(std::string_view journey_name,
                                                std::uint64_t generation) {
  // Runs of white space become single spaces and the ends are dropped, so "  Road \t trip "
  // becomes "Road trip" and a line break cannot get into a name.
  std::string base;
  std::string_view rest = journey_name;
  while (!rest.empty()) {
    rest = support::trim_white_space_start(rest);
    std::size_t word = 0;
    while (word < rest.size()) {
      // The scan moves by whole scalars, so a multi-byte character is not split, and a scalar that
      // trims to nothing is white space and ends the word.
      const std::string_view one = support::cut_at_scalars(rest.substr(word), 1);
      if (support::trim_white_space(one).empty()) break;
      word += one.size();
    }
    // Only trailing white space was left; without this stop the loop would have nothing more to
    // take off.
    if (word == 0) break;
    if (!base.empty()) base += ' ';
    base.append(rest.substr(0, word));
    rest.remove_prefix(word);
  }
  if (base.empty()) base = "Journey";
  const std::string suffix = std::string(kNameSuffix) + std::to_string(generation);
  // For generation 1 the suffix has 26 scalars, so the base keeps at most 54 in the first name and
  // 74 in the second; at generation 10 it is one fewer in each.
  return {truncate_name_with_suffix(base, suffix, 80),
          truncate_name_with_suffix(base, suffix, 100)};
}

// Can be called again for the same Journey: a published thread is returned as stored, an
// interrupted start goes on with its reserved ids, and only a Journey with neither record gets a
// new reservation. The answer is the bare thread, without the envelope it is stored in.
support::Result<json, std::string> provision_journey_thread(
    const JourneyLifecycleServices& services, JourneyProvisioningState& state,
    std::string_view journey_id, std::string_view journey_name) {
  constexpr std::string_view event = kJourneyProvisioningEvent;
  // Checked before anything else because the id becomes part of file names and of the operation
  // and session ids.
  auto valid = shell::validate_journey_id(journey_id);
  if (!valid) return std::unexpected(std::move(valid).error());
  // Held in a local until the function returns, so the reservation covers the reads, the session
  // step and the final write. Dropping it earlier would let another operation on this Journey
  // start between them.
  auto reservation = reserve_journey_lifecycle(state, journey_id, kJourneyBeingStarted,
                                               "Could not inspect active Journey provisioning.");
  if (!reservation) return std::unexpected(std::move(reservation).error());
  // This runs before either record is read, so the decisions below rest on what is there once a
  // pending deletion has been finished.
  if (auto finished = services.finish_pending_deletion(journey_id); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  services.announce(event, journey_id, "reserving_operation");

  auto record_path = journey_thread_path(services.app_data_root, journey_id);
  if (!record_path) return std::unexpected(std::move(record_path).error());
  auto operation_path = journey_thread_operation_path(services.app_data_root, journey_id);
  if (!operation_path) return std::unexpected(std::move(operation_path).error());

  auto stored =
      read_record(*record_path, kJourneyThreadMaxBytes, "Could not recover Journey thread: ");
  if (!stored) return std::unexpected(std::move(stored).error());
  if (*stored) {
    auto record = parse_record(**stored, "Could not parse recovered Journey thread: ");
    if (!record) return std::unexpected(std::move(record).error());
    const auto thread = record->is_object() ? record->find("thread") : record->end();
    const std::string* owner =
        thread == record->end() ? nullptr : string_member(*thread, "journeyId");
    // The owner is null when the record is no object, when it has no thread, or when the thread
    // names no Journey. All of these stop the start, so a damaged record is not overwritten by a
    // new one.
    if (owner == nullptr || *owner != journey_id) {
      return std::unexpected(std::string("Recovered Journey thread is invalid."));
    }
    if (auto same = services.check_channel(*thread); !same) {
      return std::unexpected(std::move(same).error());
    }
    // A start record left beside a published thread is one whose clean-up was cut short.
    auto operation = read_record(*operation_path, kOperationMaxBytes, "");
    // Failures to read or parse are passed over here, because the thread is already published and
    // the answer does not depend on this file. Only a proven start record is removed; a restart
    // record stays for the restart that has to judge it.
    if (operation && *operation) {
      auto parsed = support::parse_json_strict(**operation);
      if (parsed && start_record_session(*parsed, journey_id)) remove_quietly(*operation_path);
    }
    return *thread;
  }

  // From here on there is no thread record. This id comes either from an interrupted start or from
  // a new reservation, and the rest of the function treats both the same.
  std::string reserved_session;
  auto operation = read_record(*operation_path, kOperationMaxBytes,
                               "Could not recover Journey start operation: ");
  if (!operation) return std::unexpected(std::move(operation).error());
  if (*operation) {
    auto record = parse_record(**operation, "Could not parse Journey start operation: ");
    if (!record) return std::unexpected(std::move(record).error());
    auto session = start_record_session(*record, journey_id);
    // A record that does not pass is left in place and stops the start, since replacing it would
    // lose the ids of a session that may already exist.
    if (!session)
      return std::unexpected(std::string("Recovered Journey start operation is invalid."));
    reserved_session = std::move(*session);
  } else {
    // The clock is read once for both ids, because recovery rebuilds the session id from the time
    // in the operation id; two readings would make the record fail its own check.
    const std::uint64_t t = now_nanos(services);
    reserved_session = start_session_id(journey_id, t);
    const json record{{"schemaVersion", kSchemaVersion},
                      {"operationId", start_operation_id(journey_id, t)},
                      {"journeyId", journey_id},
                      {"threadId", thread_id_for(journey_id)},
                      {"generation", 1},
                      {"piSessionId", reserved_session},
                      {"status", "provisioning"}};
    if (auto made = platform::ensure_folder_tree(operation_path->parent_path()); !made) {
      return std::unexpected("Could not create Journey operation directory: " +
                             file_error_text(made.error()));
    }
    // The reservation has to be on disk before the session is made. If the program stopped after
    // making a session with no record of its id, the next start would pick a new time and make a
    // second session.
    if (auto written = write_record(*operation_path, record, std::string(journey_id) + ".json.tmp",
                                    "Could not reserve Journey start operation: ");
        !written) {
      return std::unexpected(std::move(written).error());
    }
    reached(services, lifecycle_step::provisioning_reserved);
  }

  auto folder = session_folder(services.app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  const JourneyGenerationNames names = journey_generation_names(journey_name, 1);
  services.announce(event, journey_id, "creating_pi_session");
  // The name is built from the current Journey name on each call, so a resumed start keeps its
  // session id but may carry a newer name.
  auto made =
      make_generation(services, event, journey_id, {reserved_session, names.pi_session, *folder},
                      names.ostrel_conversation, lifecycle_step::provisioning_pi_session,
                      lifecycle_step::provisioning_conversation);
  if (!made) return std::unexpected(std::move(made).error());

  services.announce(event, journey_id, "verifying_authority");
  // This is the time of activation, not the one in the ids; after a resumed start the two can lie
  // far apart. The one string fills each time field in the thread and its envelope.
  const std::string now = now_text(now_nanos(services));
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  const std::string thread_id = thread_id_for(journey_id);
  json generations = json::array();
  generations.push_back(generation_entry(
      1, *made, names, activation_receipt(journey_id, thread_id, 1, *made, *channel, now), now));
  json thread{
      {"schemaVersion", kSchemaVersion},      {"threadId", thread_id}, {"journeyId", journey_id},
      {"runtimeChannel", *channel},           {"createdAt", now},      {"activeGeneration", 1},
      {"generations", std::move(generations)}};
  // The envelope takes a copy, because the thread is needed again as the answer.
  const json envelope{{"schemaVersion", kSchemaVersion}, {"thread", thread}, {"savedAt", now}};
  if (auto created = platform::ensure_folder_tree(record_path->parent_path()); !created) {
    return std::unexpected("Could not create Journey thread directory: " +
                           file_error_text(created.error()));
  }
  services.announce(event, journey_id, "publishing_ready_thread");
  // This write decides the outcome. Before it, a repeated call finds no thread and resumes from
  // the operation record; after it, the call finds the thread and returns it.
  if (auto written =
          write_record(*record_path, envelope, std::string(journey_id) + ".json.provisioning.tmp",
                       "Could not publish ready Journey thread: ");
      !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, lifecycle_step::provisioning_published);
  // Removed only after the thread is published. The other order would leave a moment with neither
  // record, and the reserved ids would be lost.
  remove_quietly(*operation_path);
  return thread;
}

// Closes the active generation n and adds n + 1 as the new active one, all in memory, and then
// replaces the thread record in a single write. An error before that write leaves the stored
// thread as it was, with generation n still active.
support::Result<json, std::string> restart_journey_thread(const JourneyLifecycleServices& services,
                                                          JourneyProvisioningState& state,
                                                          std::string_view journey_id,
                                                          std::string_view journey_name) {
  constexpr std::string_view event = kJourneyRestartEvent;
  auto valid = shell::validate_journey_id(journey_id);
  if (!valid) return std::unexpected(std::move(valid).error());
  auto reservation = reserve_journey_lifecycle(state, journey_id, kJourneyLifecycleActive,
                                               kJourneyLifecycleUninspectable);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  if (auto finished = services.finish_pending_deletion(journey_id); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  services.announce(event, journey_id, "reserving_generation");

  auto record_path = journey_thread_path(services.app_data_root, journey_id);
  if (!record_path) return std::unexpected(std::move(record_path).error());
  // Unlike provisioning, a restart needs an existing thread, so a missing file is an error like
  // any other.
  auto text = platform::read_file_bounded(*record_path, kJourneyThreadMaxBytes);
  if (!text) {
    return std::unexpected("Could not read active Journey thread: " +
                           file_error_text(text.error()));
  }
  auto record = parse_record(*text, "Could not parse active Journey thread: ");
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->is_object() || !record->contains("thread") || !(*record)["thread"].is_object()) {
    return std::unexpected(std::string("Stored Journey thread envelope is invalid."));
  }
  // A reference into the record, not a copy: the changes made through it further down are what the
  // envelope is written with.
  json& thread = (*record)["thread"];
  const std::string* owner = string_member(thread, "journeyId");
  if (owner == nullptr || *owner != journey_id) {
    return std::unexpected(std::string("Stored Journey thread belongs to another Journey."));
  }
  if (auto same = services.check_channel(thread); !same) {
    return std::unexpected(std::move(same).error());
  }
  const auto active = generation_member(thread, "activeGeneration");
  if (!active)
    return std::unexpected(std::string("Stored Journey thread has no active generation."));
  // Adding one to the largest value would wrap to 0, so such a thread is refused before the next
  // number is worked out.
  if (*active == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string("Stored Journey thread has no next generation."));
  }
  const std::uint64_t n = *active;
  const std::uint64_t next = n + 1;
  json* active_entry = nullptr;
  if (auto generations = thread.find("generations");
      generations != thread.end() && generations->is_array()) {
    for (json& entry : *generations) {
      // An entry without a usable number compares unequal to n and is passed over. Should two
      // entries carry n, the first one counts.
      if (generation_member(entry, "generation") == n) {
        active_entry = &entry;
        break;
      }
    }
  }
  if (active_entry == nullptr)
    return std::unexpected(std::string("Stored active generation is missing."));
  const std::string* status = string_member(*active_entry, "status");
  if (status == nullptr || *status != "ready") {
    return std::unexpected(std::string("Only a ready active generation can be restarted."));
  }

  auto operation_path = journey_thread_operation_path(services.app_data_root, journey_id);
  if (!operation_path) return std::unexpected(std::move(operation_path).error());
  auto operation = read_record(*operation_path, kOperationMaxBytes,
                               "Could not recover Journey restart operation: ");
  if (!operation) return std::unexpected(std::move(operation).error());
  std::optional<RestartIds> ids;
  // With generation 2 active, a record from 2 to 3 is an unfinished restart and its ids are used
  // again; one from 1 to 2 is a restart that was published but not cleaned up; one from 4 to 5
  // matches neither and is refused as stale.
  if (*operation) {
    auto stored_operation =
        parse_record(**operation, "Could not parse Journey restart operation: ");
    if (!stored_operation) return std::unexpected(std::move(stored_operation).error());
    const json& op = *stored_operation;
    const std::string* op_journey = string_member(op, "journeyId");
    const auto prior = generation_member(op, "priorGeneration");
    const auto op_next = generation_member(op, "nextGeneration");
    const bool ours = op_journey != nullptr && *op_journey == journey_id;
    // After this the ids are still unset, so the restart goes on and makes a reservation of its
    // own.
    if (start_record_session(op, journey_id)) {
      // Provisioning published the thread and was stopped before it could clean up.
      remove_quietly(*operation_path);
    } else if (ours && op_next == n && prior && *prior + 1 == n &&
               restart_record_ids(op, journey_id, n)) {
      // This restart had switched the record already.
      remove_quietly(*operation_path);
      // The stored thread is already the result of the recorded restart. Going on instead would
      // answer one interrupted request with two new generations.
      return thread;
    } else {
      if (!ours || prior != n || op_next != next) {
        return std::unexpected(std::string("Recovered Journey restart operation is stale."));
      }
      // These two checks only give an absent id its own message; an id that is there but not in
      // the built form is caught by the next step.
      if (string_member(op, "operationId") == nullptr) {
        return std::unexpected(std::string("Restart operation id is missing."));
      }
      if (string_member(op, "piSessionId") == nullptr) {
        return std::unexpected(std::string("Restart Pi authority is missing."));
      }
      // Rebuilt for the next generation, so the recorded numbers and the ids have to agree before
      // the ids are used for a session.
      ids = restart_record_ids(op, journey_id, next);
      if (!ids)
        return std::unexpected(std::string("Recovered Journey restart operation is stale."));
    }
  }
  // Reached without ids when there was no operation record, or when only the remains of a finished
  // start were found.
  if (!ids) {
    const std::uint64_t t = now_nanos(services);
    ids = RestartIds{restart_operation_id(journey_id, next, t),
                     restart_session_id(journey_id, next, t)};
    const std::string* thread_id = string_member(thread, "threadId");
    const json op{{"schemaVersion", kSchemaVersion},
                  {"operationId", ids->operation_id},
                  {"status", "reserved"},
                  {"journeyId", journey_id},
                  {"threadId", thread_id == nullptr ? json(nullptr) : json(*thread_id)},
                  {"priorGeneration", n},
                  {"nextGeneration", next},
                  {"piSessionId", ids->session_id}};
    if (auto made = platform::ensure_folder_tree(operation_path->parent_path()); !made) {
      return std::unexpected(file_error_text(made.error()));
    }
    // Written before the session is made, for the same reason as in provisioning: a repeated
    // restart must find the id it already asked for.
    if (auto written = write_record(*operation_path, op, std::string(journey_id) + ".json.tmp",
                                    "Could not reserve Journey restart: ");
        !written) {
      return std::unexpected(std::move(written).error());
    }
    reached(services, lifecycle_step::restart_reserved);
  }

  auto folder = session_folder(services.app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  const JourneyGenerationNames names = journey_generation_names(journey_name, next);
  services.announce(event, journey_id, "creating_pi_session");
  // The old generation is still the active one on disk while its replacement is made, so a failure
  // here costs the Journey nothing it had.
  auto made =
      make_generation(services, event, journey_id, {ids->session_id, names.pi_session, *folder},
                      names.ostrel_conversation, lifecycle_step::restart_pi_session,
                      lifecycle_step::restart_conversation);
  if (!made) return std::unexpected(std::move(made).error());

  services.announce(event, journey_id, "verifying_replacement");
  // Checked while the record is still unchanged. Publishing a session under another id would break
  // the link between the operation record and the generation it stands for.
  if (made->session.session_id != ids->session_id) {
    return std::unexpected(std::string("Pi restart authority diverged from its reservation."));
  }
  // The same time closes the old generation and activates the new one, so there is no gap between
  // them in the record.
  const std::string now = now_text(now_nanos(services));
  auto channel = services.channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  const std::string* thread_id = string_member(thread, "threadId");
  if (thread_id == nullptr) return std::unexpected(std::string("Thread id is missing."));
  json entry =
      generation_entry(next, *made, names,
                       activation_receipt(journey_id, *thread_id, next, *made, *channel, now), now);
  (*active_entry)["status"] = "inactive";
  (*active_entry)["closedAt"] = now;
  // The old entry has to be closed before this line: adding to the array may move its elements,
  // and the pointer to the active entry would then lead nowhere.
  thread["generations"].push_back(std::move(entry));
  thread["activeGeneration"] = next;
  // The channel is written anew at each restart, so the thread names the one its active generation
  // was made under.
  thread["runtimeChannel"] = *channel;
  (*record)["savedAt"] = now;

  services.announce(event, journey_id, "switching_generation");
  // Closing the old generation and activating the new one reach the disk in one write, so no
  // stored state has the first without the second. Members this code does not know are written
  // back as they were read, because the parsed record was changed in place.
  if (auto written = write_record(*record_path, *record,
                                  std::string(journey_id) + ".json." + ids->operation_id + ".tmp",
                                  "Could not publish restarted Journey thread: ");
      !written) {
    return std::unexpected(std::move(written).error());
  }
  reached(services, lifecycle_step::restart_published);
  // If the program stops before this, the next restart finds a record whose next generation is the
  // active one, removes it and returns the stored thread.
  remove_quietly(*operation_path);
  return (*record)["thread"];
}

}  // namespace tesselin::journeys
