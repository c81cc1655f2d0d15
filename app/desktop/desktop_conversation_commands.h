// The page's commands on Desktop Conversations and their stores: the catalog, renames and
// titles, composer drafts, the retirement of the legacy parity files.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_desktop_conversation_catalog_command(CommandContext& context,
                                                         const CommandArgs& args);
CommandOutcome rename_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome reconcile_desktop_conversation_catalog_entry_command(CommandContext& context,
                                                                    const CommandArgs& args);
CommandOutcome load_composer_drafts_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_composer_drafts_command(CommandContext& context, const CommandArgs& args);
CommandOutcome retire_legacy_parity_state_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
