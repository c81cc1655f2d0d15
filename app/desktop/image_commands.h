// The page's picture commands: the user avatar, a Journey's picture and a persona's, each
// imported through a file dialog, loaded as a data URL and removed; a persona may also take
// one of the built-in medals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_args.h"

namespace tesselin::desktop {

// The import commands show their dialog before the desktop command lock is taken, and read
// and normalize the chosen picture without it too: a dialog left open, or a large picture,
// holds up no other command. The lock is taken for what touches the store, and every check
// made before the dialog is made again under it. The other commands hold the lock for
// their whole run.
CommandOutcome import_user_avatar_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_user_avatar_command(CommandContext& context, const CommandArgs& args);
CommandOutcome remove_user_avatar_command(CommandContext& context, const CommandArgs& args);
CommandOutcome import_journey_custom_image_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome load_journey_custom_image_command(CommandContext& context, const CommandArgs& args);
CommandOutcome remove_journey_custom_image_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome import_persona_image_command(CommandContext& context, const CommandArgs& args);
CommandOutcome choose_persona_medal_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_persona_images_command(CommandContext& context, const CommandArgs& args);
CommandOutcome remove_persona_image_command(CommandContext& context, const CommandArgs& args);

// A built-in medal's picture as the program carries it (the page's own copy, embedded), or
// nothing for an id that is not a medal's.
std::optional<std::string> builtin_persona_medal_png(std::string_view medal);

}  // namespace tesselin::desktop
