// Small checks shared by the readers of per-user install folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tesselin::toolchain {

// True when path is folder or below it, compared by whole components (so "/a/bc" is not
// within "/a/b"). Both should be canonical.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The top-level member key of an object when it is a string; nothing otherwise.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace tesselin::toolchain
