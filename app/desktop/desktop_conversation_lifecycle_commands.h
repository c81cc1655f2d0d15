// The page's commands that create, reset and delete a Desktop Conversation, and the services
// their lifecycle (and the catalog load's recoveries) reach the rest of the program through.
#pragma once

#include <filesystem>

#include "conversations/desktop_conversation_lifecycle.h"
#include "desktop/command_args.h"

namespace tesselin::desktop {

// Whether the command that asks for the services holds the desktop command lock already.
enum class CommandLock { held, not_held };

// What a Desktop Conversation's lifecycle uses of Pi, the host, the registry and the outbox,
// on the application data folder `app_data_root`.
conversations::DesktopConversationServices desktop_conversation_services(
    CommandContext& context, const std::filesystem::path& app_data_root, CommandLock lock);

// Creation and reset take no desktop command lock: they wait on Pi and the host, and the
// Journey's lifecycle reservation keeps other operations of it out. Deletion takes it.
CommandOutcome create_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args);
CommandOutcome restart_desktop_conversation_command(CommandContext& context,
                                                    const CommandArgs& args);
CommandOutcome delete_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args);

}  // namespace tesselin::desktop
