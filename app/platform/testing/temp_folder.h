// Test helper: a fresh private folder under the system's temporary folder, removed after.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tesselin::platform::for_testing {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "tesselin-test");
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Plain whole-file helpers for setting up and checking fixtures; they throw on failure.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
// The names of the folder's entries, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

}  // namespace tesselin::platform::for_testing
