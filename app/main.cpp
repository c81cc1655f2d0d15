// Process entry: reads the program's own flags and starts the program in the GTK shell.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/run_app.h"
#include "platform/gtk/gtk_window_shell.h"
#include "platform/process_exit.h"

int main(int argc, char** argv) {
  // GTK and GApplication never see our own flags.
  bool automation = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // A restart starts the program as the user did, never under a WebDriver session.
  const std::vector<std::string> restart_args(args.begin() + 1, args.end());
  args.push_back(nullptr);
  auto shell = tesselin::platform::gtk::make_gtk_window_shell(static_cast<int>(args.size()) - 1,
                                                              args.data(), automation);
  std::optional<std::filesystem::path> restart;
  const int code = tesselin::desktop::run_app(
      *shell, {.owns_process = true, .restart = &restart, .restart_args = restart_args});
  if (!restart) return code;
  // The window and the application go first: the program started next must find no
  // running instance to hand over to.
  shell.reset();
  const auto failed = tesselin::platform::replace_process(*restart, restart_args);
  std::fprintf(stderr, "Tesselin could not restart: %s\n", failed.context.c_str());
  return 1;
}
