// HTTPS downloads: one bounded GET whose body goes to memory or streams into a new file
// while it is hashed, for manifests, components and archives fetched from a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

struct HttpsDownloadRequest {
  // Only an https:// address is fetched; anything else fails without a connection. A
  // redirect is followed only to another https:// address, at most max_redirects times.
  std::string url;
  // A body longer than this fails: at once when the answer declares its length, else at
  // the first piece of data that crosses it. Zero allows an empty body only.
  std::uint64_t max_bytes = 0;
  // From the start of the request until the connection (TLS included) stands.
  std::chrono::milliseconds connect_timeout{30'000};
  // The transfer is abandoned when it averages fewer than low_speed_bytes a second over
  // low_speed_window: a dead network fails in that window, not at the total deadline.
  std::uint64_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_window{60};
  // From sending the request until the body's end; zero for none.
  std::chrono::milliseconds total_time_limit{0};
  long max_redirects = 5;
  // The certificate authorities to trust instead of the system's (a PEM file). The peer's
  // certificate and host name are verified either way.
  std::optional<std::filesystem::path> ca_file;
  // Tests only: where to connect instead of the address's own ("HOST:PORT:ADDRESS:PORT").
  std::optional<std::string> connect_to_for_testing;
  // Called after every piece of body data that stays within max_bytes, with the bytes
  // received so far and the answer's declared length when it has one. On the download's
  // own thread; it must not throw.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)> on_progress;
};

// What the answer was, once its whole body is in.
struct HttpsDownloadInfo {
  long status = 0;  // the final answer's, always 200 to 299
  std::optional<std::uint64_t> declared_length;
  std::uint64_t received = 0;
  std::string sha256;  // the body's SHA-256, 64 lowercase hexadecimal digits
  std::string final_url;
};

struct HttpsBody {
  HttpsDownloadInfo info;
  std::string bytes;
};

// Error codes of both downloads (the context gives the detail: curl's text, the status,
// the path; never a body):
//   https_refused      not an https:// address, or a redirect to one that is not
//   https_no_answer    no answer: resolution, connection, TLS, the connect timeout
//   https_status       the final answer's status is outside 200 to 299 (context: "HTTP N"),
//                      or redirects went on past max_redirects
//   https_too_large    the declared length or the body is over max_bytes
//   https_interrupted  the body did not arrive whole: cut off, too slow, past the deadline
//   https_file         the target file could not be created, written or synced; the
//                      context begins "no_space: " when the disk or the quota is full
// Every request has a client of its own, and no connection is kept after it.

// The whole body, in memory: for small documents with a small bound.
support::Result<HttpsBody> https_download_to_memory(const HttpsDownloadRequest& request);

// Streams the body into `target`, a new file created with `mode` (never through a link,
// never over anything already there: "https_file" with "file_exists" in the context),
// hashing it as it arrives; the file is synced before this answers, but its folder is not
// (the caller syncs the folder when it publishes the file). On any failure the file is
// removed again, so a partial body never stays behind.
support::Result<HttpsDownloadInfo> https_download_to_file(const HttpsDownloadRequest& request,
                                                          const std::filesystem::path& target,
                                                          std::uint32_t mode = 0600);

}  // namespace tesselin::platform
