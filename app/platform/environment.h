// The program's environment: variables, the home folder, the XDG data folder, our own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tesselin::platform {

// A variable's value; set but empty answers an empty string, unset answers nothing.
std::optional<std::string> env_var(std::string_view name);

// The whole environment as name/value pairs in the process's order, each name once (the
// first occurrence, the one env_var answers). The start of a child's environment.
std::vector<std::pair<std::string, std::string>> environment_snapshot();

// HOME when it is set to an absolute path, else the user's entry in the password database.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when set, non-empty and absolute (the XDG rule ignores a relative one),
// else home/.local/share.
std::filesystem::path data_home(const std::filesystem::path& home);

// data_home/identifier: the application data folder. Every caller asks this one function,
// so they cannot disagree. Nothing when no home folder can be found. The folder is not
// created here (ensure_folder_tree does that). The identifier is a single plain name.
std::optional<std::filesystem::path> application_data_folder(std::string_view identifier);

// The running program's own file, as the system names it.
support::Result<std::filesystem::path> executable_path();

// This process's id, as the system numbers it.
std::int64_t current_process_id();

// The folder through which the file systems of the Windows Subsystem for Linux are reached,
// one folder per distribution below it; nothing where the system has no such share.
std::optional<std::filesystem::path> wsl_share_root();

// `count` bytes from the system's random source, or nothing when it cannot be opened or
// gives fewer bytes than asked for.
std::optional<std::string> random_bytes(std::size_t count);

}  // namespace tesselin::platform
