// Finds the runtime folder beside the program and checks it against its pin receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::ostrel_home {

inline constexpr std::string_view kHostRuntimeMissing =
    "Tesselin is missing its Ostrel host runtime. Reinstall the app.";
inline constexpr std::string_view kNodeRuntimeFromAnotherVersion =
    "Tesselin was updated, but its Node runtime is from another version. Close Tesselin and "
    "install it again.";

// The folder's name beside the program, and the receipt's name inside it.
inline constexpr std::string_view kHostRuntimeFolderName = "ostrel-host";
inline constexpr std::string_view kPinReceiptName = "pin-receipt.json";
// The companion's command-line script inside the folder, which "bin/ostrel" runs.
inline constexpr std::string_view kOstrelCliScript = "ostrel-cli.mjs";

// A checked runtime folder. root is canonical; the other two are joined to it.
struct HostRuntime {
  std::filesystem::path root;
  std::filesystem::path node;
  std::filesystem::path host_script;
};

// Checks <program_folder>/ostrel-host: host.mjs a plain file whose digest is the receipt's,
// the receipt made for this platform, node/bin/node a plain file whose digest matches
// when the receipt names one, and every other file (the host's modules, the shim...) a
// plain file the receipt's "files" lists with its digest; no link anywhere, no file the
// receipt does not list, none it lists missing. Nothing is kept between calls but the
// Node digest, so a damaged or replaced runtime is noticed at the next call: run it before
// every start of a child from the runtime. The error is the sentence for the user.
support::Result<HostRuntime, std::string> locate_host_runtime(
    const std::filesystem::path& program_folder);

// The runtime's "bin" folder when it holds the command-line shim "ostrel" as a plain
// file (a link there, even to a good file, answers nothing).
std::optional<std::filesystem::path> locate_ostrel_cli_shim(const HostRuntime& runtime);

// The pin receipt of a runtime folder, read afresh (bounded) and parsed strictly.
// Errors are the file reader's and the JSON reader's codes.
support::Result<nlohmann::json> read_pin_receipt(const std::filesystem::path& runtime_root);

// The string at a JSON pointer ("/host/sha256") when every step is an object member and
// the last is a string; nothing otherwise. A malformed pointer is a bug.
std::optional<std::string> string_at_pointer(const nlohmann::json& value, std::string_view pointer);

// SHA-256 of the Node executable as lowercase hex, or nothing when it cannot be inspected
// or read. One process-wide entry keeps the last result for as long as the file's path,
// size and last-write time stay the same, so repeated checks cost one metadata read.
std::optional<std::string> cached_node_binary_digest(const std::filesystem::path& path);

// Fails with the sentence for the user unless the digests are equal.
support::Result<void, std::string> check_node_binary_digest(
    const std::optional<std::string>& actual, std::string_view expected);

// How many times the Node digest cache has hashed a file since the process started.
std::uint64_t node_digest_computations_for_testing();

}  // namespace tesselin::ostrel_home
