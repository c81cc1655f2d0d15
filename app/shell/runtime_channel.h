// The runtime channel a build belongs to, its constants, and the identity check at start-up.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::shell {

// Fixed when the program is built; this build is the user channel.
enum class RuntimeChannel { user, development, evaluation };

struct RuntimeChannelConstants {
  RuntimeChannel channel;
  std::string_view name;
  std::string_view product_name;
  // Appended to the base identifier: a development build lives beside the user build.
  std::string_view identifier_suffix;
};

inline constexpr std::array<RuntimeChannelConstants, 3> kRuntimeChannels = {{
    {RuntimeChannel::user, "user", "Tesselin for Ostrel", ""},
    {RuntimeChannel::development, "development", "Tesselin for Ostrel Dev", ".dev"},
    {RuntimeChannel::evaluation, "evaluation", "Tesselin for Ostrel Eval", ""},
}};

const RuntimeChannelConstants& runtime_channel_constants(RuntimeChannel channel);

std::string_view runtime_channel_name(RuntimeChannel channel);
std::string_view runtime_channel_product_name(RuntimeChannel channel);
// The channel's application identifier, made from the build's base identifier.
std::string runtime_channel_identifier(RuntimeChannel channel, std::string_view base_identifier);

// Ties the running build to its own identifier and application data folder: the bundle
// identifier and the folder's last component must both equal the channel's identifier,
// byte for byte. Fails with the sentence for the user when they do not. The
// expected identifier is the bundle identifier's base, which this build knows as
// `base_identifier`.
support::Result<void, std::string> check_runtime_channel_identity(
    RuntimeChannel channel, std::string_view base_identifier, std::string_view bundle_identifier,
    const std::filesystem::path& app_data_folder);

}  // namespace tesselin::shell
