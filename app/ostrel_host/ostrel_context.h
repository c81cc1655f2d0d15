// The companion's context for one Pi turn: the per-turn file, its lease, the extension's pin
// and the header line that announces context and persona.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_host/host_calls.h"
#include "ostrel_host/openrouter_key_reader.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

// The folder of the per-turn files, inside the per-home data folder.
inline constexpr std::string_view kOstrelContextFolderName = "ostrel-context";
// The companion's Pi extension, in the host runtime folder.
inline constexpr std::string_view kOstrelContextScriptName = "ostrel-context.mjs";
// What the companion appends to a context file's path when the session was compacted.
inline constexpr std::string_view kOstrelContextMarkerSuffix = ".compacted";
inline constexpr std::size_t kOstrelContextBlockLimit = 1'048'576;

inline constexpr std::string_view kOstrelContextTurnNotice =
    "This turn went without Ostrel's context:";
inline constexpr std::string_view kOstrelContextOffNotice =
    "Ostrel's context is off in this Conversation: no OpenRouter key is kept. Add one in "
    "Settings \u203a Connections.";

// Deletes a turn's context file when dropped and, when the companion left its compaction
// marker beside it, tells the host to forget the session. Moved, never copied; the release
// runs once, on release() or when the lease is destroyed, whichever comes first. It keeps
// references to the host state and config of the access it was made from, which must
// outlive it.
class OstrelContextLease {
 public:
  // A lease that releases nothing.
  OstrelContextLease() = default;
  OstrelContextLease(const HostAccess& host, std::string session_key,
                     std::optional<std::filesystem::path> context_file);
  OstrelContextLease(OstrelContextLease&& other) noexcept;
  OstrelContextLease& operator=(OstrelContextLease&& other) noexcept;
  OstrelContextLease(const OstrelContextLease&) = delete;
  OstrelContextLease& operator=(const OstrelContextLease&) = delete;
  ~OstrelContextLease();

  void release() noexcept;

  const std::optional<std::filesystem::path>& context_file() const { return context_file_; }
  const std::string& session_key() const { return session_key_; }

 private:
  OstrelHostState* state_ = nullptr;
  const OstrelHostConfig* config_ = nullptr;
  std::filesystem::path app_data_root_;
  std::string session_key_;
  std::optional<std::filesystem::path> context_file_;
};

// What a turn takes from a delivery. persona and persona_name are set only when a block was
// written, persona_name only together with persona; persona_cleared says the host named no
// persona for a written block.
struct OstrelContextDelivery {
  // The turn's file path whenever its folder was prepared, also when nothing was written:
  // Pi is told the path either way, and the extension reads a missing file as no context.
  std::optional<std::filesystem::path> context_file;
  std::optional<std::string> notice;
  std::optional<std::string> persona;
  std::optional<std::string> persona_name;
  bool persona_cleared = false;
  OstrelContextLease lease;
};

// Asks the host for the turn's context block and writes it into a new file of the turn.
// Never fails: every reason the turn goes without context becomes the notice. The notice
// about a missing key is given once per session key for the life of the process.
OstrelContextDelivery deliver_ostrel_context(const HostAccess& host,
                                             const OpenRouterKeyReader& read_key,
                                             std::string_view session_key, std::string_view prompt,
                                             std::string_view journey_id);

// The extension script of the runtime folder when its SHA-256 equals the receipt's pin at
// "/ostrelContext/sha256" (lowercase hex, compared byte for byte), else the sentence that
// the runtime is missing.
support::Result<std::filesystem::path, std::string> locate_ostrel_context_script(
    const std::filesystem::path& runtime_dir);

// The line (compact JSON and a line feed) that announces the turn's persona.
std::string build_ostrel_context_header(std::string_view journey_id, std::string_view persona,
                                        std::optional<std::string_view> persona_name);
// The same line with "persona" null, for a turn whose persona the host cleared.
std::string build_ostrel_context_header_without_persona(std::string_view journey_id);

struct OstrelContextWriteError {
  // The system's words.
  std::string message;
  // The file had been created before the failure (and was removed again).
  bool created = false;
};

// Creates the file new, writes all bytes, syncs and closes it; nothing is ever overwritten.
support::Result<void, OstrelContextWriteError> write_ostrel_context_file(
    const std::filesystem::path& path, std::string_view bytes);

// Tells the host to forget what it delivered for the session; the failure is the sentence
// of call_ostrel_host_on_bound_home.
support::Result<void, std::string> forget_ostrel_context(const HostAccess& host,
                                                         std::string_view session_key);

// 24 lowercase hex digits: 12 bytes of the system's random source, or of the clock when
// that source fails.
std::string make_ostrel_turn_token();
// The clock's token: the low 96 bits of the nanoseconds since 1970, least significant byte
// first; all zero before 1970.
std::string ostrel_turn_token_from_clock(std::chrono::system_clock::time_point now);

}  // namespace tesselin::ostrel_host
