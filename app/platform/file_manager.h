// The desktop's file manager, asked to show an item selected, as the session bus names it.
#pragma once

#include <chrono>
#include <filesystem>

#include "support/result.h"

namespace tesselin::platform {

// True when this process's environment names a session bus (DBUS_SESSION_BUS_ADDRESS, or
// the bus socket in the user's runtime folder). Nothing is connected, and no bus is ever
// launched: without one, the file manager cannot be asked.
bool session_bus_named();

// Asks the session's file manager to show the item selected in its folder: connects to the
// session bus named as above and calls org.freedesktop.FileManager1.ShowItems with the
// item's file URI, waiting at most `timeout` for the answer. The path must be absolute; it
// travels as one D-Bus value, never through a command line. Blocks the calling thread.
// Errors: "no_session_bus", "dbus_failed" with GLib's text (no file manager, a refusal, a
// timeout), "file_invalid_name".
support::Status show_item_in_file_manager(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout);

}  // namespace tesselin::platform
