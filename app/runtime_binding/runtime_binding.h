// Resolving the runtime binding, the status summary the setup screen shows, and the check
// that a stored record belongs to this build's channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime_binding/runtime_channel_binding.h"
#include "shell/runtime_channel.h"
#include "support/result.h"
#include "toolchain/anthropic_provider.h"

namespace tesselin::runtime_binding {

inline constexpr std::string_view kNoHomeFolder =
    "Could not resolve your home folder for the Tesselin runtime channel.";

// Where this build looks for what it binds: its base identifier (which names the
// application data folder) and the folder holding the program (beside which its host
// runtime lives).
struct RuntimeBindingPlace {
  std::string base_identifier;
  std::filesystem::path program_folder;
};

// The running program's place, or the system's reason it cannot be found.
support::Result<RuntimeBindingPlace, std::string> this_program_place(
    std::string_view base_identifier);

// Why a resolution stopped; callers decide by the kind, never by the words.
enum class BindingFailure {
  no_home_folder,
  unbound,           // no home is bound
  home_invalid,      // the binding or the home's marker is broken
  host_runtime,      // the host runtime is missing or does not match its pins
  pi_not_installed,  // a home is bound but Pi is not installed yet
  pi_toolchain,      // Pi's install cannot be used
};

struct BindingError {
  BindingFailure kind;
  std::string message;  // the sentence for the user
};

// The binding with the Claude models provider's state, which only the summary and the
// provider's own commands read.
struct ResolvedRuntimeBinding {
  RuntimeChannelBinding binding;
  toolchain::AnthropicProviderStatus anthropic;
};

// Resolves everything afresh from the disk, in order: the user's home folder, the bound
// home under `app_data_root`, the host runtime beside the program, the Pi toolchain, then
// the provider and the companion command folder. Nothing is cached. The channel is the
// user channel, as for every build of this program.
support::Result<ResolvedRuntimeBinding, BindingError> resolve_runtime_binding_at(
    const std::filesystem::path& app_data_root, const std::filesystem::path& program_folder,
    std::string_view base_identifier);

// The same at the application data folder the place's identifier names.
support::Result<ResolvedRuntimeBinding, BindingError> resolve_runtime_binding(
    const RuntimeBindingPlace& place);

// The status summary for the setup screen; absent members are left out.
struct RuntimeChannelInspection {
  std::string channel;
  std::string product_name;
  std::string bundle_identifier;
  std::string app_data_root;
  std::optional<std::string> ostrel_home;
  std::optional<std::string> ostrel_user;  // only when the home's folder has a last name
  std::optional<std::string> db_path;
  std::string status;  // "validated", "unbound" or "invalid"
  std::optional<std::string> message;
  std::optional<bool> pi_installed;
  std::optional<bool> anthropic_installed;
  std::optional<bool> anthropic_updating;
  std::optional<bool> claude_bridge_borrowed;
};

// Keys in the record's fixed order, the absent ones left out.
nlohmann::ordered_json inspection_to_json(const RuntimeChannelInspection& inspection);

// Never fails: a failure becomes the status and its message. The binding is resolved at
// `app_data_folder`, the folder the summary names, so the two cannot disagree.
RuntimeChannelInspection read_runtime_home_status(shell::RuntimeChannel channel,
                                                  const std::filesystem::path& app_data_folder,
                                                  const RuntimeBindingPlace& place);

// The inspect_runtime_channel command below the window shell: the identity check of the
// user channel for `bundle_identifier` and the folder, then the summary.
support::Result<RuntimeChannelInspection, std::string> inspect_runtime_channel(
    std::string_view bundle_identifier, const std::filesystem::path& app_data_folder,
    const RuntimeBindingPlace& place);

// Succeeds when `record` was made by this build's channel ("runtimeChannel", "user" when
// absent or not a string), else fails with the sentence for the user; a binding that does
// not resolve gives its own sentence.
support::Result<void, std::string> check_record_runtime_channel(const nlohmann::json& record,
                                                                const RuntimeBindingPlace& place);

// The channel a record of a build of `channel` names: "development" for a development build,
// "user" for every other.
std::string_view record_channel_name(shell::RuntimeChannel channel);

// The comparison alone, for a build of `channel`.
support::Result<void, std::string> check_record_channel_name(const nlohmann::json& record,
                                                             shell::RuntimeChannel channel);

}  // namespace tesselin::runtime_binding
