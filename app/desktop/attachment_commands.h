// The composer's attachment commands: dropped files, the file dialog, files copied to the
// clipboard and pasted pictures, each answering the same selection of attachment records.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Each holds the desktop command lock for its whole run.
CommandOutcome inspect_file_attachments_command(CommandContext& context, const CommandArgs& args);
CommandOutcome inspect_clipboard_files_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_pasted_image_command(CommandContext& context, const CommandArgs& args);

// On the event-loop thread, with no lock: the dialog blocks that thread while it is open.
CommandOutcome choose_file_attachments_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
