// The command table and dispatcher: every named command the page may call, and how it runs.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/command_args.h"
#include "platform/task_pool.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

// Synchronous commands run on the event-loop thread, task commands on the task pool.
enum class CommandMode { sync, task };

using CommandImplementation = CommandOutcome (*)(CommandContext&, const CommandArgs&);

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  CommandImplementation run;
};

struct CommandName {
  std::string_view name;
  CommandMode mode;
};

// Every name the page's commands may ever have, with its mode; the table below holds those
// built so far, and only names from this list, in the mode listed here.
inline constexpr std::array<CommandName, 137> kCommandNames = {{
    // Run on the event-loop thread; some hold it for a modal dialog.
    {"choose_file_attachments", CommandMode::sync},
    {"open_local_reference", CommandMode::sync},
    {"open_journey_document", CommandMode::sync},
    {"open_journey_folder", CommandMode::sync},
    {"reveal_journey_artifact", CommandMode::sync},
    {"open_external_url", CommandMode::sync},
    {"confirm_desktop_quit", CommandMode::sync},
    {"cancel_desktop_quit", CommandMode::sync},
    {"desktop_close_quits_app", CommandMode::sync},
    {"inspect_runtime_channel", CommandMode::sync},
    {"choose_runtime_directory", CommandMode::sync},
    {"choose_project_directory", CommandMode::sync},
    // Application shell.
    {"load_whats_new_state", CommandMode::task},
    {"save_whats_new_state", CommandMode::task},
    // Companion host bridge.
    {"bind_ostrel_home", CommandMode::task},
    {"inspect_home_for_adoption", CommandMode::task},
    {"adopt_ostrel_home", CommandMode::task},
    {"create_ostrel_home", CommandMode::task},
    {"copy_wsl_home_to_windows", CommandMode::task},
    {"list_personas", CommandMode::task},
    {"read_persona", CommandMode::task},
    {"create_persona", CommandMode::task},
    {"update_persona", CommandMode::task},
    {"preview_persona_deletion", CommandMode::task},
    {"delete_persona", CommandMode::task},
    {"load_persona_names", CommandMode::task},
    {"load_ostrel_conversation_catalog", CommandMode::task},
    {"rename_ostrel_conversation", CommandMode::task},
    {"open_ostrel_conversation_in_terminal", CommandMode::task},
    {"ostrel_learning_status", CommandMode::task},
    // Turn journal.
    {"list_turn_journal", CommandMode::task},
    {"transition_turn_journal", CommandMode::task},
    {"interrupt_inactive_turn_journal", CommandMode::task},
    // Pi invocation runtime.
    {"start_pi_invocation", CommandMode::task},
    {"steer_pi_invocation", CommandMode::task},
    {"cancel_pi_invocation", CommandMode::task},
    {"reap_exited_pi_child", CommandMode::task},
    {"inspect_pi_invocations", CommandMode::task},
    {"release_pi_invocation_lease", CommandMode::task},
    {"compact_pi_session", CommandMode::task},
    {"append_settlement_timing", CommandMode::task},
    // Pi transcripts and conversation segments.
    {"read_pi_session_context_stats", CommandMode::task},
    {"load_dedicated_pi_transcript", CommandMode::task},
    {"inspect_dedicated_pi_transcript", CommandMode::task},
    {"inspect_pi_session_leaf", CommandMode::task},
    {"load_dedicated_pi_user_entries", CommandMode::task},
    {"refresh_conversation_segments", CommandMode::task},
    {"load_conversation_segments", CommandMode::task},
    {"publish_conversation_segment_projections", CommandMode::task},
    {"load_current_conversation_segment_projection", CommandMode::task},
    {"load_conversation_segment_projections", CommandMode::task},
    // Desktop conversations.
    {"load_desktop_conversation_catalog", CommandMode::task},
    {"create_desktop_conversation", CommandMode::task},
    {"delete_desktop_conversation", CommandMode::task},
    {"restart_desktop_conversation", CommandMode::task},
    {"rename_desktop_conversation", CommandMode::task},
    {"reconcile_desktop_conversation_catalog_entry", CommandMode::task},
    {"suggest_desktop_conversation_title", CommandMode::task},
    {"load_composer_drafts", CommandMode::task},
    {"save_composer_drafts", CommandMode::task},
    {"save_dedicated_journey_conversation", CommandMode::task},
    {"load_dedicated_journey_conversation", CommandMode::task},
    {"load_dedicated_journey_conversation_metadata", CommandMode::task},
    {"retire_legacy_parity_state", CommandMode::task},
    // Journeys.
    {"list_journey_documentation", CommandMode::task},
    {"list_journey_memories", CommandMode::task},
    {"load_journey_preferences", CommandMode::task},
    {"load_journey_projections", CommandMode::task},
    {"load_journey_registry", CommandMode::task},
    {"load_journey_thread", CommandMode::task},
    {"mutate_journey_registry", CommandMode::task},
    {"open_journey_workspace", CommandMode::task},
    {"prepare_journey_ground", CommandMode::task},
    {"preview_journey_deletion", CommandMode::task},
    {"preview_journey_ground", CommandMode::task},
    {"preview_journey_workspace", CommandMode::task},
    {"provision_journey_thread", CommandMode::task},
    {"read_journey_briefing", CommandMode::task},
    {"read_journey_canvas", CommandMode::task},
    {"read_journey_document", CommandMode::task},
    {"refresh_journey_registry", CommandMode::task},
    {"restart_journey_thread", CommandMode::task},
    {"save_journey_preferences", CommandMode::task},
    {"save_journey_thread", CommandMode::task},
    {"settle_journey_ground", CommandMode::task},
    {"write_journey_briefing", CommandMode::task},
    // Append outbox.
    {"enqueue_ostrel_append_item", CommandMode::task},
    {"list_ostrel_append_outbox", CommandMode::task},
    {"list_ostrel_append_conflicts", CommandMode::task},
    {"list_ostrel_append_rebinds", CommandMode::task},
    {"reconcile_pi_backed_ostrel_delivery_debt", CommandMode::task},
    {"deliver_pi_backed_ostrel_outbox_item", CommandMode::task},
    {"append_ostrel_outbox_item", CommandMode::task},
    {"acknowledge_ostrel_append_item", CommandMode::task},
    // Agent toolchain, providers and settings.
    {"install_pi", CommandMode::task},
    {"install_anthropic_provider", CommandMode::task},
    {"update_anthropic_provider", CommandMode::task},
    {"start_claude_login", CommandMode::task},
    {"cancel_claude_login", CommandMode::task},
    {"answer_claude_login", CommandMode::task},
    {"inspect_claude_sign_in", CommandMode::task},
    {"sign_out_of_claude", CommandMode::task},
    {"start_pi_login", CommandMode::task},
    {"cancel_pi_login", CommandMode::task},
    {"answer_pi_login", CommandMode::task},
    {"inspect_pi_providers", CommandMode::task},
    {"disconnect_pi_provider", CommandMode::task},
    {"save_openrouter_key", CommandMode::task},
    {"test_openrouter_key", CommandMode::task},
    {"decline_openrouter_key", CommandMode::task},
    {"remove_openrouter_key", CommandMode::task},
    {"openrouter_key_status", CommandMode::task},
    {"load_agent_settings", CommandMode::task},
    {"save_agent_settings", CommandMode::task},
    {"list_pi_models", CommandMode::task},
    {"load_model_intents", CommandMode::task},
    {"save_model_intents", CommandMode::task},
    // Attachments, references and images.
    {"inspect_file_attachments", CommandMode::task},
    {"inspect_local_references", CommandMode::task},
    {"classify_chat_local_reference", CommandMode::task},
    {"inspect_clipboard_files", CommandMode::task},
    {"save_pasted_image", CommandMode::task},
    {"import_journey_custom_image", CommandMode::task},
    {"load_journey_custom_image", CommandMode::task},
    {"remove_journey_custom_image", CommandMode::task},
    {"import_user_avatar", CommandMode::task},
    {"load_user_avatar", CommandMode::task},
    {"remove_user_avatar", CommandMode::task},
    {"import_persona_image", CommandMode::task},
    {"choose_persona_medal", CommandMode::task},
    {"load_persona_images", CommandMode::task},
    {"remove_persona_image", CommandMode::task},
    // Voice transcription.
    {"voice_transcription_status", CommandMode::task},
    {"voice_transcription_catalog", CommandMode::task},
    {"voice_transcription_install", CommandMode::task},
    {"voice_transcription_remove", CommandMode::task},
    {"voice_transcription_transcribe", CommandMode::task},
}};

// Every command name is this long or longer, and no longer than the longest; a name outside
// the range is refused without a comparison.
inline constexpr std::size_t kShortestCommandName = 10;
inline constexpr std::size_t kLongestCommandName = 44;

// What the page sees when a command's implementation panicked: the panic itself goes to
// the panic trace, the page gets an answer rather than waiting for ever.
inline constexpr std::string_view kCommandFaultText = "The command stopped on an internal fault.";

// The commands built so far.
std::span<const CommandSpec> command_table();

// Exact, byte-wise and case-sensitive; nothing when the name is not in the table.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

class CommandDispatcher {
 public:
  CommandDispatcher(CommandContext context, platform::TaskPool& pool,
                    std::span<const CommandSpec> table = command_table())
      : context_(context), pool_(pool), table_(table) {}

  // Called on the event-loop thread. Answers false for a name outside the table and leaves
  // the reply untouched; otherwise the command has run (sync) or its task has been started,
  // and the reply is or will be answered exactly once.
  bool dispatch(platform::PageCall call, std::shared_ptr<platform::CallReply> reply);

 private:
  CommandContext context_;
  platform::TaskPool& pool_;
  std::span<const CommandSpec> table_;
};

}  // namespace tesselin::desktop
