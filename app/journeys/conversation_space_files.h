// Where a Journey's Desktop Conversations keep their files below the per-home data folder,
// and how large each may grow: the conversations library writes and reads them, and the list
// of a Journey's Pi sessions reads them too, so both hold them to the same names and bounds.
#pragma once

#include <cstdint>
#include <string_view>

namespace tesselin::journeys {

// conversation-spaces/<journeyId>/catalog.json, with the operation records beside it.
inline constexpr std::string_view kConversationSpacesFolderName = "conversation-spaces";
inline constexpr std::string_view kDesktopConversationCatalogFileName = "catalog.json";
inline constexpr std::uint64_t kDesktopConversationCatalogMaxBytes = 1'048'576;
// How much of a catalog over its bound (written by another program) is read at all: its
// readers keep what fits the bound and say what they left out.
inline constexpr std::uint64_t kDesktopConversationCatalogReadCeiling = 16 * 1'048'576;

inline constexpr std::string_view kPendingCreationFileName = "pending-creation.json";
inline constexpr std::string_view kPendingResetFileName = "pending-reset.json";
inline constexpr std::string_view kPendingDeletionFileName = "pending-deletion.json";
inline constexpr std::uint64_t kPendingCreationMaxBytes = 65'536;
inline constexpr std::uint64_t kPendingResetMaxBytes = 65'536;
// A deletion's record carries the whole catalog entry it deletes.
inline constexpr std::uint64_t kPendingDeletionMaxBytes = 262'144;

}  // namespace tesselin::journeys
