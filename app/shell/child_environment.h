// The pieces every child's environment and paths are built from: the user's home,
// the application data path, runtime paths and the tool folders of a PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tesselin::platform {
struct ChildSpec;
}

namespace tesselin::shell {

// HOME when set and not empty, else USERPROFILE when set and not empty, else nothing.
std::optional<std::filesystem::path> user_home_dir();

// `relative` inside the per-user application data area: $XDG_DATA_HOME when it is set
// to an absolute path, else `home`/.local/share. The platform layer owns the rule, so
// this answers exactly the folder the window shell and the binding use.
std::filesystem::path roaming_app_data_path(const std::filesystem::path& home,
                                            const std::filesystem::path& relative);

// A regular file, not a link, seen without following a link at the entry itself.
// Any failure to look answers false.
bool is_plain_file(const std::filesystem::path& path);

// The Node executable of a runtime folder.
std::filesystem::path runtime_node_exe_path(const std::filesystem::path& runtime_root);

// The folder holding the running executable; nothing when the path has no parent.
std::optional<std::filesystem::path> runtime_root_from_exe(const std::filesystem::path& exe);

// For children whose environment was emptied before start: copies this program's
// SYSTEMROOT and SYSTEMDRIVE into the child's, each only when this program has it
// (an empty value included). Linux programs ignore both; they are passed on so a
// child sees the same as on any other system.
void pass_system_root_env(platform::ChildSpec& child);

// Per-user tool folders for a child's PATH, in order: `home`/.ostrel/bin; npm's global
// bin folder when npm's prefix is configured in the environment; `home`/.local/bin,
// where per-user programs are installed.
std::vector<std::filesystem::path> home_tool_path_list(const std::filesystem::path& home);

// The operating system's own tool folders, in search order.
std::vector<std::filesystem::path> windows_tool_path_list();

}  // namespace tesselin::shell
