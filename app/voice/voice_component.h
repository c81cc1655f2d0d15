// The voice component on disk: its folder, the installed record, the reader that says
// whether it is installed, damaged or absent, the start probe and the status for the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::voice {

// The build's own pair, which the manifest's executable entry and the record must name.
inline constexpr std::string_view kVoicePlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kVoiceArchitecture = "x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kVoiceArchitecture = "aarch64";
#else
inline constexpr std::string_view kVoiceArchitecture = "unsupported";
#endif

inline constexpr std::string_view kVoiceFolderName = "voice-transcription";
inline constexpr std::string_view kInstalledRecordName = "installed.v1.json";
inline constexpr std::string_view kCurrentFolderName = "current";
inline constexpr std::string_view kTmpFolderName = "tmp";
inline constexpr std::string_view kStagingPrefix = "staging-";
// Beside the record: the digest each installed file was last found to have, with what the
// file was like then, so that a check need not read the file again while it is unchanged.
inline constexpr std::string_view kVerifiedRecordName = "verified.v1.json";

inline constexpr std::string_view kIncompleteMessage =
    "The installed transcription component is incomplete. Remove it and install again.";
inline constexpr std::string_view kCannotStartMessage =
    "The installed transcription component cannot start on this computer. Remove it and "
    "install it again.";
inline constexpr std::string_view kUnsupportedMessage =
    "Local transcription is not available for this platform.";

std::filesystem::path voice_folder(const std::filesystem::path& app_data);
std::filesystem::path voice_component_dir(const std::filesystem::path& app_data);
std::filesystem::path voice_installed_record_path(const std::filesystem::path& app_data);

// Nanoseconds since 1970 in lowercase hexadecimal, "-", this process's id in hexadecimal:
// the name of a staging folder or a recording. Two calls of one process never repeat.
std::string voice_temp_name();
// The process id a temp name carries, when it has the form voice_temp_name makes.
std::optional<std::uint64_t> voice_temp_name_process(std::string_view name);

// 1 to 128 characters, each an ASCII letter, digit, ".", "_" or "-", not starting with ".".
bool is_valid_voice_file_name(std::string_view name);

struct VoiceFileRecord {
  std::string file_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// What "installed.v1.json" holds; written by the install, last.
struct VoiceInstalledRecord {
  std::string component_version;
  VoiceFileRecord executable;
  std::string model_id;
  VoiceFileRecord model;
  std::string installed_at;
};
// One line of compact JSON with its keys in ascending byte order at every level.
std::string installed_record_text(const VoiceInstalledRecord& record);

struct VoiceInstallation {
  std::string component_version;
  std::string model_id;
  std::filesystem::path executable_path;
  std::filesystem::path model_path;
  std::string installed_at;
  std::uint64_t size_bytes = 0;
  // The digests the record names (empty when it names none).
  std::string executable_sha256;
  std::string model_sha256;
};
struct VoiceNotInstalled {};
struct VoiceDamaged {};
using VoiceInstallationRead = std::variant<VoiceNotInstalled, VoiceDamaged, VoiceInstallation>;

// Decides from disk alone; the digests are not computed (see verify_voice_digests).
VoiceInstallationRead read_voice_installation(const std::filesystem::path& app_data,
                                              std::string_view platform,
                                              std::string_view architecture);

// Whether each installed file still has the digest its record names: what is about to
// run is what was installed. A file is read and hashed only when its size, times, inode or
// device differ from when it was last found good (the install finds both good as it writes
// them); a file found good again is noted so. A record without digests fails. With `model`
// false only the executable is checked.
bool verify_voice_digests(const std::filesystem::path& app_data,
                          const VoiceInstallation& installation, bool model = true);

// Notes that the files of "current" named here have these digests as they are now.
// Errors: "voice_component_unavailable".
struct VoiceVerifiedFile {
  std::string file_name;
  std::string sha256;
};
support::Status record_voice_digests(const std::filesystem::path& app_data,
                                     const std::vector<VoiceVerifiedFile>& files);

// How many installed files have been read and hashed by verify_voice_digests so far.
std::uint64_t voice_files_hashed_for_testing();

struct VoiceTranscriptionStatus {
  std::string state;  // "ready", "not_installed", "damaged", "unsupported"
  std::string platform;
  std::string architecture;
  std::string manifest_url;
  std::optional<VoiceInstallation> installation;  // "ready" only
  std::optional<std::string> message;             // "damaged" and "unsupported" only
};

VoiceTranscriptionStatus build_voice_status(const std::filesystem::path& app_data,
                                            std::string_view platform,
                                            std::string_view architecture,
                                            std::string_view manifest_url);
// The status as the page reads it: keys in their fixed order, none of them null.
nlohmann::ordered_json status_to_json(const VoiceTranscriptionStatus& status);
// A ready status turned damaged because its executable cannot start.
void mark_cannot_start(VoiceTranscriptionStatus& status);

// Starts the executable with "-h" in its own folder, every stream on the null device and an
// empty environment: true when it ran and exited by itself (any exit code but the two a
// launcher uses for "cannot run", 126 and 127) within 10 seconds. It is killed after that.
bool probe_voice_executable(const std::filesystem::path& executable);

// Removes the voice folder with everything in it. A voice folder that is a link is
// refused and neither it nor its target is touched.
// Errors: "voice_component_unavailable".
support::Status remove_voice_folder(const std::filesystem::path& app_data);

// One install or removal at a time, in this process: the second is told at once.
class VoiceOperationClaim {
 public:
  // Nothing while another install or removal runs ("voice_component_busy").
  static support::Result<VoiceOperationClaim> take();
  VoiceOperationClaim(VoiceOperationClaim&& other) noexcept : held_(other.held_) {
    other.held_ = false;
  }
  VoiceOperationClaim(const VoiceOperationClaim&) = delete;
  VoiceOperationClaim& operator=(const VoiceOperationClaim&) = delete;
  VoiceOperationClaim& operator=(VoiceOperationClaim&&) = delete;
  ~VoiceOperationClaim();

 private:
  VoiceOperationClaim() : held_(true) {}
  bool held_;
};

}  // namespace tesselin::voice
