// Test helper: a program run on a small file system of the test's own, to see what a full
// disk does to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tesselin::platform::for_testing {

// Mounts a tmpfs of `size` ("512k") at `folder` in a mount namespace of the child's own,
// runs the shell commands of `setup` there ("$1" is the folder), then runs `program` with
// `args`, and answers what it wrote and how it ended. Nothing when this machine lets no
// test mount a file system (the test then has nothing to run on).
std::optional<Captured> run_on_small_disk(const std::filesystem::path& folder,
                                          const std::string& size, const std::string& setup,
                                          const std::filesystem::path& program,
                                          const std::vector<std::string>& args);

}  // namespace tesselin::platform::for_testing
