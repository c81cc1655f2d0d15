// A Journey's artifacts, the files and folders of its workspace reached by a relative path,
// and the sorting of a file reference in a Journey's chat into a document of the Journey or
// some other file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::attachments {

struct JourneyArtifactLocation {
  std::filesystem::path path;  // canonical
  std::string relative_path;   // below the canonical workspace folder, "/"-joined
};

// True when the "/"-separated path names something under a name the documentation tree
// hides (a leading "." or a build or package folder). A path with an empty, "." or ".."
// segment answers false: the artifact checks refuse it later, with their own words.
bool is_excluded_workspace_path(std::string_view relative_path);

// The file or folder `relative_path` names inside the Journey's workspace (as the registry
// gives it), reached by visible names without passing a link and staying inside the
// canonical workspace folder. The system's own error text is never part of a message.
support::Result<JourneyArtifactLocation, std::string> resolve_journey_artifact(
    const std::filesystem::path& workspace, std::string_view relative_path);

// resolve_journey_artifact, and a regular file only ("Linked Journey artifact is not a
// file.").
support::Result<JourneyArtifactLocation, std::string> check_linked_artifact_is_file(
    const std::filesystem::path& workspace, std::string_view relative_path);

struct ChatLocalReferenceClass {
  enum class Kind { journey_document, external_file };
  Kind kind = Kind::external_file;
  std::string relative_path;  // only for a Journey document
};

// Sorts a reference typed in a Journey's chat. `workspace` is the Journey's workspace path
// as the registry lookup answered it (its failure when the Journey has none). A reference
// that cannot be sorted is an error, never a guess.
support::Result<ChatLocalReferenceClass, std::string> classify_chat_local_reference(
    const support::Result<std::filesystem::path, std::string>& workspace,
    std::string_view reference);

}  // namespace tesselin::attachments
