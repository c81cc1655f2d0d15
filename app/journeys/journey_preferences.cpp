/*
 * Loads and saves the page's preferences as one text whose meaning is not looked at here; loading
 * checks only its size and its UTF-8. Both calls first resolve the path and stop with that error
 * if they cannot. Both can move the stored file aside, loading on bad UTF-8 and saving on request,
 * so that a later write does not cost the user those bytes.
 */
#include "journeys/journey_preferences.h"

#include <utility>

#include "journeys/journey_store_files.h"
#include "platform/files.h"
#include "platform/set_aside.h"
#include "support/unicode.h"

namespace tesselin::journeys {

namespace fs = std::filesystem;

support::Result<fs::path, std::string> journey_preferences_path(const fs::path& app_data_root) {
  auto folder = journey_home_data_dir(app_data_root);
  if (!folder) return std::unexpected(std::move(folder).error());
  return *folder / kJourneyPreferencesFileName;
}

support::Result<std::optional<std::string>, std::string> load_journey_preferences(
    const fs::path& app_data_root) {
  auto path = journey_preferences_path(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  auto text = platform::read_file_bounded(*path, kJourneyPreferencesMaxBytes);
  if (!text) {
    // Only this code means that nothing was saved yet; every other read failure is reported as an
    // error.
    if (text.error().code == "file_missing") return std::optional<std::string>();
    return std::unexpected("Could not load Journey preferences: " + file_error_text(text.error()));
  }
  if (!support::is_valid_utf8(*text)) {
    // The page's next save would write over a file it was never shown: the user's bytes
    // are kept beside it, and the load says why it read none.
    static_cast<void>(platform::set_aside(*path));
    return std::unexpected(std::string("Could not load Journey preferences: ") +
                           std::string(kNotUtf8));
  }
  return std::optional<std::string>(std::move(*text));
}

support::Result<void, std::string> save_journey_preferences(const fs::path& app_data_root,
                                                            std::string_view payload,
                                                            bool set_aside_unread) {
  auto path = journey_preferences_path(app_data_root);
  if (!path) return std::unexpected(std::move(path).error());
  // The folder may not exist before the first save, and the staged write needs it.
  if (auto made = platform::ensure_folder_tree(path->parent_path()); !made) {
    return std::unexpected("Could not create preferences storage directory: " +
                           file_error_text(made.error()));
  }
  // Checked before anything is moved aside, so an oversized payload leaves the stored file in
  // place. Exactly 16,777,216 bytes still pass.
  if (payload.size() > kJourneyPreferencesMaxBytes) {
    return std::unexpected(std::string(
        "Could not save Journey preferences: they are larger than Tesselin keeps (16 MiB)."));
  }
  // With no file there is nothing to keep, and the save goes straight to the write.
  if (set_aside_unread && platform::inspect_entry(*path) != platform::EntryKind::missing) {
    if (auto moved = platform::set_aside(*path); !moved) {
      return std::unexpected(
          "Could not save Journey preferences: the file Tesselin could not use was not set "
          "aside: " +
          file_error_text(moved.error()));
    }
  }
  // If this fails after a move aside, the earlier text is still there under its set-aside name.
  if (auto written = platform::write_file_staged(*path, payload); !written) {
    return std::unexpected("Could not save Journey preferences: " +
                           file_error_text(written.error()));
  }
  return {};
}

}  // namespace tesselin::journeys
