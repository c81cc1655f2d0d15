// How Pi and other runtime-channel programs are started: their command, working folder,
// variables and the explicit PATH that follow from the runtime binding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_binding/runtime_channel_binding.h"
#include "support/result.h"

namespace tesselin::platform {
struct ChildSpec;
}

namespace tesselin::runtime_binding {

// The variables a runtime-channel child must not see: they would point it at another
// memory store or Python environment than the bound home's.
inline constexpr std::string_view kRemovedRuntimeVariables[] = {
    "MEMORY_DIR",  "MEMORY_PROD_DIR",        "PYTHONPATH",     "PYTHONHOME",
    "VIRTUAL_ENV", "UV_PROJECT_ENVIRONMENT", "UV_WORKING_DIR",
};

// The bin folders of the Node versions under `root` (each version folder joined with
// `suffix`), newest version first. A version folder's name is a semantic version after
// its leading "v"s; anything else, links and folders without `suffix` are skipped. An
// unreadable root gives none.
std::vector<std::filesystem::path> node_version_bin_folders(const std::filesystem::path& root,
                                                            const std::filesystem::path& suffix);

// The runtime PATH folders in search order, before adjacent duplicates are merged.
std::vector<std::filesystem::path> runtime_path_list(const RuntimeChannelBinding& binding);

// Equal as paths: by their components, a trailing separator making no difference.
bool same_path_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// Drops each entry equal to the one before it; duplicates further apart stay.
std::vector<std::filesystem::path> merge_adjacent_duplicates(
    std::vector<std::filesystem::path> entries);

// The PATH value: the merged list joined with ":". A folder whose name holds ":" cannot
// be carried by a PATH at all; rather than give the child a PATH that names other
// folders, the start is refused with a sentence naming the folder.
support::Result<std::string, std::string> runtime_path_value(const RuntimeChannelBinding& binding);

// Working folder = the bound home; OSTREL_HOME, OSTREL_USER, DB_PATH and PATH set; the
// removed variables dropped. The rest of this program's environment is inherited: the
// child's environment becomes this program's own, with the entries `child` already
// holds taking the place of inherited ones of the same name, then the changes above.
// Callers that need another working folder set it afterwards.
support::Result<void, std::string> apply_runtime_channel_env(const RuntimeChannelBinding& binding,
                                                             platform::ChildSpec& child);

// "pi": Node running Pi's entry script, with the runtime-channel environment; the caller
// appends Pi's own arguments. "uv" and every other name are refused with a sentence.
support::Result<platform::ChildSpec, std::string> runtime_channel_command(
    const RuntimeChannelBinding& binding, std::string_view program);

}  // namespace tesselin::runtime_binding
