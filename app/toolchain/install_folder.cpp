#include "toolchain/install_folder.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tesselin::toolchain {

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  (void)path_at;
  return folder_end == folder.end();
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace tesselin::toolchain
