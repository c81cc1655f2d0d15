// Installing a release beside the running one: the install's layout, the staging of a
// downloaded and verified archive, the switch in one rename, and the removal of the
// previous version once the new one has started.
//
// An install is a folder R holding "versions/<version>/" (the program "tesselin", its
// "ostrel-host" runtime and "release.json", as the release archive carries them) and the
// link "current" -> "versions/<version>"; the program is started as R/current/tesselin.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_download.h"
#include "support/result.h"
#include "updater/update_manifest.h"

namespace tesselin::updater {

inline constexpr std::string_view kCurrentLinkName = "current";
inline constexpr std::string_view kVersionsFolderName = "versions";
inline constexpr std::string_view kProgramFileName = "tesselin";
inline constexpr std::string_view kReleaseRecordName = "release.json";
inline constexpr std::string_view kReleaseProduct = "Tesselin for Ostrel";

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path current_link;  // R/current
  std::filesystem::path versions;      // R/versions
  std::string running_name;            // the running version's folder name
  // What the restart starts: R/current/tesselin.
  std::filesystem::path launcher() const { return current_link / kProgramFileName; }
};

// The layout the running program's folder (its real path) sits in: R/versions/<name>/ with
// R/current naming it. Fails with "update_not_installed" for a program run from anywhere
// else (a build folder).
support::Result<InstallLayout> locate_install(const std::filesystem::path& program_folder);

// What the release archive's "release.json" says of itself.
struct ReleaseRecord {
  std::string version;
  std::string target;
};
// {"schemaVersion": "1.0.0", "product", "version", "target"}, nothing else, at most 4 KiB.
// Error: "update_release_invalid".
support::Result<ReleaseRecord> read_release_record(const std::filesystem::path& file);

struct InstallProgress {
  enum class Kind { started, progress, finished } kind = Kind::started;
  std::uint64_t bytes = 0;  // started: the archive's size; progress: the new bytes
};

struct InstallRequest {
  UpdateManifest manifest;
  std::string running_version;
  std::string target;
  std::string public_key;
  platform::TrustedAuthorities authorities{};
  platform::DownloadPolicy policy{};
  // Set while the archive downloads, it stops the download and the install.
  const std::atomic<bool>* cancel = nullptr;
  // Tests only: where to connect instead of the address's own ("HOST:PORT:ADDRESS:PORT").
  std::optional<std::string> connect_to_for_testing{};
  // On the installing thread; it must not throw.
  std::function<void(const InstallProgress&)> on_progress{};
};

// Downloads the release archive into R/versions, checks its size and signature, unpacks it
// beside the running version, checks that it is the release the manifest names, and only
// then points R/current at it in one rename. Anything short of that replaces nothing and
// leaves nothing of the attempt behind. Error codes:
//   update_not_newer          the manifest's version is not above the running one
//   update_key_invalid        the configured key is not a key
//   update_signature_invalid  the manifest's signature is not a signature
//   update_unreachable        no answer from the server
//   update_status             the server answered with a failure
//   update_interrupted        the download was cut off
//   update_too_slow           the download came slower than the policy's floor
//   update_deadline           the download did not end within the policy's deadline
//                             (context: the seconds it was given)
//   update_cancelled          the cancel flag was set during the download
//   update_size_mismatch      the archive is not the size the manifest names
//   update_wrong_key          the archive was signed with another key
//   update_bad_signature      the archive is not what was signed
//   update_archive_invalid    the archive cannot be unpacked, or holds what no release holds
//   update_release_mismatch   the release in the archive is not the manifest's version or
//                             this target, or has no program
//   update_no_space           the disk is full, or too full for the archive or what it
//                             unpacks to (context: "needed=<bytes> free=<bytes>")
//   update_io                 any other failure of the system
support::Status install_update(const InstallLayout& layout, const InstallRequest& request);

// After the running version has started: when it is the one R/current names, the other
// versions and whatever an interrupted install left in R/versions go. A version started
// from its own folder while another is current removes nothing.
void settle_after_start(const InstallLayout& layout);

}  // namespace tesselin::updater
