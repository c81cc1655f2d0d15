/*
 * Works out which runtime this build uses and derives a new thread's Pi session and channel name
 * from it. Both of those start from the same resolution and keep nothing between calls, so each
 * call sees the data folder as it is then.
 */
#include "desktop/this_build_binding.h"

#include <utility>

#include "desktop/app_config.h"
#include "pi_runtime/native_session_provisioning.h"
#include "shell/runtime_channel.h"

namespace tesselin::desktop {

support::Result<runtime_binding::ResolvedRuntimeBinding, std::string> resolve_this_build_binding(
    const std::filesystem::path& app_data_root) {
  // The place comes first because it supplies both the program folder and the base identifier that
  // the resolution needs.
  auto place = runtime_binding::this_program_place(app_identifier());
  if (!place) return std::unexpected(std::move(place).error());
  auto resolved = runtime_binding::resolve_runtime_binding_at(app_data_root, place->program_folder,
                                                              place->base_identifier);
  // Only the message of the structured error is passed on, since callers show plain text.
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  return std::move(*resolved);
}

support::Result<journeys::ThreadPiSession, std::string> make_thread_pi_session(
    const std::filesystem::path& app_data_root, const journeys::ThreadPiSessionRequest& request) {
  auto resolved = resolve_this_build_binding(app_data_root);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  auto made = pi_runtime::provision_native_pi_session(
      resolved->binding, {request.session_id, request.session_name, request.session_folder});
  if (!made) return std::unexpected(std::move(made).error());
  return journeys::ThreadPiSession{std::move(made->session_id), std::move(made->session_file)};
}

support::Result<std::string, std::string> this_build_channel_name(
    const std::filesystem::path& app_data_root) {
  auto resolved = resolve_this_build_binding(app_data_root);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  // Copied into a string of its own, so the result does not depend on the local binding.
  return std::string(shell::runtime_channel_name(resolved->binding.channel));
}

}  // namespace tesselin::desktop
