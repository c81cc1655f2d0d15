// Writing a whole buffer to a file descriptor: what the staged writer and the downloads into
// a file both need.
#pragma once

#include <string_view>

namespace tesselin::platform::posix {

// Writes all of `bytes`, going on after a write cut short or interrupted by a signal; false,
// with errno's value in `error`, when a write fails.
bool write_all(int fd, std::string_view bytes, int& error);

}  // namespace tesselin::platform::posix
