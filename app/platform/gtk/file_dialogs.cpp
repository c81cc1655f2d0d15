/*
 * Gets files or a folder from the user through GTK's native chooser, or from a file of scripted
 * answers. The public methods ask scripted_answer() first and open run_chooser() when no script is
 * in use. The scripted result has two levels: an empty outer optional means there is no script, an
 * empty inner one means a cancelled dialog. answered_ counts the scripted dialogs of this object
 * and picks the line to read, so the answers depend on the order of calls.
 */
#include "platform/gtk/file_dialogs.h"

#include <sstream>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "support/json_reader.h"

namespace tesselin::platform::gtk {
namespace {

constexpr std::string_view kDialogAnswersVariable = "TESSELIN_DIALOG_ANSWERS_FOR_TESTING";

// Runs one native dialog to its end and returns the chosen paths, or nothing unless it was
// accepted. gtk_native_dialog_run() spins a nested main loop, so other events can be handled
// before this returns.
std::optional<std::vector<std::filesystem::path>> run_chooser(GtkWindow* parent,
                                                              std::string_view title,
                                                              GtkFileChooserAction action,
                                                              bool multiple,
                                                              const FileFilter* filter = nullptr) {
  // GTK needs a terminated string, which a string_view does not promise.
  const std::string text(title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      text.c_str(), parent, action,
      action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (filter != nullptr) {
    // The chooser takes ownership of the filter.
    GtkFileFilter* kinds = gtk_file_filter_new();
    gtk_file_filter_set_name(kinds, filter->name.c_str());
    for (const std::string& extension : filter->extensions) {
      std::string pattern = "*.";
      // Builds a pattern that matches either letter case: "mp3" becomes "*.[mM][pP]3", since a
      // character without case goes in unchanged.
      for (char c : extension) {
        const char lower = g_ascii_tolower(c);
        const char upper = g_ascii_toupper(c);
        if (lower == upper) {
          pattern.push_back(c);
        } else {
          pattern += std::string{'[', lower, upper, ']'};
        }
      }
      gtk_file_filter_add_pattern(kinds, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), kinds);
  }
  std::optional<std::vector<std::filesystem::path>> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* node = names; node != nullptr; node = node->next) {
      chosen->emplace_back(static_cast<const char*>(node->data));
    }
    // Both the list and the names in it belong to the caller.
    g_slist_free_full(names, g_free);
  }
  g_object_unref(chooser);
  return chosen;
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> FileDialogs::choose_files(GtkWindow* parent,
                                                                            std::string_view title,
                                                                            bool multiple) {
  // A scripted cancel is a set outer optional, so it is returned here and opens no dialog.
  if (auto answer = scripted_answer()) return *answer;
  return run_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, multiple);
}

std::optional<std::filesystem::path> FileDialogs::choose_folder(GtkWindow* parent,
                                                                std::string_view title) {
  auto chosen = scripted_answer();
  if (!chosen) chosen = run_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
  // The outer optional is set by now, so this looks at the inner one: a cancel and an empty list
  // both give nothing.
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  return (*chosen)->front();
}

std::optional<std::filesystem::path> FileDialogs::choose_file(GtkWindow* parent,
                                                              std::string_view title,
                                                              const FileFilter& filter) {
  auto chosen = scripted_answer();
  if (!chosen) chosen = run_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, false, &filter);
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  return (*chosen)->front();
}

// The test seam: the next line of the answers file, when one is named.
std::optional<std::optional<std::vector<std::filesystem::path>>> FileDialogs::scripted_answer() {
  const auto file = env_var(kDialogAnswersVariable);
  if (!file || file->empty()) return std::nullopt;
  // Counted before the file is read, so a dialog whose answer turns out missing or unreadable uses
  // up its turn too.
  const std::size_t index = answered_++;
  // Returning this sets the outer optional with nothing inside, which callers read as a cancel and
  // not as "no script".
  std::optional<std::vector<std::filesystem::path>> none;
  auto text = read_file_bounded(*file, 1 << 20);
  if (!text) return none;
  std::istringstream lines(*text);
  std::string line;
  // Reads from the top each time: for index 2 it takes three lines and keeps the third.
  for (std::size_t i = 0; i <= index; ++i) {
    if (!std::getline(lines, line)) return none;
  }
  auto value = support::parse_json_strict(line);
  if (!value || !value->is_array()) return none;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return none;
    paths.emplace_back(entry.get<std::string>());
  }
  return paths;
}

}  // namespace tesselin::platform::gtk
