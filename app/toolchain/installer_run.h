// One run of the runtime's installer script: the checks before it, the child and its
// event lines, and the sentence a failed run ends with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"

namespace tesselin::toolchain {

// The installer script's name in the runtime folder, and where its pin is.
inline constexpr std::string_view kPiInstallerScriptName = "pi-install.mjs";
inline constexpr std::string_view kPiInstallerPinPointer = "/piInstaller/sha256";

// One progress report, passed through as the script gave it; the payload of the install
// progress events.
struct InstallProgress {
  std::string_view phase;  // "download", "unpack" or "check"
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

// {"phase", "done", "total"} in that order.
nlohmann::ordered_json install_progress_to_json(const InstallProgress& progress);

// A "progress" line's report: a known phase, done and total plain non-negative integers
// (no fraction, exponent or sign), total at least 1 and done at most total. Nothing
// otherwise, and the line is skipped.
std::optional<InstallProgress> parse_install_progress(const nlohmann::json& line);

// Which toolchain a run installs: it decides the wording of every failure.
enum class InstalledProduct { pi, claude_code };

// The sentence for an installer reason code; `log` is the run's install.log, named by the
// sentence of every code without one of its own ("failed" included).
std::string installer_failure_message(InstalledProduct product, std::string_view reason,
                                      const std::filesystem::path& log);

// The run's last word when no outcome settles it: the catch-all sentence of the product.
std::string installer_fallback_message(InstalledProduct product, const std::filesystem::path& log);

// The path of the runtime's installer script when its SHA-256 is the one the pin receipt
// holds at kPiInstallerPinPointer; otherwise the missing-runtime sentence.
support::Result<std::filesystem::path, std::string> verify_pi_installer_script(
    const std::filesystem::path& runtime_root);

// Makes the install root (one level) when nothing is there; a folder there is accepted,
// anything else (a file, a link, even to a folder) is refused, never followed.
support::Result<void, std::string> ensure_install_root_folder(const std::filesystem::path& root);

// How long a run may take. The script is never trusted to end by itself: a download that
// hangs would otherwise hold the install lock until the program quits.
struct InstallerLimits {
  // With no event line for this long the run is ended. The installer detects a stalled
  // download itself (a connection that brings nothing for a minute is taken up again where it
  // stopped, and a few such in a row end the run) and reports the bytes of every download as
  // they come, so this is only the backstop behind it: longer than the silence its stall
  // handling can leave, about four minutes.
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  // The whole run, however busy: long enough for the largest package on a slow link (135 MB
  // takes nine minutes at 2 Mbit/s); a run ended by it keeps what it downloaded for the next.
  std::chrono::milliseconds total{std::chrono::hours(2)};
  // After the script ended, how long a process it left behind may hold its streams open.
  std::chrono::milliseconds grace_after_exit{std::chrono::seconds(2)};
  // A longer output line ends the reading, as a line that is not UTF-8 does.
  std::size_t max_line_bytes = 1 << 20;
  // Of the error stream only this much is kept; the rest is read and dropped.
  std::size_t stderr_kept_bytes = 16'384;
};

struct InstallerRun {
  std::filesystem::path node;    // the runtime's Node executable
  std::filesystem::path script;  // the checked installer script
  std::vector<std::string> arguments;
  std::filesystem::path install_root;  // the working folder; holds install.log
  InstalledProduct product = InstalledProduct::pi;
  InstallerLimits limits{};
  // NAME=value entries beyond the system root variables; empty but in tests.
  std::vector<std::string> environment{};
};

using InstallProgressSink = std::function<void(const InstallProgress&)>;

// What a build for the tests may change in an install; every other build passes none of it.
struct InstallerOptions {
  // A script run in place of the runtime's own, unchecked against the pin.
  std::optional<std::filesystem::path> installer_for_testing;
  // NAME=value entries the installer gets beyond the system root variables (a test's package
  // server).
  std::vector<std::string> test_environment;
  InstallerLimits limits{};
};

// One install of a pinned toolchain from the runtime's sources.
struct PinnedInstall {
  std::filesystem::path lockfile;
  std::string lockfile_sha256;
  // Sources that must be there as plain files, or nothing can be installed from them.
  std::vector<std::filesystem::path> required_sources;
  std::filesystem::path install_root;  // made one level deep when missing
  std::vector<std::string> arguments;
  InstalledProduct product = InstalledProduct::pi;
};

// Before anything is made, the installer script (the runtime's, checked against its pin,
// unless a test gives its own), the lockfile against its pin and the required sources are
// checked (the missing-runtime sentence otherwise: another lockfile would install packages
// this build was not made with); then the install root is prepared and the script run.
support::Result<void, std::string> run_pinned_installer(const ostrel_home::HostRuntime& runtime,
                                                        const PinnedInstall& install,
                                                        const InstallerOptions& options,
                                                        const InstallProgressSink& progress);

// Runs the script to its end (or its limits) with an empty environment but the system
// root variables, reading its event lines: each progress report goes to the sink on this
// thread, and the last "installed" or "failed" decides. Success only for "installed" and
// exit code 0; otherwise the sentence for the user. A run past its limits is killed with
// its process group.
support::Result<void, std::string> run_installer(const InstallerRun& run,
                                                 const InstallProgressSink& progress);

}  // namespace tesselin::toolchain
