// A new Pi session made without running a turn: Pi is started once in RPC mode with every
// source of tools and context off, asked for its state, and the session it reports is
// checked (and given its header when Pi wrote no file yet). The Journey thread lifecycle and
// the Desktop Conversation creation and reset all make their sessions here.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime_binding/runtime_channel_binding.h"
#include "support/result.h"

namespace tesselin::pi_runtime {

// The longest a provisioning Pi may take; then its process group is killed.
inline constexpr std::chrono::milliseconds kNativePiSessionDeadline{60'000};

inline constexpr std::string_view kNativeSessionIncomplete =
    "Native Pi session provisioning did not complete.";
inline constexpr std::string_view kNativeSessionNoAuthority =
    "Pi did not return native session authority.";
inline constexpr std::string_view kNativeSessionOutsideFolder =
    "Pi returned a session file outside its dedicated directory.";

struct NativePiSessionRequest {
  std::string session_id;  // what Pi is to call the session; the caller has checked it
  std::string session_name;
  std::filesystem::path session_folder;  // where Pi is to keep the session file
};

// The session as Pi reported it: the id and the file path exactly as its answer gives them.
struct NativePiSessionAuthority {
  std::string session_id;
  std::string session_file;
  friend bool operator==(const NativePiSessionAuthority&,
                         const NativePiSessionAuthority&) = default;
};

// The first "get_state" answer with "success" true among Pi's output lines (lossy UTF-8,
// LF or CRLF); its data must carry non-empty "sessionId" and "sessionFile" strings.
support::Result<NativePiSessionAuthority, std::string> read_native_pi_session_authority(
    std::string_view stdout_bytes);

// The reported file must lie directly in `session_folder` and be a ".jsonl" file that is not
// a link. When Pi has not written it yet (a session without an entry has no file), the
// header naming `header_cwd` is created there, as a new file only, and synced; then the
// file's header must carry the reported id.
support::Result<void, std::string> check_native_pi_session_file(
    const NativePiSessionAuthority& reported, const std::filesystem::path& session_folder,
    const std::filesystem::path& header_cwd);

// Runs the provisioning Pi of `binding` for `request` and checks what it reports. Pi is
// started in the bound home's folder, the folder the header it gets names: asked again for
// an id whose file is there, Pi then reopens that file instead of making a second one. The
// reported id is not compared with the requested one; callers do that. Blocking.
support::Result<NativePiSessionAuthority, std::string> provision_native_pi_session(
    const runtime_binding::RuntimeChannelBinding& binding, const NativePiSessionRequest& request,
    std::chrono::milliseconds deadline = kNativePiSessionDeadline);

}  // namespace tesselin::pi_runtime
