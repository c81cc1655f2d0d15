// The window shell on GTK 3 and WebKitGTK: the real application window of the program.
#pragma once

#include <memory>

#include "platform/window_shell.h"

namespace tesselin::platform::gtk {

// The GTK shell. Build it and call run() on the process's main thread; that thread is
// then the event-loop thread. argv is what GTK and GApplication see, with the program's
// own flags (--automation) already removed; it must outlive the shell.
//
// Environment variables it reads:
// - TESSELIN_DEVTOOLS=1: enables the web inspector (right click, Inspect Element), for
//   developers; off otherwise.
// - TESSELIN_DIALOG_ANSWERS_FOR_TESTING=<file>: for tests, file and folder dialogs open
//   nothing and each takes the next line of that file instead: a JSON array of paths
//   (a folder dialog takes the first), or null (or a missing line) for a cancelled dialog.
// - TESSELIN_FIRST_FRAME_PROBE=1: for the start-up benchmark, prints
//   "first-frame-epoch-ms <ms>" on standard error once the entry page has painted.
//
// With `automation` (the program was started with --automation) or AppSettings::automation
// the web context allows a WebDriver session, which gets the main view; closing that view
// ends the program. WebKitWebDriver passes the binary only the args of its
// webkitgtk:browserOptions, so a session names "--automation" there itself.
std::unique_ptr<WindowShell> make_gtk_window_shell(int argc, char** argv, bool automation = false);

}  // namespace tesselin::platform::gtk
