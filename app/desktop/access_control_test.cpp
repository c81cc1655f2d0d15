/*
 * Checks the gate by direct calls, with no window or shell running. The helper's defaults are the
 * main window and the program's own origin, so a test names only what it varies.
 */
#include "desktop/access_control.h"

#include "desktop/plugin_commands.h"

#include <gtest/gtest.h>

namespace tesselin::desktop {
namespace {

platform::PageCall page_call(std::string command, std::string label = "main",
                             std::string origin = "tesselin://localhost") {
  platform::PageCall call;
  call.command = std::move(command);
  call.window_label = std::move(label);
  call.origin = std::move(origin);
  return call;
}

TEST(AccessControl, AdmitsExactlyTheGrantedOperations) {
  // The granted side is read from the table itself and follows it, while the refused names are
  // written out by hand, so granting one of them in the table fails this test.
  for (const auto& granted : plugin_operations()) {
    EXPECT_TRUE(admit_page_call(page_call(std::string(granted.name))).has_value()) << granted.name;
  }
  // The last three are near misses, another letter case, a trailing space and the bare prefix, so
  // the lookup has to match the whole name exactly.
  const std::string refused[] = {
      "plugin:window|maximize",
      "plugin:window|minimize",
      "plugin:window|set_size",
      "plugin:window|set_position",
      "plugin:window|set_title",
      "plugin:window|set_always_on_top",
      "plugin:window|destroy",
      "plugin:process|exit",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_html",
      "plugin:app|show",
      "plugin:webview|create_webview",
      "plugin:window|Show",
      "plugin:window|show ",
      "plugin:",
  };
  for (const auto& command : refused) {
    const auto refusal = admit_page_call(page_call(command));
    ASSERT_FALSE(refusal.has_value()) << command;
    EXPECT_EQ(refusal.error(), "Command " + command + " not allowed by ACL");
  }
}

TEST(AccessControl, OnlyTheMainWindowOnOurOwnOrigin) {
  struct Case {
    std::string command;
    std::string label;
    std::string origin;
    bool admitted;
  };
  const Case cases[] = {
      {"confirm_desktop_quit", "main", "tesselin://localhost", true},
      // Own commands are not governed by the window, only by the origin.
      {"confirm_desktop_quit", "other", "tesselin://localhost", true},
      {"no_such_command_at_all", "main", "tesselin://localhost", true},
      {"confirm_desktop_quit", "main", "https://example.test", false},
      {"confirm_desktop_quit", "main", "tesselin://localhost.example.test", false},
      {"confirm_desktop_quit", "main", "", false},
      {"plugin:window|show", "main", "https://example.test", false},
      {"plugin:window|show", "other", "tesselin://localhost", false},
      {"plugin:window|show", "Main", "tesselin://localhost", false},
      {"plugin:window|show", "", "tesselin://localhost", false},
  };
  for (const auto& c : cases) {
    const auto admitted = admit_page_call(page_call(c.command, c.label, c.origin));
    // ASSERT ends the test when the outcome differs, so error() below is read only from a result
    // that failed.
    ASSERT_EQ(admitted.has_value(), c.admitted) << c.command << " " << c.label << " " << c.origin;
    if (!c.admitted) {
      EXPECT_EQ(admitted.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace tesselin::desktop
