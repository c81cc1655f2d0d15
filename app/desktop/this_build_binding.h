// This build's runtime binding, which every Pi, host and install operation a command runs
// starts from, and what the thread lifecycles take from it.
#pragma once

#include <filesystem>
#include <string>

#include "journeys/journey_thread_lifecycle.h"
#include "runtime_binding/runtime_binding.h"
#include "support/result.h"

namespace tesselin::desktop {

// The program's own place, then the binding on the application data folder, resolved afresh;
// the failure is the sentence for the user.
support::Result<runtime_binding::ResolvedRuntimeBinding, std::string> resolve_this_build_binding(
    const std::filesystem::path& app_data_root);

// The Pi session of a new thread generation (a Journey's thread or a Desktop Conversation),
// made by one run of this build's Pi.
support::Result<journeys::ThreadPiSession, std::string> make_thread_pi_session(
    const std::filesystem::path& app_data_root, const journeys::ThreadPiSessionRequest& request);

// This build's channel, as a new thread generation records it.
support::Result<std::string, std::string> this_build_channel_name(
    const std::filesystem::path& app_data_root);

}  // namespace tesselin::desktop
