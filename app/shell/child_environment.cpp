#include "shell/child_environment.h"

#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/platform_names.h"

namespace tesselin::shell {
namespace {

std::optional<std::string> non_empty_var(std::string_view name) {
  auto value = platform::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> user_home_dir() {
  if (auto home = non_empty_var("HOME")) return std::filesystem::path(*home);
  if (auto profile = non_empty_var("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

std::filesystem::path roaming_app_data_path(const std::filesystem::path& home,
                                            const std::filesystem::path& relative) {
  return platform::data_home(home) / relative;
}

bool is_plain_file(const std::filesystem::path& path) { return platform::is_plain_file(path); }

std::filesystem::path runtime_node_exe_path(const std::filesystem::path& runtime_root) {
  return runtime_root / std::filesystem::path(platform::kRuntimeNodeExecutable);
}

std::optional<std::filesystem::path> runtime_root_from_exe(const std::filesystem::path& exe) {
  if (!exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  return exe.parent_path();
}

void pass_system_root_env(platform::ChildSpec& child) {
  for (std::string_view name : {"SYSTEMROOT", "SYSTEMDRIVE"}) {
    if (auto value = platform::env_var(name)) {
      child.environment.push_back(std::string(name) + "=" + *value);
    }
  }
}

std::vector<std::filesystem::path> home_tool_path_list(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> folders;
  folders.push_back(home / ".ostrel" / "bin");
  // npm reads its configuration variables without regard to case.
  auto prefix = non_empty_var("npm_config_prefix");
  if (!prefix) prefix = non_empty_var("NPM_CONFIG_PREFIX");
  if (prefix) folders.push_back(std::filesystem::path(*prefix) / "bin");
  folders.push_back(home / ".local" / "bin");
  return folders;
}

std::vector<std::filesystem::path> windows_tool_path_list() {
  std::vector<std::filesystem::path> folders;
  for (std::string_view folder : platform::kSystemToolFolders) folders.emplace_back(folder);
  return folders;
}

}  // namespace tesselin::shell
