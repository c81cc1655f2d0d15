// The check, handed to the libraries that read stored thread authorities, that a record was
// made by this build's runtime channel.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::desktop {

// The record's channel against this build's, once this build's place resolved; the
// failure is the sentence for the page.
support::Result<void, std::string> check_record_channel_of_this_build(const nlohmann::json& record);

}  // namespace tesselin::desktop
