// libcurl stays in platform/posix: nothing else of the program sees it.
#include "platform/https_status.h"

#include <curl/curl.h>

#include <string_view>

#include "platform/posix/https_curl.h"

namespace tesselin::platform {
namespace {

bool fits_a_header(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return token.front() != ' ' && token.back() != ' ';
}

// Stops the transfer at the first byte of the body: the status is all that is wanted.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

support::Result<long> https_get_status(const HttpsStatusRequest& request) {
  if (!request.url.starts_with("https://")) {
    return support::fail("https_refused", "not an https address");
  }
  if (!fits_a_header(request.bearer_token)) {
    return support::fail("https_refused", "the credential cannot be sent in a header");
  }
  const posix::HttpsCurl handle(request.url,
                                TrustedAuthorities{.pem = {}, .file = request.ca_file_for_testing},
                                request.connect_to_for_testing);
  CURL* curl = handle.get();
  if (curl == nullptr) return support::fail("https_no_answer", "no HTTP client");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  // The token goes through libcurl's own bearer support, which keeps it out of its traces;
  // it is copied into libcurl and the copy is freed with the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
  curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, request.bearer_token.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &refuse_body);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A body cut short by refuse_body is the expected end once the status is in.
  if ((code == CURLE_OK || code == CURLE_WRITE_ERROR) && status > 0) return status;
  return support::fail("https_no_answer", handle.error_text(code));
}

}  // namespace tesselin::platform
