/*
 * Reads a conversation's Pi session file for the page, from its transcript to its context
 * statistics. Arguments are read, the application's folder is found, the conversations' gate
 * checks the request and hands back an opened session, and a reader from the transcripts code
 * works on that handle. Three commands go through one helper for this; the transcript inspection
 * spells it out because it can choose another gate, and the statistics command because it takes no
 * command scope. A failure at one step ends the command with that step's error.
 */
#include "desktop/transcript_commands.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "conversations/pi_session_inspection_gate.h"
#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "desktop/pi_session_args.h"
#include "desktop/record_channel.h"
#include "runtime_binding/runtime_binding.h"
#include "transcripts/pi_context_stats.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/pi_session_leaf.h"
#include "transcripts/pi_transcript.h"

namespace tesselin::desktop {
namespace {

// The page's asking page by page: "paged" for the newest page with its cursor, "before"
// (a cursor of an earlier answer) for the page above it.
template <class Paging>
support::Result<Paging, std::string> read_paging(const CommandArgs& args) {
  auto paged = args.optional<bool>("paged");
  if (!paged) return std::unexpected(std::move(paged).error());
  auto before = args.optional<std::string>("before");
  if (!before) return std::unexpected(std::move(before).error());
  Paging paging;
  // A cursor implies paging even when the flag is absent or false: paged=false with a cursor c1
  // still gives paged=true and keeps c1. Without either, paging stays off and there is no cursor.
  paging.paged = paged->value_or(false) || before->has_value();
  paging.before = *std::move(before);
  return paging;
}

CommandOutcome answer(support::Result<nlohmann::json, std::string> result) {
  if (!result) return command_failure(std::move(result).error());
  return std::move(*result);
}

// The gate for the active generation under the command lock, then `read` on the handle.
template <class Read>
CommandOutcome read_active_session(CommandContext& context, const CommandArgs& args, Read read) {
  // Arguments come first, so a malformed request fails before it waits for the command lock.
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The scope stays alive until the read below has finished, so the lock covers both the check and
  // the reading.
  auto opened = conversations::check_pi_session_inspection_authority(
      scope->app_data_root(), check_record_channel_of_this_build, session->request());
  if (!opened) return command_failure(std::move(opened).error());
  return answer(read(*opened, *session));
}

}  // namespace

CommandOutcome load_dedicated_pi_transcript_command(CommandContext& context,
                                                    const CommandArgs& args) {
  return read_active_session(context, args,
                             [](transcripts::OpenedPiSession& opened, const PiSessionArgs&) {
                               return transcripts::load_dedicated_pi_transcript(opened.file);
                             });
}

CommandOutcome inspect_dedicated_pi_transcript_command(CommandContext& context,
                                                       const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto inactive = args.optional<bool>("allowInactiveGeneration");
  if (!inactive) return command_failure(std::move(inactive).error());
  auto scope_name = args.optional<std::string>("scope");
  if (!scope_name) return command_failure(std::move(scope_name).error());
  auto detail_name = args.optional<std::string>("detail");
  if (!detail_name) return command_failure(std::move(detail_name).error());
  auto paging = read_paging<transcripts::PiTranscriptPaging>(args);
  if (!paging) return command_failure(std::move(paging).error());
  // How many chapters one answer may cover (see PiTranscriptPaging); one when not said.
  auto chapters = args.optional<std::uint64_t>("chapters");
  if (!chapters) return command_failure(std::move(chapters).error());
  // A value of 0 is raised to 1, the same as leaving it out, so a page is allowed at least one
  // chapter; 5 stays 5.
  paging->chapters = static_cast<std::size_t>(std::max<std::uint64_t>(chapters->value_or(1), 1));
  // How many chapters above the cursor a page passes over before those it answers (no
  // session holds more chapters than entries).
  auto skip = args.optional<std::uint64_t>("skip");
  if (!skip) return command_failure(std::move(skip).error());
  // The bound is applied before the cast, so an oversized number cannot be cut down to a small one
  // where size_t is narrower; absent means 0.
  paging->skip = static_cast<std::size_t>(
      std::min<std::uint64_t>(skip->value_or(0), transcripts::kPiSessionMaxEntries));
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // Absent names are passed on as they are, so these two functions decide what leaving one out
  // means, and a name they refuse ends the command before the session is opened.
  auto window = transcripts::pi_transcript_scope(*scope_name);
  if (!window) return command_failure(std::move(window).error());
  auto detail = transcripts::pi_transcript_detail(*detail_name);
  if (!detail) return command_failure(std::move(detail).error());
  // With allowInactiveGeneration the recorded authority is checked instead of the active one. Both
  // gates get the same folder, channel check and request, and both give an opened session, so the
  // reading below does not depend on the choice.
  auto opened =
      inactive->value_or(false)
          ? conversations::check_pi_session_recorded_authority(
                scope->app_data_root(), check_record_channel_of_this_build, session->request())
          : conversations::check_pi_session_inspection_authority(
                scope->app_data_root(), check_record_channel_of_this_build, session->request());
  if (!opened) return command_failure(std::move(opened).error());
  auto text = transcripts::inspect_dedicated_pi_transcript_text(
      opened->file, std::filesystem::path(session->session_file), *window, *detail, *paging);
  if (!text) return command_failure(std::move(text).error());
  // This reader already produces its answer as text, so it is sent on as text and not through
  // `answer`, which expects a JSON value.
  return command_answer_text(*std::move(text));
}

CommandOutcome inspect_pi_session_leaf_command(CommandContext& context, const CommandArgs& args) {
  return read_active_session(
      context, args, [](transcripts::OpenedPiSession& opened, const PiSessionArgs& session) {
        return transcripts::inspect_pi_session_leaf(opened.file,
                                                    std::filesystem::path(session.session_file));
      });
}

CommandOutcome load_dedicated_pi_user_entries_command(CommandContext& context,
                                                      const CommandArgs& args) {
  // Paging is read outside the helper, so a bad cursor is reported ahead of a bad session
  // argument. The lambda borrows it by reference, which holds because the helper runs the reader
  // before it returns.
  auto paging = read_paging<transcripts::PiUserEntriesPaging>(args);
  if (!paging) return command_failure(std::move(paging).error());
  return read_active_session(
      context, args, [&](transcripts::OpenedPiSession& opened, const PiSessionArgs&) {
        return transcripts::load_dedicated_pi_user_entries(opened.file, *paging);
      });
}

// The page polls this one while a turn runs, so it takes no command lock and waits for
// nobody; it runs on its own task already, off the event loop.
CommandOutcome read_pi_session_context_stats_command(CommandContext& context,
                                                     const CommandArgs& args) {
  auto session = read_pi_session_args(args);
  if (!session) return command_failure(std::move(session).error());
  auto root = command_app_data_folder(context);
  if (!root) return command_failure(std::move(root).error());
  // This gate has a third outcome besides an error and an opened session: an empty value for a
  // session file that is missing.
  auto opened = conversations::check_pi_session_inspection_authority_or_missing(
      *root, check_record_channel_of_this_build, session->request());
  if (!opened) return command_failure(std::move(opened).error());
  // The conversation's session file is gone: an answer of its own, not a failure.
  if (!*opened) {
    return nlohmann::json{
        {"status", "missing"}, {"reason", "session_file_missing"}, {"snapshot", nullptr}};
  }
  return answer(transcripts::read_pi_session_context_stats((*opened)->file));
}

}  // namespace tesselin::desktop
