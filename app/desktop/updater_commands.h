// The self-update as the page reaches it: the check, the download and install with its
// progress, the restart into the installed version, and the clearing away of the previous
// version once the new one has started.
#pragma once

#include <string_view>

#include "desktop/command_args.h"

namespace tesselin::desktop {

// The progress of one download and install: {"event": "Started", "data": {"contentLength"}},
// {"event": "Progress", "data": {"chunkLength"}}, then {"event": "Finished", "data": {}}.
inline constexpr std::string_view kUpdateProgressEvent = "tesselin-update-progress";

// "plugin:updater|check" {"timeout"?: milliseconds, at most 120,000; 15,000 when absent}.
// Null when no newer release is offered (kNoSelfUpdateText for a build that does not update
// itself); otherwise
// {"rid", "currentVersion", "version", "date", "body", "rawJson"}: the handle to install it
// by, the release's publication date and notes (or null) and the manifest as the server
// wrote it.
CommandOutcome update_check_command(CommandContext& context, const CommandArgs& args);

// "plugin:updater|download_and_install" {"rid"}: installs the offer of that handle, with
// kUpdateProgressEvent; answers null once the installed version is the one a restart starts.
CommandOutcome update_download_and_install_command(CommandContext& context,
                                                   const CommandArgs& args);

// "inspect_self_update": {"updatesItself": bool}, false for a build with no update server
// or key (the page then offers no check).
CommandOutcome inspect_self_update_command(CommandContext& context, const CommandArgs& args);

// "cancel_update_download": the install under way stops while its archive downloads, and
// fails with kUpdateCancelledText; nothing happens when none is downloading.
CommandOutcome cancel_update_download_command(CommandContext& context, const CommandArgs& args);

// "plugin:process|restart": ends the run and starts the program again, as installed.
CommandOutcome process_restart_command(CommandContext& context, const CommandArgs& args);

// After the window is shown: when this version is the installed one, the versions before
// it and what an interrupted install left go. Runs on a task of its own.
void settle_installed_versions(CommandContext& context);

// The sentences the page shows.
inline constexpr std::string_view kPiRunsActiveText = "Pi runs are active.";
inline constexpr std::string_view kUpdateBusyText = "An update is already being installed.";
inline constexpr std::string_view kUpdateOfferGoneText =
    "That update is no longer on offer. Check for updates again.";
inline constexpr std::string_view kNoSelfUpdateText =
    "This build of Tesselin was made without an update server, so it does not update itself.";
inline constexpr std::string_view kUpdateCancelledText =
    "The update download was cancelled, so nothing was installed.";
inline constexpr std::string_view kNotInstalledText =
    "This copy of Tesselin was not installed from a release archive, so it cannot update "
    "itself.";

}  // namespace tesselin::desktop
