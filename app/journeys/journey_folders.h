// A Journey's working folder: the folder configured for it when that passes the checks,
// else a default folder that the application owns, <profile>/Ostrel Journeys/<journeyId>.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kDefaultJourneysFolderName = "Ostrel Journeys";

// The reasons a configured folder is refused; each completes a sentence that begins with
// the folder.
inline constexpr std::string_view kNoFolder = "has no folder";
inline constexpr std::string_view kNotAbsolute = "is not an absolute path";
inline constexpr std::string_view kDoesNotExist = "does not exist";
inline constexpr std::string_view kNotAFolder = "is not a folder";
inline constexpr std::string_view kInsideOstrelHome = "is inside your Ostrel home";
inline constexpr std::string_view kInsideReservedFolder =
    "is inside a folder that Tesselin or Pi keeps for itself";

// The folders a Journey folder is checked against: the bound home, and the folders whose
// files Pi must not work among (the application data folder, the host runtime folder,
// Pi's agent folder). Any of them may be missing from the disk.
struct JourneyFolderLimits {
  std::filesystem::path ostrel_home;
  std::vector<std::filesystem::path> reserved;
};

// The text in double quotes, with a quote, a backslash and control characters escaped, as
// a debug rendering of a string shows it (the sentences that name a refused id).
std::string debug_quoted(std::string_view text);

// The id as one folder name: 1 to 128 bytes, not starting with ".", only Unicode letters
// and digits, "-", "." and "_". Else "Journey id \"...\" cannot name a folder.".
support::Result<void, std::string> check_journey_folder_name(std::string_view journey_id);

// "\\?\UNC\server\share" becomes "\\server\share" and "\\?\C:\x" becomes "C:\x"; any
// other text is answered unchanged.
std::string strip_verbatim_prefix(std::string text);

// The path made canonical through the file system (it must exist), without a verbatim
// prefix; the failure is the system's text.
support::Result<std::filesystem::path, std::string> canonicalize_without_verbatim_prefix(
    const std::filesystem::path& path);

// The canonical folder, or the reason it cannot be a Journey's folder. Reads the disk,
// creates nothing.
support::Result<std::filesystem::path, std::string_view> check_chosen_journey_folder(
    const std::filesystem::path& path, const JourneyFolderLimits& limits);

struct ConfiguredJourneyFolder {
  std::filesystem::path folder;  // canonical
};
struct DefaultJourneyFolder {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> configured;  // as it was passed in
  std::string_view reason;
};
using JourneyFolderCandidate = std::variant<ConfiguredJourneyFolder, DefaultJourneyFolder>;

// The configured folder when it passes; else the default one, whose name the id must be
// able to give (only then is the name checked, so a long id with a good folder still works).
support::Result<JourneyFolderCandidate, std::string> journey_folder_candidate(
    std::string_view journey_id, const std::optional<std::filesystem::path>& configured,
    const JourneyFolderLimits& limits, const std::filesystem::path& profile_folder);

struct ResolvedJourneyFolder {
  std::filesystem::path folder;
  // Only when a configured folder was refused: what the user is told for the turn.
  std::optional<std::string> warning;
};

// The candidate's folder, the default one made (the root, then the Journey's folder, one
// level each, never through a link) when it is missing.
support::Result<ResolvedJourneyFolder, std::string> ensure_journey_folder(
    std::string_view journey_id, const std::optional<std::filesystem::path>& configured,
    const JourneyFolderLimits& limits, const std::filesystem::path& profile_folder);

// What resolve_journey_folder works from.
struct JourneyFolderContext {
  std::filesystem::path app_data_root;
  // The user's profile folder, or the reason it is unknown.
  support::Result<std::filesystem::path, std::string> profile_folder;
  JourneyFolderLimits limits;
  // Refreshes the local registry from the host; true when a new one was published.
  std::function<bool()> refresh_registry;
};

// The Journey's working folder for a Pi run (create on: it exists on return) or for a look
// at it (create off: nothing is made). A Journey without a usable configured folder asks
// the host once for a fresher registry before it settles for the default folder.
support::Result<ResolvedJourneyFolder, std::string> resolve_journey_folder(
    const JourneyFolderContext& context, std::string_view journey_id, bool create);

}  // namespace tesselin::journeys
