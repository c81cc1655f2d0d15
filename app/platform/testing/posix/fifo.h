// Test helper: a FIFO at a path, the kind of file a reader that waits for a writer would
// block on.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace tesselin::platform::for_testing {

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

}  // namespace tesselin::platform::for_testing
