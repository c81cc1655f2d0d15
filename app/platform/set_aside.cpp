/*
 * Renames a file to a sibling name made of its own name, a marker and the current time.
 */
#include "platform/set_aside.h"

#include <string>

#include "platform/files.h"
#include "support/time.h"

namespace tesselin::platform {

std::filesystem::path set_aside_path(const std::filesystem::path& path, std::uint64_t stamp) {
  std::filesystem::path aside = path;
  // += appends to the last name without a separator, so the file stays in its folder.
  aside += std::string(kSetAsideMarker) + std::to_string(stamp);
  return aside;
}

support::Status set_aside(const std::filesystem::path& path) {
  return rename_no_replace(path, set_aside_path(path, support::unix_nanos_now()));
}

}  // namespace tesselin::platform
