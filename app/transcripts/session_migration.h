// Pi's older session formats, read as Pi reads them. A session whose header names version
// 1 (or none) or 2 is migrated by Pi when Pi opens it: version 1 entries get ids, each the
// child of the entry before it, and a compaction's "firstKeptEntryIndex" becomes the id of
// that entry; version 2's "hookMessage" role becomes "custom". Every reader here reads such
// a file through the same migration, in memory: the file is Pi's and is never rewritten.
// Pi gives the entries new random ids; here they are the entry's place in the file, so that
// two readings of one file agree (until Pi rewrites it in the current format).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

inline constexpr std::string_view kOlderSessionBound =
    "Dedicated Pi session in an older format exceeds its loading bound.";
// An older session is held in memory whole (twice, as read and as migrated) up to this.
inline constexpr std::uint64_t kOlderSessionMaxBytes = 256ULL << 20;

// The session format the header line names, when it is one Pi migrates (1 or 2); nothing
// for the current format or for a first line that is no session header.
std::optional<int> older_session_version(std::string_view header_line);

// The session text as Pi's loader has it after migrating `text` from `version`: each line
// Pi parses into an entry written again in the current format, every other line as it was.
std::string migrate_older_session(std::string_view text, int version);

// The bytes a reader reads: `raw` itself, or the migrated session when `raw` is in an
// older format. Stays valid while `raw` does.
class ReadableSession {
 public:
  explicit ReadableSession(SessionSource& raw) : raw_(raw) {}
  SessionSource& source() { return migrated_ ? *migrated_ : raw_; }
  bool migrated() const { return migrated_.has_value(); }

 private:
  friend support::Result<std::unique_ptr<ReadableSession>, std::string> readable_session(
      SessionSource& raw);
  SessionSource& raw_;
  std::string text_;
  std::optional<TextSessionSource> migrated_;
};

// Reads the first line of `raw` and, for an older format, the whole of it; the failure is
// kOlderSessionBound or kPiSessionUnreadable's text.
support::Result<std::unique_ptr<ReadableSession>, std::string> readable_session(SessionSource& raw);

}  // namespace tesselin::transcripts
