/*
 * Runs the commands the page calls by name and answers each through its CallReply. The dispatcher
 * finds the row, then calls run_command on the caller's thread or posts it to the task pool; both
 * ways meet in run_command, which turns a value, an error or an escaped exception into a reply.
 * Work that is no page call goes through post, which has no reply and has its panics handled by
 * run_guarded. Posted tasks carry their own copy of the context and what they run, since they may
 * start after the dispatcher's method has returned.
 */
#include "desktop/command_table.h"

#include <utility>

#include "desktop/app_config.h"
#include "desktop/append_delivery_commands.h"
#include "desktop/append_outbox_commands.h"
#include "desktop/attachment_commands.h"
#include "desktop/claude_commands.h"
#include "desktop/companion_commands.h"
#include "desktop/conversation_file_commands.h"
#include "desktop/conversation_segment_commands.h"
#include "desktop/desktop_conversation_commands.h"
#include "desktop/desktop_conversation_lifecycle_commands.h"
#include "desktop/home_commands.h"
#include "desktop/image_commands.h"
#include "desktop/journey_admin_commands.h"
#include "desktop/journey_commands.h"
#include "desktop/journey_lifecycle_commands.h"
#include "desktop/journey_workspace_commands.h"
#include "desktop/local_reference_commands.h"
#include "desktop/openrouter_commands.h"
#include "desktop/persona_commands.h"
#include "desktop/pi_provider_commands.h"
#include "desktop/pi_runtime_commands.h"
#include "desktop/quit.h"
#include "desktop/title_suggestion_command.h"
#include "desktop/toolchain_commands.h"
#include "desktop/transcript_commands.h"
#include "desktop/turn_journal_services.h"
#include "desktop/updater_commands.h"
#include "desktop/voice_commands.h"
#include "desktop/whats_new_commands.h"
#include "platform/panic_boundary.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/external_url.h"

namespace tesselin::desktop {
namespace {

// A missing `url`, or one that is not a string, is rejected with the argument reader's text before
// the shell is asked. What the shell refuses is rejected with the shell's own text, so the page
// can tell the two apart by the sentence alone.
CommandOutcome open_external_url_command(CommandContext&, const CommandArgs& args) {
  auto url = args.required<std::string>("url");
  if (!url) return command_failure(std::move(url).error());
  auto opened = shell::open_external_url(*url);
  if (!opened) return command_failure(std::move(opened).error());
  // Becomes a JSON null: the call succeeded and has nothing to tell the page.
  return nullptr;
}

// Three lookups in a fixed order, since the inspection needs both the data folder and the
// program's place; the first that fails supplies the rejection. Its row is sync, so it holds up
// the event loop while it runs, and it enters no CommandScope of its own. The arguments are not
// read, so extra keys from the page change nothing.
CommandOutcome inspect_runtime_channel_command(CommandContext& context, const CommandArgs&) {
  auto folder = command_app_data_folder(context);
  if (!folder) return command_failure(std::move(folder).error());
  auto place = runtime_binding::this_program_place(app_identifier());
  if (!place) return command_failure(std::move(place).error());
  auto inspection =
      runtime_binding::inspect_runtime_channel(app_settings().identifier, *folder, *place);
  if (!inspection) return command_failure(std::move(inspection).error());
  // The bridge's value keeps its keys sorted; the page reads them by name.
  return runtime_binding::inspection_to_json(*inspection);
}

// One line per command: its name, its mode and the function that implements it.
constexpr CommandSpec kCommandTable[] = {
    {"confirm_desktop_quit", CommandMode::sync, &confirm_desktop_quit_command},
    {"cancel_desktop_quit", CommandMode::sync, &cancel_desktop_quit_command},
    {"desktop_close_quits_app", CommandMode::sync, &desktop_close_quits_app_command},
    {"open_external_url", CommandMode::sync, &open_external_url_command},
    {"inspect_runtime_channel", CommandMode::sync, &inspect_runtime_channel_command},
    {"choose_runtime_directory", CommandMode::sync, &choose_runtime_directory_command},
    {"choose_file_attachments", CommandMode::sync, &choose_file_attachments_command},
    {"inspect_file_attachments", CommandMode::task, &inspect_file_attachments_command},
    {"inspect_clipboard_files", CommandMode::task, &inspect_clipboard_files_command},
    {"save_pasted_image", CommandMode::task, &save_pasted_image_command},
    {"bind_ostrel_home", CommandMode::task, &bind_ostrel_home_command},
    {"inspect_home_for_adoption", CommandMode::task, &inspect_home_for_adoption_command},
    {"adopt_ostrel_home", CommandMode::task, &adopt_ostrel_home_command},
    {"create_ostrel_home", CommandMode::task, &create_ostrel_home_command},
    {"copy_wsl_home_to_windows", CommandMode::task, &copy_wsl_home_to_windows_command},
    {"load_whats_new_state", CommandMode::task, &load_whats_new_state_command},
    {"save_whats_new_state", CommandMode::task, &save_whats_new_state_command},
    {"list_personas", CommandMode::task, &list_personas_command},
    {"read_persona", CommandMode::task, &read_persona_command},
    {"create_persona", CommandMode::task, &create_persona_command},
    {"update_persona", CommandMode::task, &update_persona_command},
    {"preview_persona_deletion", CommandMode::task, &preview_persona_deletion_command},
    {"delete_persona", CommandMode::task, &delete_persona_command},
    {"load_persona_names", CommandMode::task, &load_persona_names_command},
    {"import_persona_image", CommandMode::task, &import_persona_image_command},
    {"choose_persona_medal", CommandMode::task, &choose_persona_medal_command},
    {"load_persona_images", CommandMode::task, &load_persona_images_command},
    {"remove_persona_image", CommandMode::task, &remove_persona_image_command},
    {"import_user_avatar", CommandMode::task, &import_user_avatar_command},
    {"load_user_avatar", CommandMode::task, &load_user_avatar_command},
    {"remove_user_avatar", CommandMode::task, &remove_user_avatar_command},
    {"import_journey_custom_image", CommandMode::task, &import_journey_custom_image_command},
    {"load_journey_custom_image", CommandMode::task, &load_journey_custom_image_command},
    {"remove_journey_custom_image", CommandMode::task, &remove_journey_custom_image_command},
    {"ostrel_learning_status", CommandMode::task, &ostrel_learning_status_command},
    {"load_ostrel_conversation_catalog", CommandMode::task,
     &load_ostrel_conversation_catalog_command},
    {"rename_ostrel_conversation", CommandMode::task, &rename_ostrel_conversation_command},
    {"open_ostrel_conversation_in_terminal", CommandMode::task,
     &open_ostrel_conversation_in_terminal_command},
    {"list_turn_journal", CommandMode::task, &list_turn_journal_command},
    {"transition_turn_journal", CommandMode::task, &transition_turn_journal_command},
    {"interrupt_inactive_turn_journal", CommandMode::task,
     &interrupt_inactive_turn_journal_command},
    {"load_journey_registry", CommandMode::task, &load_journey_registry_command},
    {"refresh_journey_registry", CommandMode::task, &refresh_journey_registry_command},
    {"load_journey_preferences", CommandMode::task, &load_journey_preferences_command},
    {"save_journey_preferences", CommandMode::task, &save_journey_preferences_command},
    {"load_journey_thread", CommandMode::task, &load_journey_thread_command},
    {"save_journey_thread", CommandMode::task, &save_journey_thread_command},
    {"provision_journey_thread", CommandMode::task, &provision_journey_thread_command},
    {"restart_journey_thread", CommandMode::task, &restart_journey_thread_command},
    {"load_dedicated_journey_conversation", CommandMode::task,
     &load_dedicated_journey_conversation_command},
    {"load_dedicated_journey_conversation_metadata", CommandMode::task,
     &load_dedicated_journey_conversation_metadata_command},
    {"save_dedicated_journey_conversation", CommandMode::task,
     &save_dedicated_journey_conversation_command},
    {"load_desktop_conversation_catalog", CommandMode::task,
     &load_desktop_conversation_catalog_command},
    {"rename_desktop_conversation", CommandMode::task, &rename_desktop_conversation_command},
    {"create_desktop_conversation", CommandMode::task, &create_desktop_conversation_command},
    {"restart_desktop_conversation", CommandMode::task, &restart_desktop_conversation_command},
    {"delete_desktop_conversation", CommandMode::task, &delete_desktop_conversation_command},
    {"reconcile_desktop_conversation_catalog_entry", CommandMode::task,
     &reconcile_desktop_conversation_catalog_entry_command},
    {"refresh_conversation_segments", CommandMode::task, &refresh_conversation_segments_command},
    {"load_conversation_segments", CommandMode::task, &load_conversation_segments_command},
    {"publish_conversation_segment_projections", CommandMode::task,
     &publish_conversation_segment_projections_command},
    {"load_current_conversation_segment_projection", CommandMode::task,
     &load_current_conversation_segment_projection_command},
    {"load_conversation_segment_projections", CommandMode::task,
     &load_conversation_segment_projections_command},
    {"suggest_desktop_conversation_title", CommandMode::task,
     &suggest_desktop_conversation_title_command},
    {"load_composer_drafts", CommandMode::task, &load_composer_drafts_command},
    {"save_composer_drafts", CommandMode::task, &save_composer_drafts_command},
    {"retire_legacy_parity_state", CommandMode::task, &retire_legacy_parity_state_command},
    {"load_dedicated_pi_transcript", CommandMode::task, &load_dedicated_pi_transcript_command},
    {"inspect_dedicated_pi_transcript", CommandMode::task,
     &inspect_dedicated_pi_transcript_command},
    {"inspect_pi_session_leaf", CommandMode::task, &inspect_pi_session_leaf_command},
    {"load_dedicated_pi_user_entries", CommandMode::task, &load_dedicated_pi_user_entries_command},
    {"read_pi_session_context_stats", CommandMode::task, &read_pi_session_context_stats_command},
    {"install_pi", CommandMode::task, &install_pi_command},
    {"install_anthropic_provider", CommandMode::task, &install_anthropic_provider_command},
    {"update_anthropic_provider", CommandMode::task, &update_anthropic_provider_command},
    {"start_claude_login", CommandMode::task, &start_claude_login_command},
    {"answer_claude_login", CommandMode::task, &answer_claude_login_command},
    {"cancel_claude_login", CommandMode::task, &cancel_claude_login_command},
    {"sign_out_of_claude", CommandMode::task, &sign_out_of_claude_command},
    {"inspect_claude_sign_in", CommandMode::task, &inspect_claude_sign_in_command},
    {"list_pi_models", CommandMode::task, &list_pi_models_command},
    {"start_pi_login", CommandMode::task, &start_pi_login_command},
    {"answer_pi_login", CommandMode::task, &answer_pi_login_command},
    {"cancel_pi_login", CommandMode::task, &cancel_pi_login_command},
    {"inspect_pi_providers", CommandMode::task, &inspect_pi_providers_command},
    {"disconnect_pi_provider", CommandMode::task, &disconnect_pi_provider_command},
    {"load_agent_settings", CommandMode::task, &load_agent_settings_command},
    {"save_agent_settings", CommandMode::task, &save_agent_settings_command},
    {"load_model_intents", CommandMode::task, &load_model_intents_command},
    {"save_model_intents", CommandMode::task, &save_model_intents_command},
    {"append_settlement_timing", CommandMode::task, &append_settlement_timing_command},
    {"append_ostrel_outbox_item", CommandMode::task, &append_ostrel_outbox_item_command},
    {"deliver_pi_backed_ostrel_outbox_item", CommandMode::task,
     &deliver_pi_backed_ostrel_outbox_item_command},
    {"acknowledge_ostrel_append_item", CommandMode::task, &acknowledge_ostrel_append_item_command},
    {"reconcile_pi_backed_ostrel_delivery_debt", CommandMode::task,
     &reconcile_pi_backed_ostrel_delivery_debt_command},
    {"start_pi_invocation", CommandMode::task, &start_pi_invocation_command},
    {"cancel_pi_invocation", CommandMode::task, &cancel_pi_invocation_command},
    {"reap_exited_pi_child", CommandMode::task, &reap_exited_pi_child_command},
    {"release_pi_invocation_lease", CommandMode::task, &release_pi_invocation_lease_command},
    {"steer_pi_invocation", CommandMode::task, &steer_pi_invocation_command},
    {"compact_pi_session", CommandMode::task, &compact_pi_session_command},
    {"inspect_pi_invocations", CommandMode::task, &inspect_pi_invocations_command},
    {"enqueue_ostrel_append_item", CommandMode::task, &enqueue_ostrel_append_item_command},
    {"list_ostrel_append_outbox", CommandMode::task, &list_ostrel_append_outbox_command},
    {"list_ostrel_append_conflicts", CommandMode::task, &list_ostrel_append_conflicts_command},
    {"list_ostrel_append_rebinds", CommandMode::task, &list_ostrel_append_rebinds_command},
    {"mutate_journey_registry", CommandMode::task, &mutate_journey_registry_command},
    {"preview_journey_deletion", CommandMode::task, &preview_journey_deletion_command},
    {"list_journey_documentation", CommandMode::task, &list_journey_documentation_command},
    {"read_journey_document", CommandMode::task, &read_journey_document_command},
    {"read_journey_briefing", CommandMode::task, &read_journey_briefing_command},
    {"write_journey_briefing", CommandMode::task, &write_journey_briefing_command},
    {"list_journey_memories", CommandMode::task, &list_journey_memories_command},
    {"read_journey_canvas", CommandMode::task, &read_journey_canvas_command},
    {"load_journey_projections", CommandMode::task, &load_journey_projections_command},
    {"preview_journey_workspace", CommandMode::task, &preview_journey_workspace_command},
    {"open_journey_workspace", CommandMode::task, &open_journey_workspace_command},
    {"open_journey_folder", CommandMode::sync, &open_journey_folder_command},
    {"open_journey_document", CommandMode::sync, &open_journey_document_command},
    {"reveal_journey_artifact", CommandMode::sync, &reveal_journey_artifact_command},
    {"choose_project_directory", CommandMode::sync, &choose_project_directory_command},
    {"preview_journey_ground", CommandMode::task, &preview_journey_ground_command},
    {"prepare_journey_ground", CommandMode::task, &prepare_journey_ground_command},
    {"settle_journey_ground", CommandMode::task, &settle_journey_ground_command},
    {"openrouter_key_status", CommandMode::task, &openrouter_key_status_command},
    {"save_openrouter_key", CommandMode::task, &save_openrouter_key_command},
    {"test_openrouter_key", CommandMode::task, &test_openrouter_key_command},
    {"decline_openrouter_key", CommandMode::task, &decline_openrouter_key_command},
    {"remove_openrouter_key", CommandMode::task, &remove_openrouter_key_command},
    {"inspect_local_references", CommandMode::task, &inspect_local_references_command},
    {"open_local_reference", CommandMode::sync, &open_local_reference_command},
    {"classify_chat_local_reference", CommandMode::task, &classify_chat_local_reference_command},
    {"voice_transcription_status", CommandMode::task, &voice_transcription_status_command},
    {"voice_transcription_catalog", CommandMode::task, &voice_transcription_catalog_command},
    {"voice_transcription_install", CommandMode::task, &voice_transcription_install_command},
    {"voice_transcription_remove", CommandMode::task, &voice_transcription_remove_command},
    {"voice_transcription_transcribe", CommandMode::task, &voice_transcription_transcribe_command},
    {"cancel_voice_install", CommandMode::sync, &cancel_voice_install_command},
    {"inspect_self_update", CommandMode::task, &inspect_self_update_command},
    {"cancel_update_download", CommandMode::sync, &cancel_update_download_command},
};

// Runs the implementation; a panic is recorded and the call rejected with a fixed text.
void run_command(const CommandSpec& spec, CommandContext& context, const platform::PageCall& call,
                 platform::CallReply& reply) {
  // Covers the set-up of the arguments as well as the implementation. Without it, an exception
  // from a sync command would travel up through dispatch into the event loop, and one from a task
  // would leave the page without an answer.
  try {
    // The name comes from the spec and not from the call, because dispatch_as can be given a spec
    // that was never looked up by the page's name. Argument errors then name the command that
    // really runs, as in "command open_journey_document missing required key journeyId".
    const CommandArgs args(spec.name, call.args, call.bytes_payload);
    auto outcome = spec.run(context, args);
    if (outcome) {
      // An outcome that holds ready text is sent through resolve_text, and the rest go out as JSON
      // values. The question is asked before the outcome is moved from, so the order of the two
      // must stay.
      if (auto text = answer_text_of(*outcome)) {
        reply.resolve_text(*std::move(text));
      } else {
        reply.resolve(std::move(*outcome));
      }
    } else {
      // An ordinary failure: the implementation returned it, so its sentence goes to the page as
      // written and no panic is reported.
      reply.reject(std::move(outcome).error());
    }
  } catch (...) {
    // Must stay inside the handler, because describe_current_exception works on the exception
    // being handled. The boundary is "command " and the spec's name, for example "command
    // panicking_sync_command". Reporting comes before the rejection, so whoever sees the answer
    // can count on the panic having been reported already; the tests read their recorded panics on
    // that basis.
    platform::report_panic(
        platform::describe_current_exception("command " + std::string(spec.name)));
    // The exception's message goes to the report and not to the page. A command that wants the
    // page to read the message wraps its run in guarded_command, which catches first and returns a
    // failure, so that exception does not reach this handler.
    reply.reject(std::string(kCommandFaultText));
  }
}

}  // namespace

// The array has static storage, so the span, and any row pointer taken from it, stays valid for
// the whole run of the program.
std::span<const CommandSpec> command_table() { return kCommandTable; }

// Scans the rows in order and returns the first match, so a second row with the same name could
// never be reached; the table's test checks that names are unique. The pointer leads into the
// caller's table and is good for as long as that table's storage is. An empty name finds nothing
// unless a row has one.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The dispatcher does not call this: it answers false for an unknown name, and the caller words
// the rejection. The name is put in as it came, with no trimming or quoting, so "install_pi "
// gives two spaces before "not found".
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// True means the name was found, not that the command succeeded. A command that fails, panics or
// is turned away by the pool also gives true here, and its failure arrives through the reply. The
// caller should therefore answer the call itself only on false.
bool CommandDispatcher::dispatch(platform::PageCall call,
                                 std::shared_ptr<platform::CallReply> reply) {
  const CommandSpec* spec = find_command(table_, call.command);
  if (spec == nullptr) return false;
  // Moving the call away does not disturb the spec, which points into the table and not into the
  // call's command text.
  dispatch_as(*spec, std::move(call), std::move(reply));
  return true;
}

// Does no lookup and does not compare the spec's name with call.command, so the caller vouches for
// the pairing. A sync spec has been answered when this returns; a task spec may be answered later
// from another thread, which is why the reply is shared and not borrowed.
void CommandDispatcher::dispatch_as(const CommandSpec& spec, platform::PageCall call,
                                    std::shared_ptr<platform::CallReply> reply) {
  // A sync command is handed the dispatcher's own context_, while a task gets a copy. If an
  // implementation changes a member of the context itself, later commands see the change only when
  // it was made by a sync one.
  if (spec.mode == CommandMode::sync) {
    run_command(spec, context_, call, *reply);
    return;
  }
  // Everything the task needs is held by value, because the caller's spec and this stack frame may
  // be gone when it runs. Copying the spec does not copy its name, which is a string_view: the
  // characters must outlive the task, as the literals in the table do. The reply is copied and not
  // moved, since the line after the post may still need it. The lambda is mutable because
  // implementations take the context by non-const reference.
  auto posted = pool_.post([spec, context = context_, call = std::move(call), reply]() mutable {
    run_command(spec, context, call, *reply);
  });
  // A task the pool did not take will not run, so run_command never gets to answer and this is the
  // last chance to. The page reads the same fixed text as after a panic, but no panic is reported
  // for it.
  if (!posted) reply->reject(std::string(kCommandFaultText));
}

// For work that nobody is waiting on. The result tells only whether the pool took the work, not
// how it ended: a panic in it is handled inside the task, under the boundary "background task",
// and the caller does not hear of it. Work that must tell the page something has to carry its own
// means of doing so.
bool CommandDispatcher::post(std::function<void(CommandContext&)> work) {
  // The work and a copy of the context move into the task, so the caller may drop its own function
  // object at once. Things the work captured by reference are not covered by this and must live
  // until it has run.
  auto posted = pool_.post([work = std::move(work), context = context_]() mutable {
    platform::run_guarded("background task", [&] { work(context); });
  });
  // The pool's answer is cut down to yes or no; a caller that gets false knows the work was not
  // started.
  return static_cast<bool>(posted);
}

}  // namespace tesselin::desktop
