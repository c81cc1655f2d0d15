// One HTTPS GET whose answer is only its status: for checking a credential with a service.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

struct HttpsStatusRequest {
  // Only an https:// address is fetched; anything else fails without a connection.
  std::string url;
  // Sent as "Authorization: Bearer <token>" and nothing of it printed anywhere. A token
  // that could break the header (a control character, CR or LF among them) is refused
  // before anything is sent.
  std::string bearer_token;
  // From the start of the connection to the end of the answer's headers.
  std::chrono::milliseconds time_limit{15'000};
  // Tests only: the certificate authority to trust instead of the system's, and where
  // to connect instead of the address's own host and port ("HOST:PORT:ADDRESS:PORT").
  std::optional<std::filesystem::path> ca_file_for_testing;
  std::optional<std::string> connect_to_for_testing;
};

// The answer's HTTP status once its headers are in; the body is never read. The peer's
// certificate and host name are verified, redirects are not followed (a 3xx is the
// answer), and every request has a client of its own with no connection kept.
// Errors: "https_refused" (not an https address, or a token unfit for a header) and
// "https_no_answer" (resolution, connection, TLS or the time limit), with curl's text
// in the context and never the token.
support::Result<long> https_get_status(const HttpsStatusRequest& request);

}  // namespace tesselin::platform
