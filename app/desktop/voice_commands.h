// The voice component's commands: its status, catalog, install and removal, and the
// transcription of one recording.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Under the command lock for reading the disk; the start probe runs after the lock is let go.
CommandOutcome voice_transcription_status_command(CommandContext& context, const CommandArgs& args);
// Under the command lock; refused while an install runs.
CommandOutcome voice_transcription_remove_command(CommandContext& context, const CommandArgs& args);
// The next three take no command lock: they wait on the network or the engine for minutes.
CommandOutcome voice_transcription_catalog_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome voice_transcription_install_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome voice_transcription_transcribe_command(CommandContext& context,
                                                      const CommandArgs& args);
// The page's Cancel: the install under way stops while it downloads, and fails with
// "voice_download_cancelled".
CommandOutcome cancel_voice_install_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
