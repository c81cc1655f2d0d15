/*
 * Turns the page's JSON into a provider configuration, derives the run mode from it and checks the
 * command and arguments. Reading only establishes that the fields are there and have the right
 * types; the command and argument checks are separate calls that return a sentence for the page.
 * The argument check depends on the derived mode, because some options are refused only when the
 * program is Pi.
 */
#include "pi_runtime/provider_config.h"

#include <array>
#include <utility>

#include "pi_runtime/secret_redaction.h"
#include "support/json_fields.h"
#include "support/unicode.h"

namespace tesselin::pi_runtime {
namespace {

// The options that pick, continue or drop a session; "--session" and "--session-id" are
// removed by the launch instead, as their forms have always been.
constexpr std::array<std::string_view, 7> kSessionOptions = {
    "--session-dir", "--no-session", "--continue", "-c", "--resume", "-r", "--fork",
};
constexpr std::array<std::string_view, 2> kExtensionOptions = {"--extension", "-e"};
// The order is part of the format: the array form is matched to these keys by position, so
// reordering them would silently assign values to the wrong fields.
constexpr std::array<std::string_view, 5> kProviderConfigKeys = {
    "command", "args", "useStdin", "safeTestMode", "invocationMode",
};

// "--name" and "--name=value" are the same option.
std::string_view option_name(std::string_view argument) {
  // "--session-dir=/tmp/x" gives "--session-dir", while an argument without the double dash comes
  // back whole. The result is a view into the argument and must not outlive it.
  return argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& options) {
  for (std::string_view option : options) {
    if (name == option) return true;
  }
  return false;
}

}  // namespace

PiRunMode run_mode_of(const ProviderConfig& config) {
  // Safe test mode is tested first, so it wins even when the invocation mode asks for RPC.
  if (config.safe_test_mode) return PiRunMode::safe_test;
  return config.invocation_mode == kOstrelInvocationMode ? PiRunMode::rpc : PiRunMode::plain;
}

support::Result<ProviderConfig> read_provider_config(const nlohmann::json& value) {
  if (value.is_array()) {
    // The length must match exactly before any element is read. Three values give json_missing_key
    // with index 3, the first position without a value; six give json_too_many_elements with index
    // 6.
    if (value.size() != kProviderConfigKeys.size()) {
      return support::fail(
          value.size() < kProviderConfigKeys.size() ? "json_missing_key" : "json_too_many_elements",
          support::json_fields_detail::index_segment(value.size()));
    }
    // The array form is the object form by position.
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < kProviderConfigKeys.size(); ++i) {
      object[std::string(kProviderConfigKeys[i])] = value[i];
    }
    // Recurses once at most, since the value passed on is now an object; both forms thereby share
    // the same field checks and errors.
    return read_provider_config(object);
  }
  ProviderConfig config;
  using support::required;
  if (auto read = support::read_record(
          value, support::UnknownKeys::ignore, required("command", config.command),
          required("args", config.args), required("useStdin", config.use_stdin),
          required("safeTestMode", config.safe_test_mode),
          required("invocationMode", config.invocation_mode));
      !read) {
    return std::unexpected(std::move(read).error());
  }
  return config;
}

support::Result<void, std::string> check_provider_command(const ProviderConfig& config) {
  if (support::trim_white_space(config.command).empty()) {
    return std::unexpected(std::string("Provider command is required."));
  }
  // Matches two dots anywhere in the text, not just as a path segment, so a name such as "a..b" is
  // refused as well.
  if (config.command.find("..") != std::string::npos) {
    return std::unexpected(
        std::string("Provider command must not contain parent-directory traversal."));
  }
  return {};
}

support::Result<void, std::string> check_provider_args(const ProviderConfig& config) {
  const PiRunMode mode = run_mode_of(config);
  if (mode == PiRunMode::safe_test) return {};
  // RPC mode counts as Pi whatever the command says; in plain mode the command must equal "pi"
  // exactly.
  const bool runs_pi = mode == PiRunMode::rpc || config.command == kPiToolchainCommand;
  for (const std::string& argument : config.args) {
    const std::string_view name = option_name(argument);
    // Built from the name alone, so a value after "=" cannot reach the message, and converted
    // because an argument may hold bytes that are not valid UTF-8.
    const std::string shown = support::to_valid_utf8_lossy(name);
    if (runs_pi && is_one_of(name, kExtensionOptions)) {
      return std::unexpected("Provider arguments must not load an extension (" + shown +
                             "); Pi extensions come only from your global Pi settings.");
    }
    if (runs_pi && is_one_of(name, kSessionOptions)) {
      return std::unexpected("Provider arguments must not choose the Pi session (" + shown +
                             "); Tesselin gives every turn its own.");
    }
    // Unlike the two checks above, this one applies to every program, and it is given the whole
    // argument rather than the shortened name. The first offending argument ends the loop, so one
    // problem is reported at a time.
    if (is_secret_option(argument)) {
      return std::unexpected("Provider arguments must not carry a key or other secret (" + shown +
                             "); sign in to the provider instead.");
    }
  }
  return {};
}

}  // namespace tesselin::pi_runtime
