// The append outbox's delivery commands: an item into the bound home, and its
// acknowledgement once the home's receipt and the dedicated conversation both show it.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// itemId, runAuthority: any queued item of this run; answers the home's accepted receipt.
CommandOutcome append_ostrel_outbox_item_command(CommandContext& context, const CommandArgs& args);

// itemId, journeyId: a Pi-backed item, delivered without a run.
CommandOutcome deliver_pi_backed_ostrel_outbox_item_command(CommandContext& context,
                                                            const CommandArgs& args);

// itemId, conversationId, runAuthority: {"status": "acknowledged" | "already_acknowledged"}.
CommandOutcome acknowledge_ostrel_append_item_command(CommandContext& context,
                                                      const CommandArgs& args);

// journeyId: settles the Journey's open turns from their Pi sessions, probes, and answers
// the Journey's outbox listing.
CommandOutcome reconcile_pi_backed_ostrel_delivery_debt_command(CommandContext& context,
                                                                const CommandArgs& args);

}  // namespace tesselin::desktop
