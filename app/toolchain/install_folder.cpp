/*
 * Holds helpers for install folders: a path test by components, the recovery of an install left
 * aside by a stopped swap, and a tolerant read of a JSON string member.
 */
#include "toolchain/install_folder.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace tesselin::toolchain {

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Stops at the first component that differs, and the folder's end is reached only when all of it
  // matched: "/a/bc" against "/a/b" stops at "b".
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  (void)path_at;
  return folder_end == folder.end();
}

std::filesystem::path install_aside_path(const std::filesystem::path& install) {
  return install.parent_path() / (".previous-" + install.filename().string());
}

void restore_interrupted_install(const std::filesystem::path& install) {
  // Goes on only for a missing install, so an entry that could not be inspected is left alone too.
  if (platform::inspect_entry(install) != platform::EntryKind::missing) return;
  const auto aside = install_aside_path(install);
  if (platform::inspect_entry(aside) != platform::EntryKind::folder) return;
  std::error_code error;
  std::filesystem::rename(aside, install, error);
  if (error) {
    std::fprintf(stderr, "could not put back the install moved aside at %s: %s\n", aside.c_str(),
                 error.message().c_str());
    return;
  }
  // Put back for good, or a power cut would take it aside again.
  (void)platform::sync_folder(install.parent_path());
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace tesselin::toolchain
