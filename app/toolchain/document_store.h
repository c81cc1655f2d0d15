// The one-document stores of the page's agent settings and model intents: a bounded,
// checked load and a staged save of the text exactly as the page sent it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::toolchain {

// What tells one store from the other. Every message is made from the two names, in
// the form the page shows ("Agent settings path is not a safe regular file.",
// "Could not load agent settings: ...").
struct DocumentStore {
  std::string_view file_name;  // inside the application data folder
  std::uint64_t max_bytes;
  std::string_view name;        // at the start of a sentence: "Agent settings"
  std::string_view lower_name;  // inside one: "agent settings"
  support::Result<void, std::string> (*validate)(std::string_view text);
};

// The stored text, or nothing when neither the folder nor the file is there. Anything
// else that stands in the way (a link, a folder, a file that cannot be looked at or read,
// a folder whose entries cannot be looked at) is a failure, never "nothing", so the page
// cannot take a document it failed to read for one that was never saved. A stored text
// that no longer validates fails with the validator's message.
support::Result<std::optional<std::string>, std::string> load_store_document(
    const std::filesystem::path& folder, const DocumentStore& store);

// Validates the text before anything on disk is looked at, makes the folder when it is
// missing, and replaces the document through "<file>.tmp" beside it. A link or folder in
// place of the folder, the document or the staged file is refused, never followed; so is
// a document that is there but cannot be read, which a save must not replace unseen.
support::Result<void, std::string> save_store_document(const std::filesystem::path& folder,
                                                       const DocumentStore& store,
                                                       std::string_view text);

}  // namespace tesselin::toolchain
