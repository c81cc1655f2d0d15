// Menu accelerators: the program's "CmdOrCtrl+Q" notation in the terms GTK parses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesselin::platform::gtk {

// "CmdOrCtrl+Shift+Z" -> "<Primary><Shift>z". Modifiers (any case): CmdOrCtrl,
// CommandOrControl, Ctrl, Control, Shift, Alt, Option, AltGr, Super, Meta, Cmd, Command.
// The key is the last part: a letter or digit, F1-F24, a named key (Plus, Space, Tab,
// Enter, Escape, Up, PageDown, ...) or one punctuation character. Nothing for text that
// names no key, repeats a modifier or has an empty part ("Ctrl++" is not "Ctrl+Plus").
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace tesselin::platform::gtk
