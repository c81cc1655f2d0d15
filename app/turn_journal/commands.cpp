/*
 * Lists a Journey's turn journal, moves one turn to another phase, and interrupts a turn whose
 * generation is over. The checks run in a fixed order and the first refusal ends the command, so
 * the error tells how far it got. Listing takes the Journey's stripe lock itself; the two changing
 * commands pass the stripes on to the store function that makes the change. Store errors go
 * through turn_journal_error_text, while refusals from the services and from the checks made here
 * are already plain text.
 */
#include "turn_journal/commands.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {
namespace {

namespace fs = std::filesystem;
using JsonAnswer = support::Result<nlohmann::ordered_json, std::string>;

// A thread record is a small document; anything near this is not one.
constexpr std::uint64_t kThreadRecordMaxBytes = 8'388'608;

std::unexpected<std::string> fail_text(const support::Error& error) {
  return std::unexpected(turn_journal_error_text(error));
}
std::unexpected<std::string> fail_code(std::string_view code) {
  return std::unexpected(std::string(code));
}

nlohmann::ordered_json record_json(const TurnJournalRecord& record) {
  return turn_journal_record_json(record);
}

// A "thread" member, when there is one, is the only place looked at: {"activeGeneration":2} gives
// 2, but {"thread":{},"activeGeneration":2} gives nothing. Negative numbers, fractions and strings
// are not unsigned numbers and also give nothing.
std::optional<std::uint64_t> active_generation_of(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto thread = document.find("thread");
  const nlohmann::json& holder = thread != document.end() ? *thread : document;
  if (!holder.is_object()) return std::nullopt;
  const auto value = holder.find("activeGeneration");
  if (value == holder.end() || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace

support::Result<fs::path, std::string> journey_thread_path(const fs::path& app_data_root,
                                                           std::string_view journey_id) {
  // The id becomes a file name below, so it is validated first and the validated value is the one
  // used.
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto data_dir = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!data_dir) {
    return std::unexpected("Could not resolve app data directory: " + data_dir.error());
  }
  return *data_dir / "journey-threads" / (*id + ".json");
}

JsonAnswer list_turn_journal(const TurnJournalAccess& access, std::string_view journey_id) {
  auto path = turn_journal_path(access.app_data_root, journey_id);
  if (!path) return fail_text(path.error());
  // The guard lives until the function returns, so the whole load happens under the Journey's
  // stripe.
  auto guard = lock_turn_journal_stripe(access.stripes, journey_id);
  if (!guard) return fail_text(guard.error());
  auto document = load_turn_journal(*path, access.clock);
  if (!document) return fail_text(document.error());
  return turn_journal_document_json(*document);
}

JsonAnswer transition_turn_journal(const TurnJournalAccess& access,
                                   const TurnJournalServices& services, const RunAuthority& run,
                                   const TurnTransitionRequest& request) {
  // Both phases come from the request; the stored record has not been read yet. A move to settled
  // from any other expected phase takes the staged turn check.
  const bool settles = request.expected_phase == TurnJournalPhase::outbox_enqueued &&
                       request.next_phase == TurnJournalPhase::settled;
  // The run's turn id doubles as the id of its outbox item.
  auto standing = settles
                      ? services.verify_outbox_item(run, run.turn_id, run.ostrel_conversation_id)
                      : services.verify_staged_turn(run);
  if (!standing) return std::unexpected(std::move(standing).error());
  // The authority is built from the run, so the request has no say in whose record is changed.
  const TurnJournalAuthority authority = turn_journal_authority_from_run(run);
  auto record = transition_turn_journal_record(access.stripes, access.app_data_root, authority,
                                               request, access.clock);
  if (!record) return fail_text(record.error());
  return record_json(*record);
}

JsonAnswer interrupt_inactive_turn_journal(const TurnJournalAccess& access,
                                           const TurnJournalServices& services,
                                           const TurnJournalAuthority& authority,
                                           std::uint64_t expected_revision,
                                           std::uint64_t active_generation) {
  auto thread_path = journey_thread_path(access.app_data_root, authority.journey_id);
  if (!thread_path) return std::unexpected(std::move(thread_path).error());
  auto bytes = platform::read_file_bounded(*thread_path, kThreadRecordMaxBytes);
  // Whatever made the bounded read fail, the caller gets this one code.
  if (!bytes) return fail_code("turn_journal_inactive_thread_unavailable");
  // The thread record is kept as the page sent it.
  const auto thread = support::parse_page_json(*bytes);
  if (!thread) return fail_code("turn_journal_inactive_thread_invalid");
  const auto thread_generation = active_generation_of(*thread);
  if (!thread_generation) return fail_code("turn_journal_inactive_thread_invalid");
  // The test is for equality, so a caller ahead of the thread is refused like one behind it: with
  // 3 in the record, both 2 and 4 are stale.
  if (*thread_generation != active_generation) {
    return fail_code("turn_journal_inactive_generation_stale");
  }

  const auto invocations = services.active_invocations();
  if (!invocations) return fail_code("turn_journal_inactive_occupancy_unavailable");
  // An empty list leaves the Journey free. Thread ids are not compared, so an invocation on
  // another thread of the same Journey counts too. The answer is not given here but handed to the
  // change below, which lets a missing record or a stale revision be reported first.
  bool occupied = false;
  for (const auto& invocation : *invocations) {
    occupied = occupied || invocation.journey_id == authority.journey_id;
  }

  auto record = change_turn_journal_record(
      access.stripes, access.app_data_root, authority,
      [&](std::vector<TurnJournalRecord>& records) -> support::Result<TurnTransitionResult> {
        // The record has to match the authority, not just the run id.
        const auto found = std::ranges::find_if(records, [&](const TurnJournalRecord& record) {
          return turn_journal_authority_eq(record.authority, authority);
        });
        if (found == records.end()) return support::fail("turn_journal_record_missing");
        // The phase below is copied from the record, so the revision is what shows that the caller
        // knew its current state. After an interrupt has moved revision 1 to 2, a repeat that
        // still says 1 stops here.
        if (found->revision != expected_revision) {
          return support::fail("turn_journal_inactive_revision_stale");
        }
        TurnTransitionRequest request;
        // Derived from the run id alone, so a repeated interrupt of the same run carries the same
        // receipt id.
        request.receipt_id = inactive_interruption_receipt_id(authority.run_id);
        request.expected_revision = found->revision;
        request.expected_phase = found->phase;
        request.next_phase = TurnJournalPhase::interrupted;
        request.recovery_disposition = TurnRecoveryDisposition::interrupted;
        return interrupt_inactive_turn_in_records(records, authority, request, active_generation,
                                                  occupied, turn_journal_now(access.clock));
      },
      access.clock);
  if (!record) return fail_text(record.error());
  return record_json(*record);
}

}  // namespace tesselin::turn_journal
