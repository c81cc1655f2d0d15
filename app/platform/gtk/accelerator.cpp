/*
 * Turns a shortcut written as names joined by '+' into GTK accelerator syntax, so
 * "CmdOrCtrl+Shift+F5" becomes "<Primary><Shift>F5". gtk_accelerator splits the text, maps the
 * last part through key and those before it through modifier, and joins the results in input
 * order. Names match without regard to ASCII case. One unknown part makes the whole result
 * nullopt, never a partial accelerator.
 */
#include "platform/gtk/accelerator.h"
#include "support/unicode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace tesselin::platform::gtk {
namespace {

// The returned view points into a static table of literals, so it stays valid after the call.
std::optional<std::string_view> modifier(std::string_view part) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kModifiers{{
      {"cmdorctrl", "<Primary>"},
      {"commandorcontrol", "<Primary>"},
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"altgr", "<Mod5>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"cmd", "<Super>"},
      {"command", "<Super>"},
  }};
  const std::string name = support::to_ascii_lower(part);
  for (const auto& [key, gtk] : kModifiers) {
    if (name == key) return gtk;
  }
  return std::nullopt;
}

std::optional<std::string> key(std::string_view part) {
  if (part.size() == 1) {
    // std::isalnum and std::tolower are undefined for negative values, which a plain char may
    // hold.
    const unsigned char c = static_cast<unsigned char>(part[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    static constexpr std::array<std::pair<char, std::string_view>, 22> kPunctuation{{
        {',', "comma"},       {'.', "period"},      {'-', "minus"},        {'=', "equal"},
        {'/', "slash"},       {'\\', "backslash"},  {';', "semicolon"},    {'\'', "apostrophe"},
        {'`', "grave"},       {'[', "bracketleft"}, {']', "bracketright"}, {'!', "exclam"},
        {'@', "at"},          {'#', "numbersign"},  {'$', "dollar"},       {'%', "percent"},
        {'^', "asciicircum"}, {'&', "ampersand"},   {'*', "asterisk"},     {'(', "parenleft"},
        {')', "parenright"},  {'~', "asciitilde"},
    }};
    for (const auto& [ch, name] : kPunctuation) {
      if (c == static_cast<unsigned char>(ch)) return std::string(name);
    }
    return std::nullopt;
  }
  const std::string name = support::to_ascii_lower(part);
  if (name.size() >= 2 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(name.substr(1));
    // "f5" gives "F5", while "f0", "f05" and "f25" are refused. A lone "f" was already taken as a
    // letter above.
    if (number >= 1 && number <= 24 && name[1] != '0') return "F" + name.substr(1);
    return std::nullopt;
  }
  // '+' is the separator and never arrives here as a character, so that key has to be spelled
  // "plus".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNamed{{
      {"plus", "plus"},
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"printscreen", "Print"},
      {"volumeup", "XF86AudioRaiseVolume"},
      {"volumedown", "XF86AudioLowerVolume"},
      {"volumemute", "XF86AudioMute"},
  }};
  for (const auto& [from, to] : kNamed) {
    if (name == from) return std::string(to);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start);
    // For the last part plus is npos, and substr cuts the oversized length to the end of the text.
    // At least one part is pushed, so parts.back() is valid even for empty input.
    parts.push_back(accelerator.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string out;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto gtk = modifier(parts[i]);
    // Duplicates are found by GTK name, so "Cmd+Super+A" is refused: both give <Super>.
    if (!gtk || std::ranges::find(seen, *gtk) != seen.end()) return std::nullopt;
    seen.push_back(*gtk);
    out += *gtk;
  }
  // The last part must be a key: "Ctrl+Shift" and a trailing '+' both end in nullopt.
  const auto last = key(parts.back());
  if (!last) return std::nullopt;
  return out + *last;
}

}  // namespace tesselin::platform::gtk
