/*
 * Prepares a libcurl easy handle for one https GET and turns a result code into readable text. The
 * constructor only sets options; the caller adds its own through get() and runs the transfer while
 * this object lives.
 */
#include "platform/posix/https_curl.h"

#include "platform/posix/curl_global.h"

namespace tesselin::platform::posix {

HttpsCurl::HttpsCurl(const std::string& url, const TrustedAuthorities& authorities,
                     const std::optional<std::string>& connect_to) {
  ensure_curl_initialised();
  handle_.reset(curl_easy_init());
  CURL* curl = handle_.get();
  if (curl == nullptr) return;
  // libcurl copies the strings it is given; the list of connect_to it does not.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // libcurl's default would let a redirect lead to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, libcurl may use SIGALRM to time out name lookups, which is unsafe with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // A file wins over pem when both are given; with neither, libcurl's default authorities stay in
  // force.
  if (authorities.file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (!authorities.pem.empty()) {
    // Only the authorities given: neither the system's file nor its folder is consulted.
    curl_blob blob{const_cast<char*>(authorities.pem.data()), authorities.pem.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (connect_to) {
    connect_to_.reset(curl_slist_append(nullptr, connect_to->c_str()));
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to_.get());
  }
}

std::string HttpsCurl::error_text(CURLcode code) const {
  // An empty buffer means curl wrote no details, so the generic text for `code` stands in.
  return error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code));
}

}  // namespace tesselin::platform::posix
