// Copying an Ostrel home that lives inside WSL into a verified folder of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::ostrel_home {

// The folder in the user's profile folder that holds copied and new homes.
inline constexpr std::string_view kCopiesFolderName = "Ostrel Homes";

inline constexpr std::string_view kNotAWslHomeSentence =
    "Only an Ostrel home inside WSL is copied this way.";
inline constexpr std::string_view kWslHomeChangedSentence =
    "The home in WSL changed while it was being copied, so the copy was dropped. Close the "
    "Ostrel in WSL and try again.";

// "{path} already holds copies of this home. Remove one, then try again."
std::string copies_already_taken_text(const std::filesystem::path& copies_folder);

// A path through the WSL file share: \\wsl$\<distribution>\... or //wsl.localhost/...
struct WslHomePath {
  std::string distribution;
  // The folders below the distribution's root, in order; none for the root itself.
  std::vector<std::string> components;

  friend bool operator==(const WslHomePath&, const WslHomePath&) = default;
};

// Two leading separators, both "\" or both "/"; then "wsl$" or "wsl.localhost" in any ASCII
// letter case; then a non-empty distribution name; the rest may use either separator. A
// component "." or ".." or one holding NUL makes the text no WSL path, so the folder it
// names always lies inside the distribution.
std::optional<WslHomePath> parse_wsl_home_path(std::string_view text);

// Where the path is reached below the share root: <root>/<distribution>/<components...>.
std::filesystem::path wsl_share_path(const std::filesystem::path& share_root,
                                     const WslHomePath& path);

// The first of name, name-wsl, name-wsl-2 ... name-wsl-9 in the copies folder at which
// nothing exists, where name is the home path's last component; nothing when all ten are
// taken or the last component is not a valid Unicode name.
std::optional<std::filesystem::path> pick_wsl_copy_destination(
    const std::filesystem::path& copies_folder, const std::filesystem::path& home_path);
// The same for a parsed path; the distribution's root itself names no home, so nothing.
std::optional<std::filesystem::path> pick_wsl_copy_destination(
    const std::filesystem::path& copies_folder, const WslHomePath& home_path);

// What the tree copy read from one of the database files it hashes again at the end.
struct WslCopyDigest {
  std::filesystem::path source;
  std::array<std::uint8_t, 32> sha256;
};

// Points at which tests change the world in the middle of a copy.
struct WslCopyHooks {
  // After every file is copied and checked, before the database files are hashed again.
  std::function<void()> after_tree_copied_for_testing;
  // After the verification, just before the copy is moved into place.
  std::function<void()> before_publish_for_testing;
};

// Copies the home at source, without its "backups" and ".ostrel-desktop" folders, into a
// hidden staging folder beside destination; reads back and compares every file, checks
// that the database did not change meanwhile, and only then moves the whole copy to
// destination, which must not exist and is never replaced. On failure nothing is left
// behind and the answer is the sentence for the page.
support::Result<void, std::string> copy_wsl_home(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 const WslCopyHooks& hooks = {});

}  // namespace tesselin::ostrel_home
