// The ids this program mints for a Journey's threads and their Pi sessions, and the Pi
// session files a Journey's own records name. One owner for both: what a deletion takes
// away is what the records say the Journey made, never what a name looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/identifiers.h"

namespace tesselin::journeys {

// How much of the Journey id the minted ids carry: a Journey thread's first Pi session, its
// later ones, a Desktop Conversation's ids and its resets' sessions.
inline constexpr std::size_t kThreadSessionStemChars = 72;
inline constexpr std::size_t kRestartSessionStemChars = 64;
inline constexpr std::size_t kDesktopConversationStemChars = 64;
inline constexpr std::size_t kDesktopResetStemChars = 52;

// The longest Desktop Conversation thread id: "desktop-thread-", the stem, "-" and a
// decimal time stamp of at most 20 digits. Conversation keys of the agent settings name it.
inline constexpr std::size_t kDesktopThreadIdMaxBytes =
    std::string_view("desktop-thread-").size() + kDesktopConversationStemChars + 1 + 20;
static_assert(kDesktopThreadIdMaxBytes <= shell::kThreadIdMaxBytes);

// "tesselin-thread-<journeyId>": the Journey's own thread.
std::string journey_thread_id(std::string_view journey_id);

// "tesselin-<stem>-g<generation>-<stamp in hex>": the Pi session of a Journey thread's
// generation (the first generation's stem is longer).
std::string journey_thread_session_id(std::string_view journey_id, std::uint64_t generation,
                                      std::uint64_t stamp);

struct DesktopConversationIds {
  std::string conversation_id;  // "desktop-conversation-<stem>-<stamp>"
  std::string thread_id;        // "desktop-thread-<stem>-<stamp>"
  std::string pi_session_id;    // "desktop-<stem>-<stamp>"
};
DesktopConversationIds desktop_conversation_ids(std::string_view journey_id, std::uint64_t stamp);

// "desktop-<stem>-g<next generation>-<stamp>": the Pi session a reset reserves.
std::string desktop_reset_session_id(std::string_view journey_id, std::uint64_t next_generation,
                                     std::uint64_t stamp);

// The file names, in the per-home data folder's "pi-sessions", of the Journey's Pi
// sessions as its records name them: every generation of its thread record, every
// generation of every Desktop Conversation in its catalog, the sessions its operation
// records have reserved or made, and nothing else. A file is named only when it lies
// directly in "pi-sessions" and its header carries the session id the record gives it.
// Sorted by byte order, each once. Records that cannot be read name nothing.
std::vector<std::string> journey_pi_session_files(const std::filesystem::path& home_data_folder,
                                                  std::string_view journey_id);

}  // namespace tesselin::journeys
