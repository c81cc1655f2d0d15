// The page's composer drafts and waiting queues: one document per bound home, stored as the
// page sent it and given back only when it keeps to fixed bounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::conversations {

// Directly in the per-home data folder.
inline constexpr std::string_view kComposerDraftsFileName = "composer-drafts.json";
inline constexpr std::uint64_t kComposerDraftsMaxBytes = 1'048'576;

inline constexpr std::string_view kComposerDraftsNotBounded =
    "Composer draft storage is not a bounded regular file.";

// The document's checks, in the order the sentences are chosen by; the first failing
// member (in ascending order of names) decides. Pure.
support::Result<void, std::string> check_composer_drafts(std::string_view text);

// <per-home data folder>/composer-drafts.json of the home bound under `app_data_root`.
support::Result<std::filesystem::path, std::string> composer_drafts_path(
    const std::filesystem::path& app_data_root);

// The stored text, or nothing when there is no file. Something that is there but is not a
// bounded regular file, is not UTF-8 or fails the checks answers its sentence and is first
// set aside, so that the page's next save cannot replace it as if there had been none.
support::Result<std::optional<std::string>, std::string> load_composer_drafts(
    const std::filesystem::path& app_data_root);

// Checks the payload, then replaces the stored document with it through a synced staged
// write. A stored file that fails the checks is set aside first; one that is there but
// cannot be looked at or read refuses the save, so it is never replaced unseen.
support::Result<void, std::string> save_composer_drafts(const std::filesystem::path& app_data_root,
                                                        std::string_view payload);

}  // namespace tesselin::conversations
