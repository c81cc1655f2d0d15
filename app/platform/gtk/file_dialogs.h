// The file and folder choosers, or the answers a test scripted for them.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace tesselin::platform::gtk {

// With TESSELIN_DIALOG_ANSWERS_FOR_TESTING set to a file, no dialog opens: each takes the
// next line of that file (a JSON array of paths; null, anything else or a missing line
// for a cancel).
class FileDialogs {
 public:
  // Modal on `parent` when there is one; nothing when the dialog was cancelled.
  std::optional<std::vector<std::filesystem::path>> choose_files(GtkWindow* parent,
                                                                 std::string_view title,
                                                                 bool multiple);
  std::optional<std::filesystem::path> choose_folder(GtkWindow* parent, std::string_view title);
  // One file, offered through the filter's extensions (in either letter case).
  std::optional<std::filesystem::path> choose_file(GtkWindow* parent, std::string_view title,
                                                   const FileFilter& filter);

 private:
  std::optional<std::optional<std::vector<std::filesystem::path>>> scripted_answer();

  std::size_t answered_ = 0;
};

}  // namespace tesselin::platform::gtk
