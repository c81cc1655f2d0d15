// Running the Claude Code of the pinned Claude models install (never one found on PATH):
// finding it, the one small environment every Claude Code child gets, and reading the user's
// Claude sign-in from `claude auth status --json`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "platform/child_process.h"
#include "support/result.h"
#include "toolchain/sign_in_sessions.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kClaudeCodeNotStarted =
    "Tesselin's Claude Code could not be started. Reinstall it from Model providers.";
inline constexpr std::string_view kClaudeStatusUnreadable =
    "Claude Code did not say whether it is signed in. Try again.";
inline constexpr std::string_view kClaudeNoAnswer =
    "Claude Code did not answer in time. Try again.";
inline constexpr std::size_t kClaudePipeTextBytes = 262'144;

struct ClaudeCodeLocation {
  std::filesystem::path executable;  // the install's platform Claude Code, a plain file
  std::filesystem::path home;        // the user's home folder
  std::filesystem::path app_data;    // the working folder of every Claude Code child
};

// The pinned provider's install folder (the entry's third ancestor), then
// node_modules/@anthropic-ai/claude-agent-sdk-<platform>/claude as a plain file (not a link),
// then the home folder. The errors are those of the provider, kClaudeModelsNotInstalled for a
// missing or linked executable, and "Could not resolve your home folder.".
support::Result<ClaudeCodeLocation, std::string> locate_claude_code(
    const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime);

// The executable with `arguments`, in the application data folder, with an emptied
// environment but PATH /usr/bin:/bin (nothing of the user's own tools), HOME and USERPROFILE
// naming the home folder, CLAUDE_CONFIG_DIR when this program has one (so every Claude Code
// of this program keeps its sign-in in one place, the provider's too) and the system root
// variables. The streams are the caller's to set.
platform::ChildSpec claude_code_command(const ClaudeCodeLocation& location,
                                        std::vector<std::string> arguments);

// The pipe read to its end, at most `max_bytes` of it; the text when it is UTF-8, else empty.
// With `give_up`, asked between reads, the reading also ends once it answers true (a process
// the child started may hold the pipe open for ever).
std::string read_child_pipe_text(platform::PipeReader pipe,
                                 std::size_t max_bytes = kClaudePipeTextBytes,
                                 const std::function<bool()>& give_up = {});

struct ClaudeSignInStatus {
  bool signed_in = false;
  std::optional<std::string> method;
  friend bool operator==(const ClaudeSignInStatus&, const ClaudeSignInStatus&) = default;
};

// {"signedIn"[, "method"]}.
nlohmann::ordered_json claude_sign_in_status_to_json(const ClaudeSignInStatus& status);

// Nothing for none, an empty text, exactly "none" or more than 40 bytes; else the text as it is.
std::optional<std::string> normalize_claude_auth_method(std::optional<std::string_view> method);

// The text from its first "{" to its last "}" as one object with a boolean "loggedIn";
// "authMethod" is read when it is a string. kClaudeStatusUnreadable otherwise.
support::Result<ClaudeSignInStatus, std::string> parse_claude_status_document(
    std::string_view text);

// Runs a child built for "auth status --json" (stdin and stderr null); only the printed
// document decides, never the exit code. A child past `limit` is killed with its group.
support::Result<ClaudeSignInStatus, std::string> read_claude_sign_in_status(
    platform::ChildSpec spec, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Signed in: {"oauth", "Claude sign-in"}; the method does not enter it.
std::optional<SignInReady> claude_sign_in_ready(const ClaudeSignInStatus& status);

}  // namespace tesselin::toolchain
