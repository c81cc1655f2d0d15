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

// Where the installer moves an install folder while it puts the replacement in its place:
// ".previous-<name>" beside it.
std::filesystem::path install_aside_path(const std::filesystem::path& install);

// An installer run stopped between the two renames of its swap leaves no install folder and
// the working install aside: this puts it back when the folder is missing and a real folder
// is aside, and does nothing otherwise. Callers hold their install claim, so none of this
// program's installs is half-way; an installer left running by an earlier run of the program
// cannot be harmed either, since a rename never replaces the folder it may have put back.
void restore_interrupted_install(const std::filesystem::path& install);

// The top-level member key of an object when it is a string; nothing otherwise.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

}  // namespace tesselin::toolchain
