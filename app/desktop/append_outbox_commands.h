// The page's commands on the append outbox of the bound home: putting a finished turn in,
// and reading back one Journey's items, conflicts and Journey binding repairs.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Checks the item against the run and its staged turn, puts a legacy item in its Pi-backed
// form, and inserts it; an equal item already there is success.
CommandOutcome enqueue_ostrel_append_item_command(CommandContext& context, const CommandArgs& args);

// The Journey's items, oldest first, each as its seven identifying members.
CommandOutcome list_ostrel_append_outbox_command(CommandContext& context, const CommandArgs& args);

// The Journey's conflict records, then its items the outbox set aside (those already taken
// out of the file, from the set-aside notices, and those a save is still to take out).
CommandOutcome list_ostrel_append_conflicts_command(CommandContext& context,
                                                    const CommandArgs& args);

// The Journey's binding repair records.
CommandOutcome list_ostrel_append_rebinds_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
