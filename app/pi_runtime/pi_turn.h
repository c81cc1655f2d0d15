// One Pi turn from the page's request to its settlement: the admission into the registry and
// the journal, the worker thread with its guard, the run loop that prepares and starts Pi,
// and the supervision that settles the turn with its evidence.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_host/ostrel_context.h"
#include "pi_runtime/pi_compaction.h"
#include "pi_runtime/pi_process_state.h"
#include "pi_runtime/provider_config.h"
#include "platform/child_process.h"
#include "runtime_binding/runtime_binding.h"
#include "support/result.h"
#include "turn_journal/persistence_stripes.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"
#include "turn_journal/run_journal.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::pi_runtime {

inline constexpr std::string_view kPiInvocationFinished = "Pi invocation finished.";

struct PiTurnTimings {
  std::chrono::milliseconds poll{50};
  // A Pi still running this long after its agent settled is ended.
  std::chrono::seconds kill_after_settle{5};
  // Pi prints "agent_settled" after its last "agent_end"; a Pi that never does is taken as
  // settled this long after the agent ended, or after the last word of a compaction or a
  // retry that followed it.
  std::chrono::milliseconds settle_after_agent_end{10'000};
  // While a compaction or a retry that followed the agent's end is under way, the wait is
  // as long as a compaction Pi is given to answer.
  std::chrono::milliseconds after_run_work_limit{kPiCompactionAnswerLimit};
  // A Pi is ended with SIGTERM to its group, so it can stop its tool commands (when the
  // turn is cancelled, when it lingers after its agent settled, at the exit); one still
  // running this long after is killed with what is left of its group.
  std::chrono::milliseconds terminate_grace{2'000};
  // How long a program given its prompt on stdin may take to read it all; then its input
  // is closed and the turn goes on without the rest.
  std::chrono::milliseconds prompt_write_limit{60'000};
};

struct PiJourneyFolder {
  std::filesystem::path folder;
  std::optional<std::string> warning;
};

// What a turn needs of the application around the Pi runtime. Filled in once by the
// program; a test fills in stand-ins. Every function is called without a registry lock
// held. Members left empty have the behaviour their comment names.
struct PiTurnServices {
  platform::WindowShell* shell = nullptr;
  turn_journal::JourneyProjectionPersistenceState* stripes = nullptr;
  std::filesystem::path app_data_root;

  // The run authority still names the active generation of its conversation (the
  // conversations' check); the failure is the sentence for the page. Empty: refuse.
  std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&)>
      verify_run_authority;
  // The append outbox's delivery reconciliation probe for the Journey, made before a turn
  // is admitted; a failure text refuses the turn. Empty: nothing to reconcile.
  std::function<support::Result<void, std::string>(std::string_view journey_id)>
      probe_delivery_reconciliation;
  // The runtime binding, resolved afresh; the failure is its sentence.
  std::function<support::Result<runtime_binding::ResolvedRuntimeBinding, std::string>()>
      resolve_binding;
  // The Journey's working folder for a run, made when missing.
  std::function<support::Result<PiJourneyFolder, std::string>(
      std::string_view journey_id, const runtime_binding::RuntimeChannelBinding& binding)>
      resolve_journey_folder;
  // Makes the session header name the folder. Empty: the session is left as it is.
  std::function<support::Result<void, std::string>(const std::filesystem::path& session_file,
                                                   const std::filesystem::path& folder)>
      anchor_session;
  // The companion's context for the turn. Empty: the turn goes without it.
  std::function<ostrel_host::OstrelContextDelivery(
      std::string_view session_key, std::string_view request, std::string_view journey_id)>
      deliver_context;
  // The companion's Pi extension script in the host runtime, checked against its pin.
  std::function<support::Result<std::filesystem::path, std::string>()> locate_context_script;
  // Brings an outdated Claude models install up to date. Empty: nothing to do.
  std::function<support::Result<void, std::string>()> ensure_anthropic_current;
  // Starts the worker thread. Empty: platform::start_named_thread.
  std::function<support::Result<void, std::string>(std::string name, std::function<void()> body)>
      start_thread;
  // Called by the run loop at the named steps ("spawned", "before_attach", "attached",
  // "exited"); a test throws or acts here to stop or race the run loop the way a fault or
  // another command would.
  std::function<void(std::string_view step)> checkpoint;
  PiTurnTimings timings;

  turn_journal::TurnJournalAccess journal() const { return {*stripes, app_data_root}; }
};

struct PiTurnRequest {
  std::string prompt;
  ProviderConfig config;
  turn_journal::RunAuthority authority;
};

// The command's body after its arguments were read and the command lock taken: the
// checks, the admission into the registry and the journal, the start of the worker. A
// failure is the sentence the command answers; after success everything is reported by
// "tesselin-pi-process" events.
support::Result<void, std::string> start_pi_invocation(
    std::shared_ptr<const PiTurnServices> services, PiProcessState& registry,
    CompactionState& compaction, PiTurnRequest request);

// "exit code: N"; a code with its top bit set in "0x" lower-case hexadecimal.
std::string pi_exit_status_text(std::uint32_t code);
// The exit as a 32-bit code: a death by signal counts as 128 + the signal.
std::uint32_t pi_exit_code(const platform::ExitStatus& status);

// The shown text of a stopped run loop: at most 2048 characters, " […]" after a cut.
std::string pi_run_stop_message(std::string_view panic_text);

}  // namespace tesselin::pi_runtime
