// libcurl stays in platform/posix: nothing else of the program sees it.
#include "platform/https_status.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/posix/curl_global.h"

namespace tesselin::platform {
namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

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
  posix::ensure_curl_initialised();

  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return support::fail("https_no_answer", "no HTTP client");
  CURL* curl = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  // The token goes through libcurl's own bearer support, which keeps it out of its traces;
  // it is copied into libcurl and the copy is freed with the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
  curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, request.bearer_token.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &refuse_body);
  std::string ca_file;
  if (request.ca_file_for_testing) {
    ca_file = request.ca_file_for_testing->string();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  std::unique_ptr<curl_slist, SlistCleanup> connect_to;
  if (request.connect_to_for_testing) {
    connect_to.reset(curl_slist_append(nullptr, request.connect_to_for_testing->c_str()));
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A body cut short by refuse_body is the expected end once the status is in.
  if ((code == CURLE_OK || code == CURLE_WRITE_ERROR) && status > 0) return status;
  std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return support::fail("https_no_answer", std::move(reason));
}

}  // namespace tesselin::platform
