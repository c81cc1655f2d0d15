// The what's-new state: the page's release-note document, checked strictly and stored verbatim.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::shell {

// The file in the application data folder.
inline constexpr std::string_view kWhatsNewFileName = "whats-new-state.v1.json";

// The two texts the commands reject with; the page acts on them.
inline constexpr std::string_view kWhatsNewStateInvalid = "whats_new_state_invalid";
inline constexpr std::string_view kWhatsNewStateUnavailable = "whats_new_state_unavailable";

// Documents longer than this many bytes are invalid whatever they hold.
inline constexpr std::size_t kWhatsNewStateMaxBytes = 120'000;

// Fails with kWhatsNewStateInvalid unless `bytes` is a valid document. Keys the format
// does not name are not looked at.
support::Result<void, std::string> check_whats_new_state(std::string_view bytes);

// The stored document's text, unchanged, or nothing when there is no file (also when a
// link there leads nowhere). Errors: kWhatsNewStateUnavailable when the file cannot be
// read as UTF-8 text or is a link, kWhatsNewStateInvalid when it breaks the format (it is
// reported, never repaired or removed).
support::Result<std::optional<std::string>, std::string> load_whats_new_state(
    const std::filesystem::path& app_data_folder);

// Checks `payload` and replaces the stored document with it, byte for byte, creating the
// folder when it is missing. An invalid payload writes nothing (kWhatsNewStateInvalid);
// any other failure is kWhatsNewStateUnavailable, and leaves the previous document in
// place: the payload reaches the file only by the final rename.
support::Result<void, std::string> save_whats_new_state(
    const std::filesystem::path& app_data_folder, std::string_view payload);

}  // namespace tesselin::shell
