/*
 * Runs curl_global_init once per process; callers that arrive meanwhile wait until it has
 * returned.
 */
#include "platform/posix/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace tesselin::platform::posix {

void ensure_curl_initialised() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tesselin::platform::posix
