// HTTPS downloads: one bounded GET whose body goes to memory or streams into a new file
// while it is hashed, for manifests, components and archives fetched from a server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

// How long a download may take and how slowly it may come: one policy for every download
// of a manifest, a component or a release, so none can hold its caller without limit.
struct DownloadPolicy {
  // From the start of the request until the connection (TLS included) stands.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that brings fewer than floor_bytes_per_second on average over any stretch of
  // floor_window (counted from the start) is stopped: "https_too_slow".
  std::uint64_t floor_bytes_per_second = 1024;
  std::chrono::seconds floor_window{30};
  // The whole request may take deadline_grace plus the time its expected size needs at
  // deadline_bytes_per_second: "https_deadline".
  std::chrono::seconds deadline_grace{60};
  std::uint64_t deadline_bytes_per_second = 64 * 1024;
};

// The total time a download of `expected_bytes` is given under `policy`.
std::chrono::milliseconds download_deadline(const DownloadPolicy& policy,
                                            std::uint64_t expected_bytes);

// The authorities that vouch for a server instead of the system's: a PEM text (built into
// the program) or a PEM file (a test's own). With neither, the system's are used.
struct TrustedAuthorities {
  std::string pem;
  std::optional<std::filesystem::path> file;
};

struct HttpsDownloadRequest {
  // Only an https:// address is fetched; anything else fails without a connection. A
  // redirect is followed only to another https:// address, at most max_redirects times.
  std::string url;
  // A body longer than this fails: at once when the answer declares its length, else at
  // the first piece of data that crosses it. Zero allows an empty body only. It is also the
  // size the deadline is reckoned from.
  std::uint64_t max_bytes = 0;
  DownloadPolicy policy{};
  // A limit shorter than the policy's deadline, for a caller that waits on the answer.
  std::optional<std::chrono::milliseconds> time_limit{};
  long max_redirects = 5;
  // The peer's certificate and host name are verified either way.
  TrustedAuthorities authorities{};
  // Tests only: where to connect instead of the address's own ("HOST:PORT:ADDRESS:PORT").
  std::optional<std::string> connect_to_for_testing{};
  // Looked at while the download runs: once it reads true the download stops
  // ("https_cancelled") within a tenth of a second.
  const std::atomic<bool>* cancel = nullptr;
  // The bytes received so far and the answer's declared length when it has one: at the
  // first piece of data, then at most every tenth of a second while more arrives (what came
  // meanwhile is reported at the next tenth even when nothing more comes), and once more
  // with the whole body's count before the download answers. On the download's own thread;
  // it must not throw.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)> on_progress{};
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
//   https_interrupted  the body did not arrive whole: the connection was cut
//   https_too_slow     the policy's floor: too few bytes over its window
//   https_deadline     the policy's deadline, or the caller's shorter time limit, passed
//                      (context: the seconds it was given)
//   https_cancelled    the caller's cancel flag was set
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
