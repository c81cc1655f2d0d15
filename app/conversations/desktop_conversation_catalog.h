// A Journey's catalog of Desktop Conversations: where it lies, and the one reader that checks it.
//
// This header includes nlohmann's full json.hpp: the catalog holds the document itself, so
// that writers can change it and publish it whole with every key they do not know kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journeys/conversation_space_files.h"
#include "support/result.h"

namespace tesselin::conversations {

// Below the per-home data folder: conversation-spaces/<journeyId>/catalog.json.
using journeys::kConversationSpacesFolderName;
using journeys::kDesktopConversationCatalogFileName;
inline constexpr std::string_view kDesktopConversationCatalogSchemaVersion = "1.0.0";
using journeys::kDesktopConversationCatalogMaxBytes;
using journeys::kDesktopConversationCatalogReadCeiling;
inline constexpr std::size_t kDesktopConversationCatalogMaxEntries = 100;
inline constexpr std::size_t kDesktopConversationMaxGenerations = 100;
inline constexpr std::string_view kDesktopConversationKind = "desktop_conversation";

// The reader's sentences for the user.
inline constexpr std::string_view kCatalogStorageInvalid =
    "Desktop Conversation catalog storage is invalid.";
inline constexpr std::string_view kCatalogTooLarge =
    "Desktop Conversation catalog exceeded its bounded size.";
inline constexpr std::string_view kCatalogInvalid = "Desktop Conversation catalog is invalid.";
inline constexpr std::string_view kCatalogJourneyAuthorityInvalid =
    "Desktop Conversation catalog Journey authority is invalid.";
inline constexpr std::string_view kCatalogEntryIncomplete =
    "Desktop Conversation catalog contains incomplete authority.";
inline constexpr std::string_view kCatalogGenerationInvalid =
    "Desktop Conversation generation authority is invalid.";
inline constexpr std::string_view kCatalogActiveGenerationInvalid =
    "Desktop Conversation active generation authority is invalid.";

// One generation of a conversation's thread, as checked.
struct DesktopConversationGeneration {
  std::uint64_t generation = 0;
  std::string status;  // "ready" or "inactive"
  std::string pi_session_id;
  std::string pi_session_file;
  std::string ostrel_conversation_id;
};

// One Desktop Conversation, as checked.
struct DesktopConversationEntry {
  std::string conversation_id;
  std::string thread_id;
  std::string title;  // as stored, not normalized
  std::uint64_t active_generation = 0;
  std::string runtime_channel;  // "development" or "user"
  // Both present or both absent.
  std::optional<std::string> source_conversation_id;
  std::optional<std::uint64_t> source_message_limit;
  std::vector<DesktopConversationGeneration> generations;
};

// An entry of the file that breaks a rule: left out of the catalog as read, reported, and
// kept in the file by every writer (appended after the others), never repaired or dropped.
struct LeftOutCatalogEntry {
  std::size_t position = 0;  // in the file's "entries"
  std::string reason;        // the reader's sentence for it
  nlohmann::json entry;
};

// The catalog as read. `document` is the file's JSON value, keys this program does not know
// included, with only the entries that pass in its "entries"; `entries` is the checked view
// of those at the time of reading, in the same order; `left_out` holds the others. A writer
// that changes `document` does not change the view.
struct DesktopConversationCatalog {
  nlohmann::json document;
  std::vector<DesktopConversationEntry> entries;
  std::vector<LeftOutCatalogEntry> left_out;
  // The size of the file as read (0 for a Journey without one).
  std::uint64_t stored_bytes = 0;
};

// How many entries the file holds: those read and those left out.
std::size_t catalog_entry_count(const DesktopConversationCatalog& catalog);

// The text a writer publishes for `document` (a changed copy of the catalog's): pretty, with
// the left-out entries after the others. Empty when it would pass the 1 MiB bound and be
// larger than the file it replaces: a catalog found over its bound (written by another
// program) may shrink, never grow.
std::string desktop_conversation_catalog_text(const DesktopConversationCatalog& catalog,
                                              const nlohmann::json& document);

// {"position", "conversationId" (or null), "reason"} of each left-out entry, for the page.
nlohmann::json left_out_catalog_entries_report(const DesktopConversationCatalog& catalog);

// True when the text is a catalog whose "schemaVersion" is a version newer than the one
// this build reads: refused, but never set aside as damaged.
bool is_newer_desktop_conversation_catalog(std::string_view text);

// True for exactly "development" and "user", the channels a conversation can come from.
bool is_known_runtime_channel(std::string_view channel);

// The empty catalog of a Journey that has no catalog file yet.
DesktopConversationCatalog empty_desktop_conversation_catalog(std::string_view journey_id);

// <per-home data folder>/conversation-spaces/<journeyId>/catalog.json of the home bound
// under `app_data_root`. Fails with validate_journey_id's sentence for a bad id, or with
// "Could not resolve app data directory: {e}" when the per-home data folder cannot be had.
// Makes the per-home data folder on first use, nothing below it.
support::Result<std::filesystem::path, std::string> desktop_conversation_catalog_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id);

// Reads and checks the catalog at `path` for the Journey. A missing file is the empty
// catalog (nothing is written). A folder, link or other non-file in its place, a file over
// the read ceiling, text that is not JSON and a document whose version, Journey or list of
// entries is wrong each answer their sentence; an entry that breaks a rule is left out with
// its sentence (see LeftOutCatalogEntry). A catalog over its bounds (more than 100 entries,
// or more than 1 MiB) keeps the first entries that fit them and leaves out the rest with
// kCatalogTooLarge: its Journey's list goes on, and says what it could not read. A check that
// fails names no detail, so a tampered file cannot reach a log.
// Takes no lock: writers replace the file whole, so a read sees the old or the new one.
support::Result<DesktopConversationCatalog, std::string> read_desktop_conversation_catalog(
    const std::filesystem::path& path, std::string_view journey_id);

// The Journey's catalog in the home bound under `app_data_root`: its path, then its reading,
// each failing with its own sentence.
support::Result<DesktopConversationCatalog, std::string> read_journey_desktop_conversation_catalog(
    const std::filesystem::path& app_data_root, std::string_view journey_id);

}  // namespace tesselin::conversations
