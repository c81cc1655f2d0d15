// The libcurl handle every HTTPS request of the platform starts from, set up in one place so
// the status check and the downloads cannot drift apart on what they trust.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/https_download.h"

namespace tesselin::platform::posix {

// One GET over https only (redirects too, when a caller follows them), the peer's
// certificate and host name verified against the system's authorities or those given, no
// signals, no traces, no connection kept afterwards, and curl's error text kept for the
// caller. `connect_to` ("HOST:PORT:ADDRESS:PORT") is for tests. It stays where it was made:
// curl holds pointers into it.
class HttpsCurl {
 public:
  HttpsCurl(const std::string& url, const TrustedAuthorities& authorities,
            const std::optional<std::string>& connect_to);
  HttpsCurl(const HttpsCurl&) = delete;
  HttpsCurl& operator=(const HttpsCurl&) = delete;

  // Null when libcurl could not make a handle.
  CURL* get() const { return handle_.get(); }
  // What went wrong with `code`, in curl's words.
  std::string error_text(CURLcode code) const;

 private:
  struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  std::unique_ptr<CURL, CurlCleanup> handle_;
  std::unique_ptr<curl_slist, SlistCleanup> connect_to_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace tesselin::platform::posix
