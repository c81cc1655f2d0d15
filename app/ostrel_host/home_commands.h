// Opening, adopting, creating and copying an Ostrel home: the home commands below the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_client.h"
#include "ostrel_host/ostrel_host_state.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

inline constexpr std::string_view kHomeBusySentence =
    "Tesselin is still working in your current Ostrel home. Wait for it to finish, then try "
    "again.";
inline constexpr std::string_view kUserNameSentence =
    "Your Ostrel name must use lowercase letters, digits and single hyphens, up to 80 "
    "characters.";
inline constexpr std::string_view kChooseHomeFolderSentence =
    "Choose a folder for your Ostrel home.";

// What the home commands need of the application around them. The desktop fills it in
// while it holds the desktop command lock, which it keeps until the answer is ready, so
// no two home commands ever overlap.
struct HomeCommandEnvironment {
  OstrelHostState& host;
  const OstrelHostConfig& config;
  // The application data folder, made and checked against this build's identity.
  std::filesystem::path app_data_root;
  // The user's profile folder, or the shell's own text for its failure.
  std::function<support::Result<std::filesystem::path, std::string>()> profile_folder;
  // True while a Pi turn, a compaction or a Journey lifecycle operation runs anywhere.
  std::function<bool()> work_in_flight;
  // A build of the development channel keeps away from the developer's own homes.
  bool development_channel = false;
  // Where the WSL file share is mounted; nothing where the system has none.
  std::optional<std::filesystem::path> wsl_share_root;
};

// A change of the bound home: done, or the sentence for the user. Whoever asked reads the
// new binding's status afterwards.
using HomeSwitch = support::Result<void, std::string>;

// Binds the marked home at `home_path` once its database reads as current. Nothing is
// written unless every check passed, so a refusal leaves the earlier binding in force.
HomeSwitch switch_bound_home(HomeCommandEnvironment& environment, std::string_view home_path);

HomeSwitch bind_ostrel_home(HomeCommandEnvironment& environment, std::string_view home_path);
// The host's inspection, unchanged; binds nothing.
support::Result<nlohmann::json, std::string> inspect_home_for_adoption(
    HomeCommandEnvironment& environment, std::string_view home_path);
HomeSwitch adopt_ostrel_home(HomeCommandEnvironment& environment, std::string_view home_path,
                             const std::vector<std::string>& expected_pending);
HomeSwitch create_ostrel_home(HomeCommandEnvironment& environment, std::string_view user_name,
                              std::optional<std::string_view> folder);
// Answers the copy's path as text.
support::Result<std::string, std::string> copy_wsl_home_to_windows(
    HomeCommandEnvironment& environment, std::string_view home_path);

// The new home's path: the name is checked before the folder.
support::Result<std::filesystem::path, std::string> plan_new_home_path(
    const std::filesystem::path& profile_folder, std::optional<std::string_view> folder,
    std::string_view user_name);

bool is_ostrel_user_name(std::string_view name);

// A development build refuses a path inside the developer's own homes.
support::Result<void, std::string> check_development_home(bool development_channel,
                                                          std::string_view path);

std::string adoption_error_text(const OstrelHostError& error, std::string_view home_path);
std::string home_creation_error_text(const OstrelHostError& error,
                                     const std::filesystem::path& new_home);

}  // namespace tesselin::ostrel_host
