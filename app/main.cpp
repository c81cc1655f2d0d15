// Process entry: reads the program's own flags and starts the program in the GTK shell.
#include <cstring>
#include <vector>

#include "desktop/run_app.h"
#include "platform/gtk/gtk_window_shell.h"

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
  args.push_back(nullptr);
  auto shell = tesselin::platform::gtk::make_gtk_window_shell(static_cast<int>(args.size()) - 1,
                                                              args.data(), automation);
  return tesselin::desktop::run_app(*shell, {.owns_process = true});
}
