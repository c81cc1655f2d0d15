#include "desktop/title_suggestion_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversations/conversation_title_suggestion.h"
#include "desktop/app_config.h"
#include "desktop/managed_states.h"
#include "pi_runtime/provider_config.h"
#include "platform/child_process.h"
#include "runtime_binding/runtime_binding.h"
#include "runtime_binding/runtime_child_spec.h"
#include "shell/identifiers.h"
#include "toolchain/global_pi_extensions.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

// Pi has no time limit of its own here; a child that never ends would keep the
// conversation looking busy, so it is ended after this long.
constexpr std::chrono::seconds kTitleSuggestionDeadline{120};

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
  static support::Result<TitleOccupancy, std::string> reserve(pi_runtime::PiProcessState& state,
                                                              std::string journey_id,
                                                              std::string_view thread_id,
                                                              std::string run_id) {
    auto registry = state.registry.lock();
    if (!registry) {
      return std::unexpected(std::string("Could not reserve Pi title suggestion occupancy."));
    }
    auto& entries = (*registry)->entries;
    std::string key = journey_id + "/" + std::string(thread_id);
    const auto same = entries.find(key);
    if (same != entries.end() && !same->second.has_terminal_outcome) {
      return std::unexpected(
          std::string("This conversation already has an active or finalizing Pi invocation."));
    }
    std::size_t of_journey = 0;
    for (const auto& [id, entry] : entries) {
      if (entry.journey_id == journey_id && id != key) ++of_journey;
    }
    if (of_journey >= 3) {
      return std::unexpected(
          std::string("This Journey is already running as much work as it can at once."));
    }
    if (entries.size() - (same != entries.end() ? 1 : 0) >= (*registry)->global_limit) {
      return std::unexpected(std::string("The global Pi process capacity is occupied."));
    }
    pi_runtime::PiInvocationEntry entry;
    entry.journey_id = std::move(journey_id);
    entry.run_id = std::move(run_id);
    entries[key] = std::move(entry);
    ++(*registry)->capacity_count;
    return TitleOccupancy(state, std::move(key));
  }

  TitleOccupancy(TitleOccupancy&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}
  TitleOccupancy(const TitleOccupancy&) = delete;
  TitleOccupancy& operator=(const TitleOccupancy&) = delete;
  TitleOccupancy& operator=(TitleOccupancy&&) = delete;
  ~TitleOccupancy() { static_cast<void>(settle()); }

  // Finishes and releases the entry; on every path, so the conversation never stays busy.
  support::Result<void, std::string> settle() {
    if (state_ == nullptr) return {};
    auto* state = std::exchange(state_, nullptr);
    auto registry = state->registry.lock();
    if (!registry) {
      return std::unexpected(std::string("Could not settle Pi title suggestion occupancy."));
    }
    if ((*registry)->entries.erase(key_) == 0) {
      return std::unexpected(std::string("Could not release Pi title suggestion occupancy."));
    }
    if ((*registry)->capacity_count > 0) --(*registry)->capacity_count;
    (*registry)->released.insert(key_);
    return {};
  }

 private:
  TitleOccupancy(pi_runtime::PiProcessState& state, std::string key)
      : state_(&state), key_(std::move(key)) {}

  pi_runtime::PiProcessState* state_;
  std::string key_;
};

struct ChildAnswer {
  int exit_code = 0;
  std::string output;
  bool output_cut = false;
};

// Runs Pi to its end (or the deadline) with its standard input closed, keeping at most one
// byte more of its output than an answer may have.
support::Result<ChildAnswer, std::string> run_title_child(platform::ChildSpec spec) {
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::null;
  auto child = platform::spawn_child(spec);
  if (!child) return std::unexpected("Could not run title suggestion: " + child.error().context);
  const auto deadline = std::chrono::steady_clock::now() + kTitleSuggestionDeadline;
  ChildAnswer answer;
  char buffer[4096];
  for (;;) {
    auto read = child->stdout_pipe().read_some(buffer, deadline);
    if (!read) {
      child->kill_group();
      child->wait();
      if (read.error().code == "read_timed_out") {
        return std::unexpected(
            std::string("Could not run title suggestion: Pi did not answer in time."));
      }
      return std::unexpected("Could not run title suggestion: " + read.error().context);
    }
    if (*read == 0) break;
    answer.output.append(buffer, *read);
    if (answer.output.size() > conversations::kTitleAnswerMaxBytes) {
      answer.output_cut = true;
      child->kill_group();
      break;
    }
  }
  const platform::ExitStatus status = child->wait();
  answer.exit_code = status.signaled ? 128 + status.signal : status.code;
  return answer;
}

}  // namespace

// Runs without the desktop command lock: other commands go on while Pi thinks.
CommandOutcome suggest_desktop_conversation_title_command(CommandContext& context,
                                                          const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto conversation = args.required<std::string>("conversationId");
  if (!conversation) return command_failure(std::move(conversation).error());
  auto excerpts = args.required<std::vector<std::string>>("excerpts");
  if (!excerpts) return command_failure(std::move(excerpts).error());
  auto config_value = args.required<nlohmann::json>("config");
  if (!config_value) return command_failure(std::move(config_value).error());
  auto config = pi_runtime::read_provider_config(*config_value);
  if (!config) {
    return command_failure("invalid args `config` for command `" + std::string(args.command()) +
                           "`: " + config.error().code);
  }

  if (auto id = shell::validate_journey_id(*journey); !id) return command_failure(id.error());
  if (auto id = shell::validate_pi_session_id(*conversation); !id) {
    return command_failure(id.error());
  }
  if (config->safe_test_mode) {
    return command_failure(std::string(conversations::kTitleSuggestionInputInvalid));
  }
  if (auto checked = conversations::check_title_excerpts(*excerpts); !checked) {
    return command_failure(std::move(checked).error());
  }
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto authority =
      conversations::title_suggestion_authority(*app_data_root, *journey, *conversation);
  if (!authority) return command_failure(std::move(authority).error());

  const std::string stamp = std::to_string(now_nanos());
  auto occupancy = TitleOccupancy::reserve(context.states.pi_process, *journey,
                                           authority->thread_id, "title-suggestion-" + stamp);
  if (!occupancy) return command_failure(std::move(occupancy).error());

  const auto outcome = [&]() -> CommandOutcome {
    auto place = runtime_binding::this_program_place(app_identifier());
    if (!place) return command_failure(std::move(place).error());
    auto resolved = runtime_binding::resolve_runtime_binding_at(
        *app_data_root, place->program_folder, place->base_identifier);
    if (!resolved) return command_failure(std::move(resolved.error().message));
    auto spec = runtime_binding::runtime_channel_command(resolved->binding, "pi");
    if (!spec) return command_failure(std::move(spec).error());
    const auto extensions = toolchain::collect_global_pi_extensions(
        toolchain::pi_agent_folder(resolved->binding.home_dir), resolved->anthropic);
    const auto pi_args = conversations::title_suggestion_pi_args(
        conversations::title_suggestion_model_args(config->args),
        toolchain::pi_extension_args(extensions.entries), *excerpts);
    spec->args.insert(spec->args.end(), pi_args.begin(), pi_args.end());
    spec->working_folder = resolved->binding.ostrel_home;
    auto answer = run_title_child(std::move(*spec));
    if (!answer) return command_failure(std::move(answer).error());
    auto title =
        conversations::title_from_answer(answer->exit_code, answer->output, answer->output_cut);
    if (!title) return command_failure(std::move(title).error());
    return std::move(*title);
  }();
  if (auto settled = occupancy->settle(); !settled) return command_failure(settled.error());
  return outcome;
}

}  // namespace tesselin::desktop
