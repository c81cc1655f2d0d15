/*
 * Creates a uniquely named temporary folder, deletes it with its contents on destruction, and
 * offers small file helpers for fixtures. The constructor and the helpers throw on failure, while
 * the destructor ignores errors so that cleanup doesn't end a test.
 */
#include "platform/testing/temp_folder.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tesselin::platform::for_testing {

TempFolder::TempFolder(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string;
  // "demo-XXXXXX" might become "demo-a1B2c3", and that text is then the path.
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Both is_directory and permissions follow symlinks, so without the second test a link could
    // change the mode of a folder outside this one.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // Done on the visit to the folder, before increment opens it, so that a folder without read
      // permission can still be entered.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.good()) throw std::runtime_error("could not write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("could not read " + path.string());
  // Stream buffer iterators skip no whitespace, and with binary mode the bytes come back
  // unchanged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tesselin::platform::for_testing
