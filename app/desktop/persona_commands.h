// The page's persona commands and the persona names it shows without asking the host.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Each holds the desktop command lock for its whole run, the host request included.
CommandOutcome list_personas_command(CommandContext& context, const CommandArgs& args);
CommandOutcome read_persona_command(CommandContext& context, const CommandArgs& args);
CommandOutcome create_persona_command(CommandContext& context, const CommandArgs& args);
CommandOutcome update_persona_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_persona_deletion_command(CommandContext& context, const CommandArgs& args);
CommandOutcome delete_persona_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_persona_names_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
