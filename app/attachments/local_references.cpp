#include "attachments/local_references.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "journeys/journey_folders.h"
#include "platform/content_types.h"
#include "platform/platform_names.h"
#include "shell/child_environment.h"
#include "shell/external_url.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;

using support::refuse;

std::unexpected<std::string> refuse(std::string_view text, std::string_view reason) {
  return std::unexpected<std::string>(std::string(text) + std::string(reason));
}

std::string with_slashes(std::string_view text) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  return copy;
}

// The names of a path, without the empty one a trailing separator leaves.
std::vector<fs::path> names_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The system's words for why `path` cannot be looked at; a missing entry is not always
// reported as an error by the status calls.
std::string status_reason(const std::error_code& error) {
  if (error) return error.message();
  return std::make_error_code(std::errc::no_such_file_or_directory).message();
}

bool is_regular_file_following_links(const fs::path& path, std::error_code& error) {
  const fs::file_status status = fs::status(path, error);
  if (error) return false;
  return status.type() == fs::file_type::regular;
}

// The components after "~/", or nothing when one of them is no plain name. Repeated
// separators count as one, and a "." after a name is dropped; a leading "." stays and is
// refused, as is "..".
std::optional<std::vector<std::string>> home_relative_components(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= rest.size(); ++at) {
    if (at != rest.size() && rest[at] != '/' && rest[at] != '\\') continue;
    const std::string_view part = rest.substr(start, at - start);
    start = at + 1;
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

support::Result<fs::path, std::string> resolve_home_relative(std::string_view rest,
                                                             const fs::path& home) {
  const auto components = home_relative_components(rest);
  if (!components) return refuse("Home-relative reference contains unsupported path components.");
  auto root = journeys::canonicalize_without_verbatim_prefix(home);
  if (!root) return refuse("Could not resolve current-user home directory: ", root.error());
  fs::path walked = *root;
  for (const std::string& name : *components) {
    walked /= name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(walked, error);
    if (error || status.type() == fs::file_type::not_found) {
      return refuse("Could not inspect home-relative reference: ", status_reason(error));
    }
    if (fs::is_symlink(status)) {
      return refuse("Symbolic-link home-relative references are unsupported.");
    }
  }
  auto canonical = journeys::canonicalize_without_verbatim_prefix(walked);
  if (!canonical) return refuse("Could not open home-relative reference: ", canonical.error());
  if (!path_lies_within(*root, *canonical)) {
    return refuse("Home-relative reference escaped the current-user home directory.");
  }
  std::error_code error;
  if (!is_regular_file_following_links(*canonical, error)) {
    if (error) return refuse("Could not inspect home-relative reference: ", error.message());
    return refuse(kNotAFile);
  }
  return std::move(*canonical);
}

support::Result<fs::path, std::string> resolve_other(std::string_view trimmed,
                                                     const std::optional<std::string>& base) {
  fs::path joined(with_slashes(trimmed));
  if (!joined.is_absolute()) {
    if (!base || support::trim_white_space(*base).empty())
      return refuse(kUnsupportedLocalReference);
    auto folder = journeys::canonicalize_without_verbatim_prefix(*base);
    if (!folder) return refuse("Could not resolve local reference base path: ", folder.error());
    joined = *folder / joined;
  }
  auto canonical = journeys::canonicalize_without_verbatim_prefix(joined);
  if (!canonical) return refuse("Could not open local reference: ", canonical.error());
  std::error_code error;
  if (!is_regular_file_following_links(*canonical, error)) {
    if (error) return refuse("Could not inspect local reference: ", error.message());
    return refuse(kNotAFile);
  }
  return std::move(*canonical);
}

// The kinds of file the desktop hands to a program that runs them rather than to a viewer,
// execute bit or not, as its own MIME database names them: each covers its subclasses
// there (every script language the database knows is a kind of executable, the KDE
// launcher a kind of desktop entry), so the list follows the database, not file names.
constexpr std::array<std::string_view, 23> kRunnableTypes = {
    "application/x-executable",  // programs, shell and other scripts, AppImages
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-shellscript",
    "application/x-desktop",  // .desktop and .kdelnk launchers
    "application/x-java-jnlp-file",
    "application/x-java-archive",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-php",
    "text/tcl",
    "text/vbscript",
    "text/x-ms-regedit",
    // installers
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    // the Windows programs and shortcuts Wine registers itself for
    "application/x-ms-dos-executable",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-mswinurl",
};

// Windows programs, scripts and launchers the database here may not know: Wine adds some of
// their types when it is installed, and then opens them, and the rest a Windows opener runs.
// A type the database does know is refused by its type above; these are refused by name.
bool is_windows_program_name(const fs::path& path) {
  static constexpr std::array<std::string_view, 31> kExtensions = {
      // programs and installers
      ".exe", ".com", ".scr", ".pif", ".cpl", ".msp", ".mst", ".msix", ".msixbundle", ".appx",
      ".appxbundle",
      // scripts the system runs
      ".bat", ".cmd", ".hta", ".vbe", ".jse", ".wsf", ".wsh", ".ps1", ".psm1", ".msc",
      // shortcuts and launchers: each starts what it names
      ".lnk", ".appref-ms", ".application", ".website", ".settingcontent-ms", ".library-ms",
      ".search-ms", ".searchconnector-ms", ".scf", ".xbap"};
  const std::string name = support::to_ascii_lower(path.filename().string());
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view extension) { return name.ends_with(extension); });
}

// True when the file could run when opened; a file whose type cannot be read counts as one.
bool could_run(const fs::path& path) {
  if (is_windows_program_name(path)) return true;
  auto types = platform::file_content_types(path);
  if (!types) return true;
  return std::any_of(types->begin(), types->end(), [](const std::string& type) {
    return std::any_of(kRunnableTypes.begin(), kRunnableTypes.end(), [&](std::string_view kind) {
      return platform::content_type_is_a(type, kind);
    });
  });
}

}  // namespace

bool is_home_relative_reference(std::string_view trimmed) { return trimmed.starts_with("~/"); }

bool is_absolute_reference(std::string_view trimmed) {
  return trimmed.starts_with('/') || trimmed.starts_with('\\');
}

bool path_lies_within(const fs::path& root, const fs::path& path) {
  const auto root_names = names_of(root);
  const auto path_names = names_of(path);
  return root_names.size() <= path_names.size() &&
         std::equal(root_names.begin(), root_names.end(), path_names.begin());
}

support::Result<fs::path, std::string> resolve_local_reference(
    std::string_view reference, const std::optional<std::string>& base, const fs::path& home) {
  const std::string_view trimmed = support::trim_white_space(reference);
  if (trimmed.empty() || reference.find('\0') != std::string_view::npos) {
    return refuse(kUnsupportedLocalReference);
  }
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    return refuse(kUnsupportedLocalReference);
  }
  if (trimmed.starts_with('~')) {
    if (!is_home_relative_reference(trimmed)) return refuse(kUnsupportedLocalReference);
    return resolve_home_relative(trimmed.substr(2), home);
  }
  return resolve_other(trimmed, base);
}

support::Result<fs::path, std::string> resolve_reference_path(
    std::string_view reference, const std::optional<std::string>& base) {
  fs::path home;
  if (is_home_relative_reference(support::trim_white_space(reference))) {
    auto known = shell::user_home_dir();
    if (!known) return refuse(kHomeUnavailable);
    home = std::move(*known);
  }
  return resolve_local_reference(reference, base, home);
}

support::Result<std::vector<std::string>, std::string> inspect_local_references(
    const std::vector<std::string>& references, const std::optional<std::string>& base) {
  const bool oversized =
      references.size() > kMaxInspectedReferences ||
      std::any_of(references.begin(), references.end(), [](const std::string& reference) {
        return reference.size() > kMaxInspectedReferenceBytes;
      });
  if (oversized) return refuse("Local reference inspection exceeds its bounded input.");
  std::vector<std::string> kept;
  for (const std::string& reference : references) {
    if (resolve_reference_path(reference, base)) kept.push_back(reference);
  }
  return kept;
}

support::Result<void, std::string> open_with_system_shell(const fs::path& path) {
  constexpr std::string_view kCannotOpen = "Could not open local reference: ";
  // A full path can never be read by the opener as one of its options.
  if (!path.is_absolute()) return refuse(kCannotOpen, "the path is not a full path.");
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return refuse(kCannotOpen, error.message());
  if (status.type() == fs::file_type::regular) {
    constexpr fs::perms kAnyExecute =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & kAnyExecute) != fs::perms::none || could_run(path)) {
      return refuse(kProgramRefused);
    }
  } else if (status.type() != fs::file_type::directory) {
    return refuse(kCannotOpen, "it is neither a file nor a folder.");
  }

  auto opener = shell::find_desktop_opener();
  if (!opener)
    return refuse(kCannotOpen, std::string(platform::kDesktopOpener) + " was not found.");
  auto started = shell::start_desktop_opener(*opener, path.string());
  if (!started) return refuse(kCannotOpen, started.error());
  return {};
}

support::Result<void, std::string> open_local_reference(std::string_view reference,
                                                        const std::optional<std::string>& base) {
  auto path = resolve_reference_path(reference, base);
  if (!path) return std::unexpected(std::move(path).error());
  std::vector<fs::path> allowed;
  if (auto home = shell::user_home_dir()) {
    if (auto canonical = journeys::canonicalize_without_verbatim_prefix(*home)) {
      allowed.push_back(std::move(*canonical));
    }
  }
  if (base && !support::trim_white_space(*base).empty()) {
    if (auto canonical = journeys::canonicalize_without_verbatim_prefix(*base)) {
      allowed.push_back(std::move(*canonical));
    }
  }
  const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& root) {
    return path_lies_within(root, *path);
  });
  if (!inside) return refuse(kOutsideOpenableFolders);
  return open_with_system_shell(*path);
}

}  // namespace tesselin::attachments
