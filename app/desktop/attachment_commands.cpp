#include "desktop/attachment_commands.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attachments/clipboard_files.h"
#include "attachments/file_attachments.h"
#include "attachments/pasted_images.h"
#include "desktop/command_scope.h"
#include "desktop/journey_folder_context.h"
#include "journeys/journey_folders.h"
#include "journeys/journey_registry.h"
#include "ostrel_home/home_binding.h"
#include "platform/environment.h"
#include "platform/window_shell.h"
#include "shell/child_environment.h"
#include "shell/identifiers.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDialogTitle = "Attach files";

using Selection = support::Result<attachments::FileAttachmentSelection, std::string>;

CommandOutcome selection_outcome(Selection selection) {
  if (!selection) return command_failure(std::move(selection).error());
  return attachments::selection_to_json(*selection);
}

#ifdef TESSELIN_TEST_BUILD
// A build for the tests holds the thumbnails back until the file the test named exists, so
// a test can see what other commands do meanwhile.
void wait_for_thumbnail_gate_for_testing() {
  const auto gate = platform::env_var("TESSELIN_TEST_THUMBNAIL_GATE");
  if (!gate || gate->empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code error;
  while (!fs::exists(*gate, error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#endif

// The records are made under the command lock (`locked` enters the scope and lets it go when
// it returns); the files are read and decoded for their thumbnails only after, so one call
// with many large pictures keeps no other command waiting.
template <class Locked>
CommandOutcome selection_with_thumbnails(Locked&& locked) {
  Selection selection = locked();
  if (!selection) return command_failure(std::move(selection).error());
#ifdef TESSELIN_TEST_BUILD
  wait_for_thumbnail_gate_for_testing();
#endif
  attachments::make_attachment_thumbnails(*selection);
  return selection_outcome(std::move(selection));
}

// The Journey's working folder as a turn finds it, with the default folder made when it is
// the one in use. Only the home folder, the registry and the bound home (for the folders a
// Journey may not use) are read: a paste does not need Pi or the host runtime installed.
support::Result<fs::path, std::string> paste_journey_folder(const CommandScope& scope,
                                                            std::string_view journey_id) {
  const ostrel_host::HostAccess host = scope.host();
  const auto folders = journey_folder_context(scope.app_data_root(), [&host] {
    return journeys::refresh_journey_registry_from_host(host).has_value();
  });
  auto resolved = journeys::resolve_journey_folder(folders, journey_id, true);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return std::move(resolved->folder);
}

}  // namespace

CommandOutcome inspect_file_attachments_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return command_failure(std::move(paths).error());
  const std::vector<fs::path> files(paths->begin(), paths->end());
  return selection_with_thumbnails([&]() -> Selection {
    auto scope = CommandScope::enter(context);
    if (!scope) return std::unexpected(std::move(scope).error());
    return attachments::resolve_attachment_paths(*journey_id, files);
  });
}

CommandOutcome choose_file_attachments_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  // An id the selection would refuse is refused before the dialog asks the user to choose.
  if (auto refused = attachments::inspect_attachment_paths(*journey_id, {}); !refused) {
    return command_failure(std::move(refused).error());
  }
  auto title = dialog_title(args, kDialogTitle);
  if (!title) return command_failure(std::move(title).error());
  auto chosen = context.shell.choose_files(*title, true);
  const std::vector<fs::path> files = chosen ? std::move(*chosen) : std::vector<fs::path>{};
  return selection_outcome(attachments::inspect_attachment_paths(*journey_id, files));
}

CommandOutcome inspect_clipboard_files_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto names = args.required<std::vector<std::string>>("names");
  if (!names) return command_failure(std::move(names).error());
  return selection_with_thumbnails([&]() -> Selection {
    auto scope = CommandScope::enter(context);
    if (!scope) return std::unexpected(std::move(scope).error());
    auto checked = shell::validate_journey_id(*journey_id);
    if (!checked) return std::unexpected(std::move(checked).error());
    const auto listed =
        attachments::read_clipboard_dropped_files(scope->shell().read_clipboard_files());
    return attachments::resolve_attachment_paths(
        *checked, attachments::match_clipboard_names(*names, listed));
  });
}

CommandOutcome save_pasted_image_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  auto data = args.required<std::string>("dataBase64");
  if (!data) return command_failure(std::move(data).error());
  return selection_with_thumbnails([&]() -> Selection {
    auto scope = CommandScope::enter(context);
    if (!scope) return std::unexpected(std::move(scope).error());
    const CommandScope& held = *scope;
    return attachments::save_pasted_image(*journey_id, *data, [&held](std::string_view id) {
      return paste_journey_folder(held, id);
    });
  });
}

}  // namespace tesselin::desktop
