/*
 * Turns a relative path into a checked file or folder of a workspace, and sorts a chat reference
 * into a workspace document or a file elsewhere. The classification reduces a reference that may
 * lie in the workspace to a "/"-joined path below the root. An excluded path is then resolved as
 * an external file; the others go through the artifact checks, which walk the path name by name
 * from the root. Failures travel back as message strings, and the first one ends the work. Nothing
 * is held open, so an answer describes the file system at the time of the call.
 */
#include "attachments/journey_artifacts.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "attachments/local_references.h"
#include "journeys/journey_folders.h"
#include "journeys/workspace_paths.h"
#include "shell/child_environment.h"
#include "support/unicode.h"

namespace tesselin::attachments {
namespace {

namespace fs = std::filesystem;
using Kind = ChatLocalReferenceClass::Kind;

constexpr std::string_view kArtifactUnresolved = "Could not resolve the selected Journey artifact.";

using support::refuse;

// Splits at every `separators` character, keeping empty parts.
std::vector<std::string> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The end of the text counts as a separator, so the last part is closed too: "a//b" gives "a",
  // "" and "b", and an empty text gives one empty part, not none.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || separators.find(text[at]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

std::string join_with_slashes(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) joined += '/';
    joined += parts[at];
  }
  return joined;
}

// The names of `path` after those of `root` (which it lies within), "/"-joined, bytes as
// they are so the walk below meets the same names.
std::string names_below(const fs::path& root, const fs::path& path) {
  // Counts non-empty parts only, so a trailing slash on either path changes nothing. With root
  // "/h/proj" the count is 3 ("/", "h", "proj"), and "/h/proj/docs/a.md" leaves "docs/a.md". The
  // root itself leaves an empty string.
  std::size_t skip = 0;
  for (const auto& part : root) {
    if (!part.empty()) ++skip;
  }
  std::vector<std::string> rest;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    rest.push_back(part.string());
  }
  return join_with_slashes(rest);
}

ChatLocalReferenceClass external_file() { return {Kind::external_file, {}}; }

// A file found anywhere else is an external file; its resolution's failure is the answer.
support::Result<ChatLocalReferenceClass, std::string> external_if_resolved(
    std::string_view reference, const std::optional<std::string>& base, const fs::path& home) {
  auto resolved = resolve_local_reference(reference, base, home);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return external_file();
}

}  // namespace

bool is_excluded_workspace_path(std::string_view relative_path) {
  const auto segments = split_at(relative_path, "/");
  // All segments are checked before a name is judged, so "../node_modules/x" answers false
  // although its second segment is a hidden name.
  for (const std::string& segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return std::any_of(segments.begin(), segments.end(), [](const std::string& segment) {
    return journeys::is_hidden_documentation_name(segment);
  });
}

support::Result<JourneyArtifactLocation, std::string> resolve_journey_artifact(
    const fs::path& workspace, std::string_view relative_path) {
  auto root = journeys::resolve_journey_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root).error());
  auto checked = journeys::normalize_document_relative_path(relative_path);
  if (!checked) return std::unexpected(std::move(checked).error());

  // Starts at the resolved root, so a link in the workspace path itself is accepted while a link
  // at a name below it is refused.
  fs::path walked = *root;
  for (const std::string& name : split_at(*checked, "/\\")) {
    walked /= name;
    std::error_code error;
    // symlink_status looks at the name itself; status would follow a link and report its target,
    // and the check below would not see the link.
    const fs::file_status status = fs::symlink_status(walked, error);
    if (error || status.type() == fs::file_type::not_found) return refuse(kArtifactUnresolved);
    if (fs::is_symlink(status)) {
      return refuse("Symbolic-link artifacts are outside the Artifacts boundary.");
    }
  }
  // The walk judged names; this judges where they lead, by comparing the canonical location with
  // the root.
  auto canonical = journeys::canonicalize_without_verbatim_prefix(walked);
  if (!canonical) return refuse(kArtifactUnresolved);
  if (!path_lies_within(*root, *canonical)) {
    return refuse("Artifact escaped the registered Journey workspace.");
  }
  std::error_code error;
  const fs::file_status status = fs::status(*canonical, error);
  if (error) return refuse("Could not inspect the selected Journey artifact.");
  if (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) {
    return refuse("Selected Journey artifact is not a file or folder.");
  }
  // Taken from the walked path, which begins with the root by construction, while the returned
  // path is the canonical one.
  auto relative = journeys::documentation_relative_path(*root, walked);
  if (!relative) return std::unexpected(std::move(relative).error());
  return JourneyArtifactLocation{std::move(*canonical), std::move(*relative)};
}

support::Result<JourneyArtifactLocation, std::string> check_linked_artifact_is_file(
    const fs::path& workspace, std::string_view relative_path) {
  auto location = resolve_journey_artifact(workspace, relative_path);
  if (!location) return location;
  std::error_code error;
  // The call on the left fills `error` before the right side reads it. A folder passes
  // resolve_journey_artifact and is turned away here.
  if (fs::status(location->path, error).type() != fs::file_type::regular || error) {
    return refuse("Linked Journey artifact is not a file.");
  }
  return location;
}

support::Result<ChatLocalReferenceClass, std::string> classify_chat_local_reference(
    const support::Result<fs::path, std::string>& workspace, std::string_view reference) {
  const std::string_view trimmed = support::trim_white_space(reference);
  const bool home_relative = is_home_relative_reference(trimmed);
  fs::path home;
  // The home folder is looked up only when the reference needs it, so an unknown home does not
  // fail the other forms.
  if (home_relative) {
    auto known = shell::user_home_dir();
    if (!known) return refuse(kHomeUnavailable);
    home = std::move(*known);
  }

  // Only a home-relative or absolute reference can be resolved without a workspace. A relative one
  // needs it as its base, so the caller gets the lookup's own failure.
  if (!workspace) {
    if (home_relative || is_absolute_reference(trimmed)) {
      return external_if_resolved(reference, std::nullopt, home);
    }
    return std::unexpected(workspace.error());
  }

  // The NUL search covers the whole reference, since a system call would end the path there. A "~"
  // that is_home_relative_reference does not accept, as in "~proj/a.md", is refused rather than
  // taken for a file name.
  if (trimmed.empty() || reference.find('\0') != std::string_view::npos ||
      trimmed.starts_with("http://") || trimmed.starts_with("https://") ||
      (trimmed.starts_with('~') && !home_relative)) {
    return refuse(kUnsupportedLocalReference);
  }
  auto root = journeys::resolve_journey_workspace_root(*workspace);
  if (!root) return std::unexpected(std::move(root).error());

  std::string relative;
  if (home_relative) {
    auto resolved = resolve_local_reference(reference, std::nullopt, home);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    // Compared after resolution, unlike an absolute reference. The resolution has already
    // succeeded, so the external answer needs no second one.
    if (!path_lies_within(*root, *resolved)) return external_file();
    relative = names_below(*root, *resolved);
  } else {
    std::string slashed(trimmed);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (is_absolute_reference(trimmed)) {
      // As typed: a path that reaches the workspace another way (through a link, say) is
      // not recognised as inside it, and is then an external file.
      const fs::path typed(slashed);
      if (!path_lies_within(*root, typed))
        return external_if_resolved(reference, std::nullopt, home);
      relative = names_below(*root, typed);
    } else {
      auto segments = split_at(slashed, "/");
      // Only "." segments go: "./docs/./plan.md" becomes "docs/plan.md". Empty and ".." segments
      // stay in, so that the artifact checks refuse them instead of this code quietly changing the
      // path.
      std::erase(segments, ".");
      relative = join_with_slashes(segments);
    }
  }

  if (is_excluded_workspace_path(relative)) {
    // The root is the base here because a relative reference such as ".git/config" is meant from
    // the workspace.
    return external_if_resolved(reference, root->string(), home);
  }
  auto document = check_linked_artifact_is_file(*workspace, relative);
  if (!document) return std::unexpected(std::move(document).error());
  return ChatLocalReferenceClass{Kind::journey_document, std::move(document->relative_path)};
}

}  // namespace tesselin::attachments
