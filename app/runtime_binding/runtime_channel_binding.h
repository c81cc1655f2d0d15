// The runtime binding: what every Pi run, companion host call and install of this build
// starts from, resolved afresh each time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/runtime_channel.h"

namespace tesselin::runtime_binding {

// Owned by the caller; nothing in it is shared.
struct RuntimeChannelBinding {
  // The bound Ostrel home: children get it as their working folder and OSTREL_HOME.
  std::filesystem::path ostrel_home;
  std::string home_id;
  std::filesystem::path db_path;
  // Canonical, from the Pi toolchain.
  std::filesystem::path pi_cli;
  std::filesystem::path node;
  // The folder holding `node`.
  std::filesystem::path node_bin;
  // As user_home_dir answers it, not canonicalized.
  std::filesystem::path home_dir;
  // The host runtime's bin folder, only when it holds the companion command shim.
  std::optional<std::filesystem::path> ostrel_cli_bin;
  std::string product_name;
  std::string bundle_identifier;
  shell::RuntimeChannel channel = shell::RuntimeChannel::user;
};

// The home's user name: a new home's folder is named after its user, so the folder's last
// name is it (empty when the path has none). Children and the setup screen read the same.
inline std::string home_user_name(const std::filesystem::path& home) {
  return home.filename().string();
}

}  // namespace tesselin::runtime_binding
