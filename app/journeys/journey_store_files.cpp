/*
 * Turns a file error's code and context into one sentence for the Journey stores, and resolves the
 * bound home's data folder, putting a fixed lead-in before a failure's own text.
 */
#include "journeys/journey_store_files.h"

#include <utility>

#include "ostrel_home/home_binding.h"

namespace tesselin::journeys {

std::string file_error_text(const support::Error& error) {
  if (error.code == "file_io") {
    // For this code the context is the whole message, not a place put before a cause; the fixed
    // words serve only when it is empty.
    return error.context.empty() ? std::string("input/output error") : error.context;
  }
  const std::string where = error.context.empty() ? std::string() : error.context + ": ";
  if (error.code == "file_missing") return where + "No such file or directory";
  if (error.code == "file_is_link") return where + "a link stands there, and it is not followed";
  if (error.code == "file_is_folder") return where + "a folder stands there";
  if (error.code == "file_not_regular") return where + "it is not a regular file";
  if (error.code == "file_too_large") return where + "the file is larger than Tesselin reads";
  if (error.code == "folder_missing") return where + "its folder does not exist";
  if (error.code == "not_a_folder") return where + "it is not a folder";
  if (error.code == "file_invalid_name") return where + "it cannot name a file";
  // A code without a sentence above is shown as it stands, so an unfamiliar failure can still be
  // told apart.
  return where + error.code;
}

support::Result<std::filesystem::path, std::string> journey_home_data_dir(
    const std::filesystem::path& app_data_root) {
  auto folder = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!folder) {
    return std::unexpected("Could not resolve app data directory: " + std::move(folder).error());
  }
  return std::move(*folder);
}

}  // namespace tesselin::journeys
