/*
 * Checks the accelerator translation against tables of accepted and refused texts.
 */
#include "platform/gtk/accelerator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tesselin::platform::gtk {
namespace {

// Covers each kind of key: letters change to lower case, while named keys and punctuation take
// GTK's names, so "," becomes "comma" and "Enter" becomes "Return".
TEST(GtkAcceleratorTest, TranslatesTheProgramsNotation) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"CommandOrControl+Shift+Z", "<Primary><Shift>z"},
      {"ctrl+alt+Delete", "<Control><Alt>Delete"},
      {"Super+F12", "<Super>F12"},
      {"F1", "F1"},
      {"CmdOrCtrl+Plus", "<Primary>plus"},
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+-", "<Primary>minus"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"Alt+Enter", "<Alt>Return"},
      {"CmdOrCtrl+1", "<Primary>1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gtk_accelerator(c.from), std::optional<std::string>(c.to)) << c.from;
  }
}

// Near misses of valid input: "F0" and "F25" lie just outside F1-F24, and "F01" has a leading
// zero.
TEST(GtkAcceleratorTest, RefusesWhatNamesNoKey) {
  for (const char* text : {"", "CmdOrCtrl", "CmdOrCtrl+", "Ctrl++", "Hyper+Q", "Ctrl+Ctrl+Q",
                           "CmdOrCtrl+QQ", "F0", "F25", "F01", "+Q", "Ctrl+é"}) {
    EXPECT_EQ(gtk_accelerator(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tesselin::platform::gtk
