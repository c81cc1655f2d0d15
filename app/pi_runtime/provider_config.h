// The provider configuration the page sends with every Pi run: the program, its configured
// arguments and the switches that choose the mode, with the checks made before any launch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::pi_runtime {

// "ostrel" is the RPC mode of companion turns.
inline constexpr std::string_view kOstrelInvocationMode = "ostrel";
// Selects the runtime channel's own Pi toolchain.
inline constexpr std::string_view kPiToolchainCommand = "pi";

struct ProviderConfig {
  std::string command;
  std::vector<std::string> args;
  bool use_stdin = false;
  bool safe_test_mode = false;
  std::string invocation_mode;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

enum class PiRunMode {
  safe_test,  // "cat" with no arguments, the prompt on standard input
  rpc,        // Pi in RPC mode, the prompt over RPC
  plain,      // the configured program, the prompt on standard input or as the last argument
};

PiRunMode run_mode_of(const ProviderConfig& config);

// An object of the five keys (others ignored) or an array of exactly five values in declared
// order. Errors as the JSON field readers give them (json_missing_key, json_wrong_type, ...),
// with the key or position as context.
support::Result<ProviderConfig> read_provider_config(const nlohmann::json& value);

// The command must not be blank and must not hold "..": the sentence for the page otherwise.
support::Result<void, std::string> check_provider_command(const ProviderConfig& config);

// The configured arguments may not carry a key (an option whose name speaks of a key, token,
// secret or password). Where the program is Pi (RPC mode, and the runtime's own Pi in plain
// mode), they may not load an extension either ("--extension", "-e": extensions come only
// from the filtered global list) or choose or leave the session Tesselin gives the turn;
// another program's options ("sh -c", "node -e") are its own. Safe test mode uses none of
// them. The sentence names the option, never its value.
support::Result<void, std::string> check_provider_args(const ProviderConfig& config);

}  // namespace tesselin::pi_runtime
