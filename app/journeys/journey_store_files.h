// What the Journey stores share: the sentence for a file failure and the per-home folder.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace tesselin::journeys {

// The {e} of "Could not ... : {e}" for a failure of the platform's file functions.
std::string file_error_text(const support::Error& error);

// The bound home's data folder under the application data folder, or
// "Could not resolve app data directory: " and the binding's sentence.
support::Result<std::filesystem::path, std::string> journey_home_data_dir(
    const std::filesystem::path& app_data_root);

}  // namespace tesselin::journeys
