/*
 * Finds the stored authority of a thread and measures a run against it. The lookup tries the
 * Journey thread record, then the catalog, and hands back one JSON object from either. The
 * dedicated check takes that object, picks the active generation out of it, compares it with the
 * run and ends at the session file itself. The staged check runs the dedicated one first and then
 * opens the stored generation file to look for the turn. Nothing is kept between calls, and the
 * first failure ends a check with its sentence.
 */
#include "conversations/conversation_thread_authority.h"

#include <utility>

#include "conversations/dedicated_conversation_file.h"
#include "conversations/desktop_conversation_catalog.h"
#include "journeys/journey_threads.h"
#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::conversations {

namespace fs = std::filesystem;
using nlohmann::json;
using turn_journal::RunAuthority;

using support::refuse;
using support::string_is;
using support::string_member;
using support::unsigned_member;

namespace {

// Present as a string and equal, or absent (or not a string) on both sides.
bool same_optional(const json& object, std::string_view key,
                   const std::optional<std::string>& expected) {
  const std::string* value = string_member(object, key);
  // A stored null or number counts as absent here, so it agrees with an empty `expected` and
  // disagrees with "oc-1".
  if (value == nullptr) return !expected.has_value();
  return expected.has_value() && *value == *expected;
}

// Lets lookups be chained without a test at each step: a missing member, a null one and a parent
// that is no object all give null. The result refers into `object`, so it must not outlive it.
const json& member_or_null(const json& object, std::string_view key) {
  // Static, because the reference handed back must stay valid after the return.
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto member = object.find(key);
  return member == object.end() ? null_value : *member;
}

// The Journey thread record's thread when it is this thread's authority; nothing when the
// Journey has no record or the record names another thread.
support::Result<std::optional<json>, std::string> journey_thread_authority(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id) {
  // The channel is checked by the callers of the authority, with their own sentence.
  auto text = journeys::load_journey_thread(
      app_data_root, journey_id,
      [](const json&) -> support::Result<void, std::string> { return {}; });
  // The two layers mean different things: an error stops the whole lookup, while an empty optional
  // is a Journey without a record and lets the caller go on to the catalog.
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<json>();
  auto record = support::parse_page_json(**text);
  if (!record) return std::optional<json>();
  const json& thread = member_or_null(*record, "thread");
  // Another thread's record is no error. It leaves the result empty, which is how a child thread
  // gets as far as its catalog entry.
  if (!string_is(thread, "journeyId", journey_id) || !string_is(thread, "threadId", thread_id)) {
    return std::optional<json>();
  }
  // Copied, since `thread` refers into `record`, which ends with this function.
  return std::optional<json>(thread);
}

}  // namespace

// The number becomes an optional that holds a value, so a record without a usable generation
// cannot match.
const json* find_generation_entry(std::uint64_t generation, const json& records) {
  return find_record_by_generation(generation, records);
}

const json* find_record_by_generation(std::optional<std::uint64_t> generation,
                                      const json& records) {
  // Iterating a JSON object would visit its member values, so anything but an array is turned away
  // first.
  if (!records.is_array()) return nullptr;
  for (const json& record : records) {
    // Two empty optionals compare equal, which is what makes a lookup without a generation find a
    // record without one. The pointer refers into `records` and is good only while that array
    // lives unchanged.
    if (unsigned_member(record, "generation") == generation) return &record;
  }
  return nullptr;
}

support::Result<json, std::string> resolve_conversation_thread_authority(
    const fs::path& app_data_root, std::string_view journey_id, std::string_view thread_id) {
  // Both ids are checked before any file is looked up with them. When both are bad, the Journey's
  // sentence answers.
  auto journey = shell::validate_journey_id(journey_id);
  if (!journey) return std::unexpected(std::move(journey).error());
  auto thread = shell::validate_pi_session_id(thread_id);
  if (!thread) return std::unexpected(std::move(thread).error());

  auto recorded = journey_thread_authority(app_data_root, journey_id, thread_id);
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // Returned as stored, with no check of its members, so `activeGeneration` or `runtimeChannel`
  // may be absent. The catalog path below does insist on its generation.
  if (*recorded) return std::move(**recorded);

  auto catalog = read_journey_desktop_conversation_catalog(app_data_root, journey_id);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  // A missing or mistyped list leaves `entry` null and ends in the same refusal as an unknown
  // thread.
  const json& entries = member_or_null(catalog->document, "entries");
  const json* entry = nullptr;
  if (entries.is_array()) {
    for (const json& candidate : entries) {
      if (string_is(candidate, "threadId", thread_id) &&
          string_is(candidate, "journeyId", journey_id)) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return refuse(kChildThreadAuthorityMissing);
  const auto authority = entry->find("authority");
  if (authority == entry->end()) return refuse(kChildThreadAuthorityIncomplete);
  const auto active = unsigned_member(*authority, "activeGeneration");
  // This tests presence and not value, so generation 0 passes.
  if (!active) return refuse(kChildGenerationMissing);
  const json& generations = member_or_null(*authority, "generations");
  if (!generations.is_array()) return refuse(kChildGenerationHistoryMissing);

  // The thread's creation time is taken from its first generation. An empty history passes the
  // check above, and indexing it would be undefined, so it gives null.
  const json created_at =
      generations.empty() ? json(nullptr) : member_or_null(generations[0], "createdAt");
  return json{
      {"schemaVersion", "1.0.0"},  {"threadId", thread_id},
      {"journeyId", journey_id},   {"runtimeChannel", member_or_null(*authority, "runtimeChannel")},
      {"createdAt", created_at},   {"activeGeneration", *active},
      {"generations", generations}};
}

support::Result<void, std::string> verify_dedicated_pi_session_authority(
    const fs::path& app_data_root, const fs::path& agent_sessions_root,
    const RunAuthority& authority, std::string_view channel_name) {
  const turn_journal::TurnCorrelation& correlation = authority.correlation;
  if (!correlation.thread_id) return refuse(kRunAuthorityHasNoThread);
  auto record = resolve_conversation_thread_authority(app_data_root, correlation.journey_id,
                                                      *correlation.thread_id);
  if (!record) return std::unexpected(std::move(record).error());

  const std::string* recorded_channel = string_member(*record, "runtimeChannel");
  // A record without a channel counts as "user": it passes in the user build and is refused in the
  // development build.
  const std::string record_channel = recorded_channel ? *recorded_channel : std::string("user");
  if (record_channel != channel_name) {
    return std::unexpected(
        "This conversation belongs to another Tesselin build: it was made by the " +
        record_channel + " build, and this is the " + std::string(channel_name) + " build.");
  }

  const auto active = unsigned_member(*record, "activeGeneration");
  // A thread record may lack `activeGeneration`. The lookup then finds an entry without a usable
  // generation, and the `active` test in the comparison below refuses it.
  const json* entry = find_record_by_generation(active, member_or_null(*record, "generations"));
  if (entry == nullptr) return refuse(kActiveGenerationMissing);
  const json& receipt = member_or_null(*entry, "activationReceipt");
  // Needed before the comparison, where an absent receipt could otherwise agree with a run that
  // has no activation time.
  if (!receipt.is_object()) return refuse(kActivationReceiptMissing);

  // Every term must hold. With generation 2 active, a run of generation 1 fails on `*active ==
  // correlation.generation`, although its own record exists. The session file is compared as text,
  // so another spelling of the same path does not match.
  const bool matches =
      string_is(*record, "journeyId", correlation.journey_id) &&
      string_is(*record, "threadId", *correlation.thread_id) &&
      *correlation.thread_id == correlation.harness_conversation_id && active &&
      *active == correlation.generation && string_is(*entry, "status", "ready") &&
      string_is(*entry, "piSessionId", correlation.pi_session_id) &&
      string_is(*entry, "piSessionFile", authority.pi_session_file) &&
      same_optional(*entry, "ostrelConversationId", correlation.ostrel_conversation_id) &&
      same_optional(receipt, "activatedAt", correlation.activation_receipt_activated_at);
  if (!matches) return refuse(kTurnNoLongerMatchesGeneration);

  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected(std::string(transcripts::kAppDataUnresolvedPrefix) + home_data.error());
  }
  // Matching names are not enough: the file's place and header are still checked, last.
  return transcripts::check_pi_session_file_in_roots(
      authority.pi_session_file, correlation.pi_session_id, agent_sessions_root, *home_data);
}

support::Result<void, std::string> verify_staged_turn_authority(
    const fs::path& app_data_root, const std::optional<fs::path>& home,
    const ChannelNameSource& channel_name, const RunAuthority& authority) {
  if (!home) return refuse(transcripts::kHomeFolderUnavailable);
  // Only a failure matters here: it answers before the channel is asked for.
  auto home_data = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!home_data) {
    return std::unexpected(std::string(transcripts::kAppDataUnresolvedPrefix) + home_data.error());
  }
  auto channel = channel_name();
  if (!channel) return std::unexpected(std::move(channel).error());
  // The check below reads the ids from the correlation but the session file from the run, so the
  // two halves must agree first.
  if (auto same = turn_journal::check_run_authority_correlation(authority); !same) return same;
  if (auto verified = verify_dedicated_pi_session_authority(
          app_data_root, *home / ".pi" / "agent" / "sessions", authority, *channel);
      !verified) {
    return verified;
  }

  const turn_journal::TurnCorrelation& correlation = authority.correlation;
  if (!correlation.thread_id) return refuse(kRunAuthorityHasNoThread);
  auto path = dedicated_conversation_generation_path(
      app_data_root, correlation.journey_id, *correlation.thread_id, correlation.generation);
  if (!path) return std::unexpected(std::move(path).error());
  // Bounded like every load of these files, and never through a link.
  auto text = platform::read_file_bounded(*path, kDedicatedConversationMaxBytes);
  if (!text) {
    return std::unexpected("Could not read staged turn authority: " + text.error().code +
                           (text.error().context.empty() ? "" : " " + text.error().context));
  }
  auto document = support::parse_page_json(*text);
  if (!document) {
    return std::unexpected("Could not parse staged turn authority: " + document.error().code + " " +
                           document.error().context);
  }
  const json& conversation = member_or_null(*document, "conversation");
  if (!conversation.is_object()) {
    return refuse("Staged turn authority is missing its conversation.");
  }
  const json& live = member_or_null(conversation, "liveIdentity");
  if (!live.is_object()) return refuse("Staged turn authority is missing its live identity.");
  // The stored identity has no thread member among those compared; the thread is covered by
  // `harnessConversationId`, which the check above found equal to it. An absent generation equals
  // no number.
  const bool same_identity =
      string_is(live, "journeyId", correlation.journey_id) &&
      string_is(live, "harnessConversationId", correlation.harness_conversation_id) &&
      string_is(live, "piSessionId", correlation.pi_session_id) &&
      string_is(live, "piSessionFile", authority.pi_session_file) &&
      unsigned_member(live, "generation") == correlation.generation &&
      same_optional(live, "activationReceiptActivatedAt",
                    correlation.activation_receipt_activated_at) &&
      same_optional(live, "ostrelConversationId", correlation.ostrel_conversation_id);
  if (!same_identity) {
    return refuse("Staged turn no longer matches the live conversation identity.");
  }
  const json& turns = member_or_null(member_or_null(conversation, "reconciliation"), "turns");
  if (!turns.is_array()) return refuse("Staged reconciliation turns are missing.");
  // Both ids must sit in the same turn: turn-1 in one element and run-1 in another do not count.
  // An empty list falls through to the refusal.
  for (const json& turn : turns) {
    if (string_is(turn, "turnId", correlation.turn_id) &&
        string_is(turn, "runId", correlation.run_id)) {
      return {};
    }
  }
  return refuse("Staged reconciliation does not contain the correlated turn.");
}

}  // namespace tesselin::conversations
