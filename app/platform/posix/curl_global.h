// libcurl's process-wide start-up, done once for every HTTPS client of the platform.
#pragma once

namespace tesselin::platform::posix {

// Safe to call from any thread, any number of times.
void ensure_curl_initialised();

}  // namespace tesselin::platform::posix
