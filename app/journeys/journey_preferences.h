// The page's Journey preferences, kept per bound home as the exact text the page saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kJourneyPreferencesFileName = "journey-preferences.json";
// Far above what the page writes; a file beyond it is refused rather than read whole.
inline constexpr std::uint64_t kJourneyPreferencesMaxBytes = 16'777'216;

support::Result<std::filesystem::path, std::string> journey_preferences_path(
    const std::filesystem::path& app_data_root);

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The stored text, nothing when there is no file. Only absence is nothing: a file that
// cannot be read fails, so the page never takes it for a first run and saves over it; one
// that is not valid UTF-8 fails too, and is moved aside first, so that no later save
// replaces the user's bytes.
support::Result<std::optional<std::string>, std::string> load_journey_preferences(
    const std::filesystem::path& app_data_root);

// Replaces the stored text with `payload` as a whole, never leaving half of it on disk.
// `set_aside_unread`: the page could not use the stored file (it could not be read, or the
// page refused it), so what is there is first moved aside beside itself as
// "journey-preferences.json.unreadable-<stamp>"; nothing is written when that fails.
support::Result<void, std::string> save_journey_preferences(
    const std::filesystem::path& app_data_root, std::string_view payload,
    bool set_aside_unread = false);

}  // namespace tesselin::journeys
