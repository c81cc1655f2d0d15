// The names and constants that differ from one operating system to another, in one place.
#pragma once

#include <array>
#include <string_view>

namespace tesselin::platform {

// The Node executable inside a runtime folder, relative to that folder.
inline constexpr std::string_view kRuntimeNodeExecutable = "node/bin/node";

// The platform a pinned runtime folder must have been made for.
inline constexpr std::string_view kRuntimePlatform = "linux-x64";

// Separates the folders of a PATH value.
inline constexpr char kPathListSeparator = ':';

// The operating system's own tool folders, in search order.
inline constexpr std::array<std::string_view, 3> kSystemToolFolders = {"/usr/local/bin", "/usr/bin",
                                                                       "/bin"};

// Opens a file, folder or web address with the desktop's chosen program.
inline constexpr std::string_view kDesktopOpener = "xdg-open";

}  // namespace tesselin::platform
