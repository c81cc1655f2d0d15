// Pi session files: the entry record, the bounded reader that answers the active branch,
// and the place and header checks that come before a session file is opened.
//
// Pi writes these files and may append to one while it is read; this program only reads
// them. A file is cut into lines at LF (a CR right before the LF is dropped), and each line
// is one JSON value by the strict JSON reader's rules, or is passed over as Pi passes it
// over (session_line_rule.h): a blank line, a damaged line (counted), and an unterminated
// last line that does not parse, which Pi has not finished writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_only_file.h"
#include "shell/pi_session_bounds.h"
#include "support/result.h"
#include "transcripts/companion_persona.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_line_rule.h"

namespace tesselin::transcripts {

inline constexpr std::size_t kPiSessionMaxEntries = 1'000'000;
inline constexpr std::uint64_t kPiSessionMaxBytes = shell::kPiSessionMaxBytes;
// One line (an image pasted into a message is the largest thing Pi writes on one line).
inline constexpr std::size_t kPiSessionMaxLineBytes = 32u << 20;
inline constexpr std::size_t kPiSessionHeaderMaxBytes = shell::kPiSessionHeaderMaxBytes;

inline constexpr std::string_view kPiSessionInvalid = "Dedicated Pi session JSONL is invalid.";
inline constexpr std::string_view kPiSessionEntryBound =
    "Dedicated Pi session exceeds its entry bound.";
inline constexpr std::string_view kPiSessionByteBound =
    "Dedicated Pi session exceeds its byte bound.";
inline constexpr std::string_view kPiSessionDuplicateId =
    "Dedicated Pi session contains duplicate entry identity.";
inline constexpr std::string_view kPiSessionUnreadable = "Dedicated Pi session could not be read.";
inline constexpr std::string_view kPiAncestryCycle = "Dedicated Pi ancestry contains a cycle.";
inline constexpr std::string_view kPiAncestryMissingParent =
    "Dedicated Pi ancestry references a missing parent.";

inline constexpr std::string_view kHomeFolderUnavailable = "Your home folder is unavailable.";
inline constexpr std::string_view kAppDataUnresolvedPrefix =
    "Could not resolve app data directory: ";
inline constexpr std::string_view kSessionNotExactJsonl =
    "Ostrel reconciliation requires an exact Pi JSONL session file.";
inline constexpr std::string_view kSessionUnavailable =
    "Ostrel reconciliation Pi session file is unavailable.";
inline constexpr std::string_view kSessionOutsideRoots =
    "Ostrel reconciliation session is outside the allowed Pi sessions roots.";
inline constexpr std::string_view kHeaderNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kHeaderInvalid = "Pi session header is invalid.";
inline constexpr std::string_view kHeaderMismatch = "Pi session does not match native authority.";

// What a reader keeps of an entry. The full form keeps every message's text and its
// content as JSON; the light form (for scans of a whole file) keeps text only for the
// roles "user" and "assistant" and no content.
enum class PiSessionEntryForm { full, light };

// One entry, as its line gives it.
struct PiSessionEntry {
  std::string id;
  std::string type;  // "unknown" when the line's "type" is not a string
  std::string text;
  std::string timestamp;  // as written; empty when not a string
  std::optional<std::string> parent_id;
  std::optional<std::string> role;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<bool> is_error;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> first_kept_entry_id;
  std::optional<std::string> summary;
  std::optional<std::string> ostrel_persona;
  bool ostrel_persona_none = false;
  // "message"."content" as compact JSON text (full form only; the same value as the line's,
  // without its white space, strings escaped only where JSON requires); empty stands for
  // null: no message, or a message without content.
  std::string native_content_json;

  bool operator==(const PiSessionEntry&) const = default;
};

// The persona a companion context message names (a custom message of the type
// "ostrel-context", by the first line of its content), or that it names none; nothing for
// any other line.
CompanionPersona companion_persona_of(const SessionLineFields& line);

// The active branch of the session held in `text` (the whole file), root first. Entries
// of the message role "system" (Pi starts every session with one) stay in the ancestry
// but are not answered. `skipped`, when given, learns the lines passed over.
support::Result<std::vector<PiSessionEntry>, std::string> parse_dedicated_pi_session_jsonl(
    std::string_view text, PiSessionEntryForm form = PiSessionEntryForm::full,
    SkippedLines* skipped = nullptr);

// The same, streamed from an open session file in bounded blocks: the file is read from
// its start to its end, and memory holds only what the form keeps.
support::Result<std::vector<PiSessionEntry>, std::string> read_dedicated_pi_session(
    platform::ReadOnlyFile& file, PiSessionEntryForm form = PiSessionEntryForm::full,
    std::uint64_t max_bytes = kPiSessionMaxBytes, SkippedLines* skipped = nullptr);

// A session file checked and opened: the canonical path and the handle, which is that
// same file (device and inode) and no larger than kPiSessionMaxBytes when it was opened.
struct OpenedPiSession {
  std::filesystem::path canonical_path;
  platform::ReadOnlyFile file;
};

// Places a session file named from outside under one of the two allowed roots (the
// user's Pi sessions folder, <homeDataDir>/pi-sessions), opens it once, checks that the
// handle is the canonical file, and checks its header line against the session id. The
// handle is left just after the header line, ready for read_dedicated_pi_session.
support::Result<OpenedPiSession, std::string> open_pi_session_file_in_roots(
    const std::filesystem::path& session_file, std::string_view pi_session_id,
    const std::filesystem::path& agent_sessions_root, const std::filesystem::path& home_data_dir);

// The same check without keeping the handle.
support::Result<void, std::string> check_pi_session_file_in_roots(
    const std::filesystem::path& session_file, std::string_view pi_session_id,
    const std::filesystem::path& agent_sessions_root, const std::filesystem::path& home_data_dir);

// Resolves the two roots for the user (HOME, then the per-home data folder of the home
// bound under app_data_root) and runs open_pi_session_file_in_roots.
support::Result<OpenedPiSession, std::string> open_reconciliation_pi_session(
    const std::filesystem::path& app_data_root, const std::filesystem::path& session_file,
    std::string_view pi_session_id);

// The same check without keeping the handle.
support::Result<void, std::string> check_reconciliation_pi_session(
    const std::filesystem::path& app_data_root, const std::filesystem::path& session_file,
    std::string_view pi_session_id);

// The header check alone, for a file this program has just made Pi create.
support::Result<void, std::string> check_pi_session_header(const std::filesystem::path& path,
                                                           std::string_view pi_session_id);

// The user's Pi sessions folder: <home>/.pi/agent/sessions, or nothing without a home.
std::optional<std::filesystem::path> user_pi_sessions_root();

}  // namespace tesselin::transcripts
