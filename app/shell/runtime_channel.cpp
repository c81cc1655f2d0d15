/*
 * Looks up a channel's constants in kRuntimeChannels and checks a running build against them. The
 * name, product name and identifier functions all go through the one lookup, so a new channel
 * needs only its enumerator and its row. The identity check compares text and path components
 * alone and does not touch the disk.
 */
#include "shell/runtime_channel.h"

#include "support/check.h"

namespace tesselin::shell {

const RuntimeChannelConstants& runtime_channel_constants(RuntimeChannel channel) {
  for (const auto& constants : kRuntimeChannels) {
    if (constants.channel == channel) return constants;
  }
  // Reached only when the value has no row in the table.
  support::panic("runtime channel without constants");
}

std::string_view runtime_channel_name(RuntimeChannel channel) {
  return runtime_channel_constants(channel).name;
}

std::string_view runtime_channel_product_name(RuntimeChannel channel) {
  return runtime_channel_constants(channel).product_name;
}

std::string runtime_channel_identifier(RuntimeChannel channel, std::string_view base_identifier) {
  std::string identifier(base_identifier);
  identifier += runtime_channel_constants(channel).identifier_suffix;
  return identifier;
}

support::Result<void, std::string> check_runtime_channel_identity(
    RuntimeChannel channel, std::string_view base_identifier, std::string_view bundle_identifier,
    const std::filesystem::path& app_data_folder) {
  // Every channel but development reports itself as the user channel here, as the
  // evaluation build shares the user build's identifier.
  const std::string_view name =
      channel == RuntimeChannel::development ? runtime_channel_name(channel) : "user";
  const std::string expected = runtime_channel_identifier(channel, base_identifier);
  const auto refusal = [&] {
    return std::unexpected("Runtime channel " + std::string(name) +
                           " requires bundle identifier and app data root " + expected + ".");
  };
  if (bundle_identifier != expected) return refusal();
  // "/a/b/" names b as its last component; the root and an empty path name none.
  std::filesystem::path folder = app_data_folder;
  // "/data/x/" has an empty filename, so its parent "/data/x" is taken. The root is its own parent
  // and is left alone.
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) {
    folder = folder.parent_path();
  }
  const std::string last = folder.filename().string();
  // Refused before the comparison, so an empty expected identifier cannot match a folder without a
  // name.
  if (last.empty() || last == "." || last == "..") return refusal();
  if (last != expected) return refusal();
  return {};
}

}  // namespace tesselin::shell
