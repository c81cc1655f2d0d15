// Local file references written in chat (~/notes/plan.md, /srv/app/README.md, src/main.ts):
// whether one names an existing regular file and which, and opening it with the desktop's
// chosen program. A reference may come from agent-written text, so it is read as data only:
// it never reaches a shell, and opening is confined (see open_local_reference).
//
// "\" separates components in a reference as "/" does, so a reference reads the same however
// the text that holds it was written; a file whose name holds a backslash cannot be named.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::attachments {

inline constexpr std::size_t kMaxInspectedReferences = 64;
inline constexpr std::size_t kMaxInspectedReferenceBytes = 4096;

inline constexpr std::string_view kUnsupportedLocalReference = "Unsupported local reference.";
inline constexpr std::string_view kHomeUnavailable = "Current-user home directory is unavailable.";
inline constexpr std::string_view kNotAFile = "Local reference is not a file.";
inline constexpr std::string_view kOutsideOpenableFolders =
    "Local reference is outside the Journey folder and your home folder.";
inline constexpr std::string_view kProgramRefused =
    "Local reference is a program or launcher, which Tesselin does not open.";

// True for "~/x" and for a text that begins with "/" (or "\"), the forms that need no base.
bool is_home_relative_reference(std::string_view trimmed);
bool is_absolute_reference(std::string_view trimmed);

// True when `path` is `root` or lies below it, compared name by name as written (neither is
// read from the disk).
bool path_lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical path of the existing regular file `reference` names, or why not. A "~/"
// reference is read below `home` without passing a link and must stay inside it; an
// absolute one is taken as it is; a relative one is joined to `base` when that is given
// and not blank, and is refused without one (no folder of the program's own is a sensible
// base for chat text). Reads the file system, writes nothing.
support::Result<std::filesystem::path, std::string> resolve_local_reference(
    std::string_view reference, const std::optional<std::string>& base,
    const std::filesystem::path& home);

// resolve_local_reference with the user's home folder for a "~/" reference (kHomeUnavailable
// when there is none) and none for the others.
support::Result<std::filesystem::path, std::string> resolve_reference_path(
    std::string_view reference, const std::optional<std::string>& base);

// The references that resolve, each as sent, in the order sent; "Local reference inspection
// exceeds its bounded input." for more than 64 or one over 4,096 bytes.
support::Result<std::vector<std::string>, std::string> inspect_local_references(
    const std::vector<std::string>& references, const std::optional<std::string>& base);

// Starts the desktop's opener with `path` as its one argument, found on this program's PATH
// and started without waiting (the platform reaps it). `path` must be a full path, of a
// folder or of a regular file; a file that could run when opened is refused with
// kProgramRefused: any execute bit, or a type the desktop's MIME database counts as a
// program, script, launcher or installer by the file's name or by its content (a desktop
// entry, a Java Web Start file, a script without an execute bit), or a Windows program.
// Failures: "Could not open local reference: {reason}".
support::Result<void, std::string> open_with_system_shell(const std::filesystem::path& path);

// Resolves the reference as resolve_reference_path does and opens the file, but only one
// that lies inside the user's home folder or inside `base` (the Journey's folder), both
// canonical: chat text names the file, so the file must be one the user keeps.
support::Result<void, std::string> open_local_reference(std::string_view reference,
                                                        const std::optional<std::string>& base);

}  // namespace tesselin::attachments
