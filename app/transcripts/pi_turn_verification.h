// What makes repeating the check of a Pi-backed outbox item against its session file cheap:
// a process-wide cache of turns already verified, keyed by the session file's path, its
// identity and a key made of the item's checked values, and a whole-file read that tells
// whether the file changed while it was read.
//
// The checks themselves belong to the append outbox; it remembers a success here only for
// a read during which the file did not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::transcripts {

inline constexpr std::size_t kVerifiedPiTurnCacheEntries = 16;

// Which file and what state of it. Size and change time alone would let a rewrite of the
// same size within the clock's step pass for the verified file, so the file's device and
// inode take part too.
struct PiSessionFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  bool operator==(const PiSessionFileIdentity&) const = default;
};

// The active branch of a session file read whole through one handle (light form: the
// texts of user and assistant entries only), the identity read before, and whether a
// second reading after found the same identity.
struct PiSessionReadWithIdentity {
  // The parse: the entries, or the reader's sentence for a file that is not a session.
  support::Result<std::vector<PiSessionEntry>, std::string> entries;
  PiSessionFileIdentity identity;
  bool stable = false;
};

// Fails (the system's words) only when the file cannot be opened or read.
support::Result<PiSessionReadWithIdentity, std::string> read_pi_session_with_identity(
    const std::filesystem::path& path);

// The same through a handle already opened and checked (read from its current position),
// `path` being the name it was opened by.
support::Result<PiSessionReadWithIdentity, std::string> read_pi_session_with_identity(
    platform::ReadOnlyFile& file, const std::filesystem::path& path);

// The compact JSON array of the item's values at /piSessionId, /piUserEntryId,
// /piAssistantEntryId, /createdAt, /messages/0/content, /messages/0/createdAt,
// /messages/1/content and /messages/1/createdAt, null where one does not resolve.
std::string pi_turn_verification_key(const nlohmann::json& item);

// True when the cache holds this path (byte for byte) and key with the file's identity as
// it is now; false also when the file's identity cannot be read.
bool lookup_verified_pi_turn(const std::filesystem::path& path, std::string_view key);

// Records a verified turn: an entry of the same path and key is replaced, and beyond 16
// entries the oldest is dropped.
void remember_verified_pi_turn(const std::filesystem::path& path,
                               const PiSessionFileIdentity& identity, std::string_view key);

// Empties the cache, for tests that must start from nothing.
void forget_verified_pi_turns_for_testing();

}  // namespace tesselin::transcripts
