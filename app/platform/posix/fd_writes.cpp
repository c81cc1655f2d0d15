/*
 * Repeats write(2), dropping from the front of the view what each call accepted, until nothing is
 * left; an empty view succeeds without any call.
 */
#include "platform/posix/fd_writes.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tesselin::platform::posix {

bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace tesselin::platform::posix
