/*
 * Has Pi propose a title for a conversation from excerpts of it. The command checks its arguments,
 * looks up the conversation's thread, reserves a place in the Pi process registry, runs Pi once as
 * a child process and turns its output into a title. The registry is shared with other Pi runs;
 * its lock is taken briefly to reserve and again to settle, not while Pi works. The reservation
 * has to come before the child starts and be settled before the command answers.
 */
#include "desktop/title_suggestion_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversations/conversation_title_suggestion.h"
#include "desktop/conversation_target.h"
#include "desktop/managed_states.h"
#include "desktop/this_build_binding.h"
#include "pi_runtime/pi_process_state.h"
#include "pi_runtime/provider_config.h"
#include "platform/child_process.h"
#include "runtime_binding/runtime_binding.h"
#include "runtime_binding/runtime_child_spec.h"
#include "shell/identifiers.h"
#include "toolchain/global_pi_extensions.h"
#include "turn_journal/run_authority.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// Pi has no time limit of its own here; a child that never ends would keep the
// conversation looking busy, so it is ended after this long.
constexpr std::chrono::seconds kTitleSuggestionDeadline{120};

// A clock set before its epoch gives 0, because casting a negative count to unsigned would wrap to
// a huge number.
std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// The suggestion's place in the Pi process registry, held while Pi runs: it counts against
// the same limits as a turn of the conversation (one per conversation, three per Journey,
// four in all), so the two never overlap.
class TitleOccupancy {
 public:
  // The registry lock lasts only for this function; what stays behind is the lease, which settle
  // later uses to find the entry.
  static support::Result<TitleOccupancy, std::string> reserve(pi_runtime::PiProcessState& state,
                                                              turn_journal::RunAuthority authority,
                                                              pi_runtime::ProviderConfig config) {
    auto registry = state.registry.lock();
    if (!registry) {
      return std::unexpected(std::string("Could not reserve Pi title suggestion occupancy."));
    }
    auto lease =
        pi_runtime::reserve_pi_invocation_slot(**registry, std::move(authority), std::move(config));
    if (!lease) {
      switch (lease.error()) {
        case pi_runtime::PiReservationRefusal::conversation_busy:
          return std::unexpected(
              std::string("This conversation already has an active or finalizing Pi invocation."));
        case pi_runtime::PiReservationRefusal::journey_share_full:
          return std::unexpected(
              std::string("This Journey is already running as much work as it can at once."));
        // Leaves the switch for the shared return below it, so every path through a refusal
        // returns an error.
        case pi_runtime::PiReservationRefusal::global_capacity_full:
          break;
      }
      return std::unexpected(std::string("The global Pi process capacity is occupied."));
    }
    return TitleOccupancy(state, std::move(*lease));
  }

  // Takes the state pointer away from the source, so the source's destructor settles nothing.
  // Otherwise the entry would be released as soon as the temporary from reserve was gone.
  TitleOccupancy(TitleOccupancy&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), lease_(std::move(other.lease_)) {}
  TitleOccupancy(const TitleOccupancy&) = delete;
  TitleOccupancy& operator=(const TitleOccupancy&) = delete;
  TitleOccupancy& operator=(TitleOccupancy&&) = delete;
  // The fallback for a path that leaves without settling. After an explicit settle it does
  // nothing, because the pointer is already null.
  ~TitleOccupancy() { static_cast<void>(settle(false)); }

  // Finishes and releases the entry; on every path, so the conversation never stays busy.
  // `ran` says whether the child ran to its end (whatever its exit code).
  support::Result<void, std::string> settle(bool ran) {
    if (state_ == nullptr) return {};
    // Cleared before the lock is tried, so an entry is settled at most once: after a failure here,
    // a later call returns success without touching the registry.
    auto* state = std::exchange(state_, nullptr);
    auto registry = state->registry.lock();
    if (!registry) {
      return std::unexpected(std::string("Could not settle Pi title suggestion occupancy."));
    }
    // The end state is recorded before the entry is released. A child that could not start and one
    // stopped at the deadline both count as spawn_failed, since neither sets `ran`.
    pi_runtime::finish_pi_invocation_entry(
        **registry, lease_,
        ran ? pi_runtime::PiInvocationTerminalState::completed
            : pi_runtime::PiInvocationTerminalState::spawn_failed);
    if (!pi_runtime::release_pi_invocation_entry(**registry, lease_)) {
      return std::unexpected(std::string("Could not release Pi title suggestion occupancy."));
    }
    return {};
  }

 private:
  TitleOccupancy(pi_runtime::PiProcessState& state, pi_runtime::PiInvocationLease lease)
      : state_(&state), lease_(std::move(lease)) {}

  // Null once the entry is settled or moved away; that is the sign that this object owns nothing.
  pi_runtime::PiProcessState* state_;
  pi_runtime::PiInvocationLease lease_;
};

// What is left of a run that ended or was cut short. With output_cut set, the child was stopped
// for saying too much, so its exit code tells of the kill and not of Pi's own result.
struct ChildAnswer {
  int exit_code = 0;
  std::string output;
  bool output_cut = false;
};

// Runs Pi to its end (or the deadline) with its standard input closed, keeping at most one
// byte more of its output than an answer may have.
support::Result<ChildAnswer, std::string> run_title_child(platform::ChildSpec spec) {
  // With null input a child that reads gets the end of input at once instead of waiting. The error
  // stream is discarded because nobody reads it here, and an unread pipe could fill up and block
  // the child.
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::null;
  auto child = platform::spawn_child(spec);
  if (!child) return std::unexpected("Could not run title suggestion: " + child.error().context);
  // One deadline for the whole run, not for each read, so a child that keeps sending a few bytes
  // cannot extend it. The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kTitleSuggestionDeadline;
  ChildAnswer answer;
  char buffer[4096];
  for (;;) {
    auto read = child->stdout_pipe().read_some(buffer, deadline);
    if (!read) {
      // The group is killed so that processes Pi started in it end too, and the wait then collects
      // the child so that it does not linger as a zombie.
      child->kill_group();
      child->wait();
      if (read.error().code == "read_timed_out") {
        return std::unexpected(
            std::string("Could not run title suggestion: Pi did not answer in time."));
      }
      return std::unexpected("Could not run title suggestion: " + read.error().context);
    }
    // Zero bytes means the output has ended, which is the normal way out of the loop.
    if (*read == 0) break;
    answer.output.append(buffer, *read);
    // Tested after each read of up to 4096 bytes. An answer of exactly the limit passes; one
    // beyond it ends the child, as the rest would not be used.
    if (answer.output.size() > conversations::kTitleAnswerMaxBytes) {
      answer.output_cut = true;
      child->kill_group();
      break;
    }
  }
  const platform::ExitStatus status = child->wait();
  // A death by signal becomes 128 plus its number, as shells report it: signal 9 gives 137. It is
  // therefore never 0 and cannot pass for success.
  answer.exit_code = status.signaled ? 128 + status.signal : status.code;
  return answer;
}

}  // namespace

// Runs without the desktop command lock: other commands go on while Pi thinks.
CommandOutcome suggest_desktop_conversation_title_command(CommandContext& context,
                                                          const CommandArgs& args) {
  auto target = read_conversation_target(args);
  if (!target) return command_failure(std::move(target).error());
  const std::string& journey = target->journey_id;
  const std::string& conversation = target->conversation_id;
  auto excerpts = args.required<std::vector<std::string>>("excerpts");
  if (!excerpts) return command_failure(std::move(excerpts).error());
  auto config_value = args.required<nlohmann::json>("config");
  if (!config_value) return command_failure(std::move(config_value).error());
  auto config = pi_runtime::read_provider_config(*config_value);
  // Unlike the turn's, this refusal names the reader's code alone.
  if (!config) return command_failure(invalid_argument_text(args, "config", config.error().code));

  // Both ids are checked for their form before they are used to look up the conversation's thread.
  if (auto id = shell::validate_journey_id(journey); !id) return command_failure(id.error());
  if (auto id = shell::validate_pi_session_id(conversation); !id) {
    return command_failure(id.error());
  }
  // A configuration in safe test mode gets the same refusal as unusable input, before a folder is
  // looked up or a place reserved.
  if (config->safe_test_mode) {
    return command_failure(std::string(conversations::kTitleSuggestionInputInvalid));
  }
  if (auto checked = conversations::check_title_excerpts(*excerpts); !checked) {
    return command_failure(std::move(checked).error());
  }
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto authority = conversations::title_suggestion_authority(*app_data_root, journey, conversation);
  if (!authority) return command_failure(std::move(authority).error());

  // One stamp for all four made-up ids, so they can be seen to belong together: a stamp of 17
  // gives "title-suggestion-17" and "title-suggestion-turn-17". The prefix keeps them apart from
  // the ids of real turns.
  const std::string stamp = std::to_string(now_nanos());
  turn_journal::RunAuthority run;
  run.schema_version = "0.1.0";
  run.journey_id = journey;
  run.run_id = "title-suggestion-" + stamp;
  run.turn_id = "title-suggestion-turn-" + stamp;
  run.thread_id = authority->thread_id;
  run.harness_conversation_id = conversation;
  run.generation = authority->generation;
  run.pi_session_id = authority->pi_session_id;
  run.pi_session_file = authority->pi_session_file;
  run.ostrel_conversation_id = authority->ostrel_conversation_id;
  run.activation_receipt_activated_at = authority->activated_at;
  run.harness_user_message_id = "title-suggestion-user-" + stamp;
  run.harness_assistant_message_id = "title-suggestion-assistant-" + stamp;
  // Copies fields set above, so it has to come after them; a field assigned later would be missing
  // from the correlation.
  run.correlation = {.schema_version = run.schema_version,
                     .journey_id = run.journey_id,
                     .thread_id = run.thread_id,
                     .harness_conversation_id = run.harness_conversation_id,
                     .pi_session_id = run.pi_session_id,
                     .generation = run.generation,
                     .activation_receipt_activated_at = run.activation_receipt_activated_at,
                     .turn_id = run.turn_id,
                     .run_id = run.run_id,
                     .harness_user_message_id = run.harness_user_message_id,
                     .harness_assistant_message_id = run.harness_assistant_message_id,
                     .ostrel_conversation_id = run.ostrel_conversation_id};
  // The configuration is copied, because its arguments are still needed for Pi's command line,
  // while the authority is handed over for good.
  auto occupancy = TitleOccupancy::reserve(context.states.pi_process, std::move(run), *config);
  if (!occupancy) return command_failure(std::move(occupancy).error());

  bool ran = false;
  // Called on the spot, so that each early return inside it leads to the settle below and not out
  // of the command.
  const auto outcome = [&]() -> CommandOutcome {
    auto resolved = resolve_this_build_binding(*app_data_root);
    if (!resolved) return command_failure(std::move(resolved).error());
    auto spec = runtime_binding::runtime_channel_command(resolved->binding, "pi");
    if (!spec) return command_failure(std::move(spec).error());
    const auto extensions = toolchain::collect_global_pi_extensions(
        toolchain::pi_agent_folder(resolved->binding.home_dir), resolved->anthropic);
    const auto pi_args = conversations::title_suggestion_pi_args(
        conversations::title_suggestion_model_args(config->args),
        toolchain::pi_extension_args(extensions.entries), *excerpts);
    // Appended, so the arguments the runtime's own command brings stay in front.
    spec->args.insert(spec->args.end(), pi_args.begin(), pi_args.end());
    spec->working_folder = resolved->binding.ostrel_home;
    auto answer = run_title_child(std::move(*spec));
    if (!answer) return command_failure(std::move(answer).error());
    // Set as soon as the child has ended, before its answer is judged: a non-zero exit code or an
    // unusable title still counts as a completed run.
    ran = true;
    auto title =
        conversations::title_from_answer(answer->exit_code, answer->output, answer->output_cut);
    if (!title) return command_failure(std::move(title).error());
    return std::move(*title);
  }();
  // A failed settle replaces the outcome, even a good title, so the user hears that the
  // conversation may still be held as busy.
  if (auto settled = occupancy->settle(ran); !settled) return command_failure(settled.error());
  return outcome;
}

}  // namespace tesselin::desktop
