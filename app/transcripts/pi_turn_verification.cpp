/*
 * Reads a Pi session together with the identity of its file, and keeps a small in-memory list of
 * turns remembered for a path, a key and that identity. The key is made from the fields of a
 * stored item, so a changed field gives another key. A lookup compares the file as it is now with
 * the remembered identity, so a session that has since grown no longer matches. The list is shared
 * by the whole process and guarded by one mutex.
 */
#include "transcripts/pi_turn_verification.h"

#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/json_writer.h"

namespace tesselin::transcripts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct CachedTurn {
  std::string path;
  std::string key;
  PiSessionFileIdentity identity;
};

// The mutex guards entries, which run from the oldest remembered at the front to the newest at the
// back.
struct VerifiedPiTurnCache {
  std::mutex mutex;
  std::deque<CachedTurn> entries;
};

VerifiedPiTurnCache& cache() {
  static VerifiedPiTurnCache instance;
  return instance;
}

PiSessionFileIdentity from_platform(const platform::FileIdentity& identity) {
  return {identity.device, identity.inode, identity.size, identity.modified_ns};
}

}  // namespace

support::Result<PiSessionReadWithIdentity, std::string> read_pi_session_with_identity(
    const fs::path& path) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) {
    return std::unexpected(file.error().context.empty() ? file.error().code : file.error().context);
  }
  return read_pi_session_with_identity(*file, path);
}

support::Result<PiSessionReadWithIdentity, std::string> read_pi_session_with_identity(
    platform::ReadOnlyFile& file, const fs::path& path) {
  auto before = file.identity();
  auto entries = read_dedicated_pi_session(file, PiSessionEntryForm::light);
  // Only an unreadable file fails the call. Other refusals stay in entries, so the caller still
  // learns which file state they belong to.
  if (!entries && entries.error() == kPiSessionUnreadable) {
    return std::unexpected(std::move(entries).error());
  }
  auto after = file.identity();
  // The path must still name the file that was read, as it was.
  auto named = platform::identity_of(path);
  PiSessionReadWithIdentity read{std::move(entries), {}, false};
  if (before) read.identity = from_platform(*before);
  // Stays false when one of the three identities could not be taken, or when the file changed or
  // was replaced during the read.
  read.stable = before && after && named && from_platform(*after) == read.identity &&
                from_platform(*named) == read.identity;
  return read;
}

std::string pi_turn_verification_key(const json& item) {
  json key = json::array();
  for (const char* pointer : {"/piSessionId", "/piUserEntryId", "/piAssistantEntryId", "/createdAt",
                              "/messages/0/content", "/messages/0/createdAt", "/messages/1/content",
                              "/messages/1/createdAt"}) {
    const json::json_pointer at(pointer);
    // A missing field becomes null and keeps its place, so a value cannot slide into the position
    // of its neighbour.
    key.push_back(item.contains(at) ? item.at(at) : json(nullptr));
  }
  return support::write_json_compact(key);
}

bool lookup_verified_pi_turn(const fs::path& path, std::string_view key) {
  auto now = platform::identity_of(path);
  if (!now) return false;
  const PiSessionFileIdentity identity = from_platform(*now);
  VerifiedPiTurnCache& turns = cache();
  std::lock_guard lock(turns.mutex);
  for (const CachedTurn& entry : turns.entries) {
    if (entry.path == path.native() && entry.key == key && entry.identity == identity) {
      return true;
    }
  }
  return false;
}

void remember_verified_pi_turn(const fs::path& path, const PiSessionFileIdentity& identity,
                               std::string_view key) {
  VerifiedPiTurnCache& turns = cache();
  std::lock_guard lock(turns.mutex);
  // Drops the earlier entry for this path and key, so a pair is held once, with its newest
  // identity. Doing this before the size check keeps a renewal from pushing out another turn.
  std::erase_if(turns.entries, [&](const CachedTurn& entry) {
    return entry.path == path.native() && entry.key == key;
  });
  // Evicts the turn remembered longest ago; a lookup does not renew an entry.
  if (turns.entries.size() >= kVerifiedPiTurnCacheEntries) turns.entries.pop_front();
  turns.entries.push_back(CachedTurn{path.native(), std::string(key), identity});
}

void forget_verified_pi_turns_for_testing() {
  VerifiedPiTurnCache& turns = cache();
  std::lock_guard lock(turns.mutex);
  turns.entries.clear();
}

}  // namespace tesselin::transcripts
