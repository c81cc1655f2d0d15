// The pinned Pi of this build: its pin in the runtime's receipt and its installed copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kPiNotInstalled =
    "Pi is not installed for Tesselin yet. Install it from the setup screen.";

// The Pi members of the pin receipt, verbatim.
struct PiPin {
  std::string package;
  std::string version;
  std::string lockfile_sha256;
};

// Every Pi child is started as `node pi_cli ...`; all three paths are canonical.
struct PiToolchain {
  std::filesystem::path pi_cli;          // Pi's command-line script inside the package
  std::filesystem::path node;            // the runtime's own Node executable
  std::filesystem::path package_folder;  // the installed package
};

// The pin, read afresh from <runtime_root>/pin-receipt.json. The version must be a
// canonical semantic version, the lockfile digest 64 lowercase hex digits and the package
// an npm name ("name" or "@scope/name"); anything else is the missing-runtime sentence.
support::Result<PiPin, std::string> read_runtime_pin_receipt(
    const std::filesystem::path& runtime_root);

// "name" or "@scope/name" with each part as npm publishes them: never ".", "..", a
// separator or a leading dot, so a name made a path stays below node_modules.
bool is_npm_package_name(std::string_view name);

// The string at "/pi/<key>" of a parsed receipt, or nothing.
std::optional<std::string> read_pi_pin_field(const nlohmann::json& receipt, std::string_view key);

// <app_data_root>/pi/pi-<version>-<first 12 of the lockfile digest>. Touches no file.
std::filesystem::path pi_install_target_dir(const std::filesystem::path& app_data_root,
                                            const PiPin& pin);

// The install receipt's "bin": relative, "/"-separated, no empty or ".." segment. Answers
// the text unchanged, or nothing when refused. It does not confine the path by itself;
// resolve_pi_toolchain checks where the script really is.
std::optional<std::string> check_package_bin_path(std::string_view bin);

// The installed copy of the pinned Pi, checked against its install receipt, with the
// script and the package folder confined to the install folder. Reads only; every call
// reads both receipts again. The error is one of the two sentences for the user.
support::Result<PiToolchain, std::string> resolve_pi_toolchain(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

}  // namespace tesselin::toolchain
