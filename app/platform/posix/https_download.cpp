// libcurl stays in platform/posix: nothing else of the program sees it.
#include "platform/https_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/posix/fd_writes.h"
#include "platform/posix/https_curl.h"
#include "support/digest.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;

// Where the body goes: answers false (with errno's value) when it could not take a piece.
using BodySink =
    std::function<bool(std::string_view piece, std::optional<std::uint64_t> declared, int& error)>;

using Clock = std::chrono::steady_clock;
// How often the transfer is looked at while nothing arrives: the cancel flag, the floor,
// the deadline and progress withheld since the last report.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct Transfer {
  const HttpsDownloadRequest* request = nullptr;
  CURL* curl = nullptr;
  BodySink sink;
  support::Sha256 hash;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared;
  bool looked_at_headers = false;
  long status = 0;
  // Why the body callback stopped the transfer, when it did.
  enum class Stop { none, bad_status, too_large, sink_failed } stop = Stop::none;
  int sink_error = 0;
  // What the caller was last told, and when.
  std::uint64_t reported = 0;
  std::optional<Clock::time_point> reported_at;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// A full disk is one failure a caller tells the user apart from the rest.
std::string no_space_mark(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG ? "no_space: " : "";
}

// Tells the caller what arrived, at most every kProgressInterval unless `now_anyway`.
void report(Transfer& transfer, Clock::time_point now, bool now_anyway) {
  if (!transfer.request->on_progress || transfer.received == transfer.reported) return;
  if (!now_anyway && transfer.reported_at && now - *transfer.reported_at < kProgressInterval) {
    return;
  }
  transfer.reported = transfer.received;
  transfer.reported_at = now;
  transfer.request->on_progress(transfer.received, transfer.declared);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.looked_at_headers) {
    // The first piece of the final answer: its headers are all in.
    transfer.looked_at_headers = true;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (!is_success(transfer.status)) {
      transfer.stop = Transfer::Stop::bad_status;
      return 0;
    }
    curl_off_t declared = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
            CURLE_OK &&
        declared >= 0) {
      transfer.declared = static_cast<std::uint64_t>(declared);
      if (*transfer.declared > transfer.request->max_bytes) {
        transfer.stop = Transfer::Stop::too_large;
        return 0;
      }
    }
  }
  if (length == 0) return 0;
  if (length > transfer.request->max_bytes - transfer.received) {
    transfer.stop = Transfer::Stop::too_large;
    return 0;
  }
  const std::string_view piece(data, length);
  if (!transfer.sink(piece, transfer.declared, transfer.sink_error)) {
    transfer.stop = Transfer::Stop::sink_failed;
    return 0;
  }
  transfer.hash.update(piece);
  transfer.received += length;
  report(transfer, Clock::now(), false);
  return length;
}

// The bytes received at each look, kept for the length of the floor's window.
class SpeedFloor {
 public:
  explicit SpeedFloor(const DownloadPolicy& policy, Clock::time_point start)
      : window_(policy.floor_window),
        needed_(policy.floor_bytes_per_second * static_cast<std::uint64_t>(window_.count())),
        start_(start) {
    samples_.push_back({start, 0});
  }

  // True when the last whole window brought fewer bytes than the floor asks.
  bool broken(Clock::time_point now, std::uint64_t received) {
    if (window_.count() <= 0 || needed_ == 0) return false;
    // A look every tenth of a second is enough to place the window, however often the
    // transfer wakes the loop.
    if (now - samples_.back().at >= kTick) samples_.push_back({now, received});
    if (now - start_ < window_) return false;
    // The newest look at least a window old is where the window starts.
    while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();
    return received - samples_.front().received < needed_;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t received;
  };
  std::chrono::seconds window_;
  std::uint64_t needed_;
  Clock::time_point start_;
  std::deque<Sample> samples_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000);
}

// One easy handle driven by a multi handle of its own, so the loop can look at the transfer
// between its events.
class MultiTransfer {
 public:
  explicit MultiTransfer(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
    if (multi_ != nullptr) curl_multi_add_handle(multi_, easy_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;
  ~MultiTransfer() {
    if (multi_ == nullptr) return;
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  bool valid() const { return multi_ != nullptr; }

  // Runs what is ready; answers the transfer's own result once it has ended.
  std::optional<CURLcode> step() {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        return message->data.result;
      }
    }
    if (running == 0) return CURLE_FAILED_INIT;
    return std::nullopt;
  }
  // Waits for the connection to have something, at most `limit`.
  void wait(std::chrono::milliseconds limit) {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limit.count()), nullptr);
  }

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

std::chrono::milliseconds download_deadline(const DownloadPolicy& policy,
                                            std::uint64_t expected_bytes) {
  const std::uint64_t rate = std::max<std::uint64_t>(policy.deadline_bytes_per_second, 1);
  const std::uint64_t transfer_ms =
      expected_bytes / rate * 1000 + expected_bytes % rate * 1000 / rate;
  return std::chrono::duration_cast<std::chrono::milliseconds>(policy.deadline_grace) +
         std::chrono::milliseconds(transfer_ms);
}

namespace {

support::Result<HttpsDownloadInfo> perform(const HttpsDownloadRequest& request, BodySink sink) {
  if (!request.url.starts_with("https://")) {
    return support::fail("https_refused", "not an https address");
  }
  const posix::HttpsCurl handle(request.url, request.authorities, request.connect_to_for_testing);
  CURL* curl = handle.get();
  if (curl == nullptr) return support::fail("https_no_answer", "no HTTP client");

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = curl;
  transfer.sink = std::move(sink);

  std::chrono::milliseconds limit = download_deadline(request.policy, request.max_bytes);
  if (request.time_limit && *request.time_limit < limit) limit = *request.time_limit;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(request.policy.connect_timeout, limit).count()));
  // A declared length over the bound fails before any of the body is read.
  if (request.max_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  MultiTransfer multi(curl);
  if (!multi.valid()) return support::fail("https_no_answer", "no HTTP client");
  const Clock::time_point start = Clock::now();
  SpeedFloor floor(request.policy, start);
  std::optional<CURLcode> ended;
  // The loop's own reasons to stop, when one of them ended the transfer.
  std::optional<support::Error> stopped;
  while (!(ended = multi.step())) {
    const Clock::time_point now = Clock::now();
    report(transfer, now, false);
    if (request.cancel != nullptr && request.cancel->load()) {
      stopped = support::Error{"https_cancelled", "the download was cancelled"};
    } else if (now - start >= limit) {
      stopped = support::Error{"https_deadline", seconds_text(limit)};
    } else if (floor.broken(now, transfer.received)) {
      stopped = support::Error{
          "https_too_slow", "fewer than " + std::to_string(request.policy.floor_bytes_per_second) +
                                " bytes a second over " +
                                std::to_string(request.policy.floor_window.count()) + " s"};
    }
    if (stopped) break;
    multi.wait(kTick);
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  const CURLcode code = *ended;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const std::string curl_text = handle.error_text(code);
  switch (transfer.stop) {
    case Transfer::Stop::bad_status:
      return support::fail("https_status", "HTTP " + std::to_string(transfer.status));
    case Transfer::Stop::too_large:
      return support::fail("https_too_large",
                           "more than " + std::to_string(request.max_bytes) + " bytes");
    case Transfer::Stop::sink_failed:
      return support::fail("https_file", no_space_mark(transfer.sink_error) +
                                             std::generic_category().message(transfer.sink_error));
    case Transfer::Stop::none:
      break;
  }
  if (code != CURLE_OK) {
    if (code == CURLE_UNSUPPORTED_PROTOCOL) return support::fail("https_refused", curl_text);
    if (code == CURLE_TOO_MANY_REDIRECTS) return support::fail("https_status", curl_text);
    // A failing answer says so first, whatever stopped its body.
    if (status != 0 && !is_success(status)) {
      return support::fail("https_status", "HTTP " + std::to_string(status));
    }
    if (code == CURLE_FILESIZE_EXCEEDED) return support::fail("https_too_large", curl_text);
    // Nothing of an answer came: the server was never reached, or never spoke.
    if (status == 0) return support::fail("https_no_answer", curl_text);
    return support::fail("https_interrupted", curl_text);
  }
  // An answer with no body never reached on_body.
  if (!is_success(status)) return support::fail("https_status", "HTTP " + std::to_string(status));
  if (!transfer.looked_at_headers) {
    curl_off_t declared = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
      transfer.declared = static_cast<std::uint64_t>(declared);
    }
  }
  // The whole count, whatever was withheld of it.
  report(transfer, Clock::now(), true);
  HttpsDownloadInfo info;
  info.status = status;
  info.declared_length = transfer.declared;
  info.received = transfer.received;
  info.sha256 = transfer.hash.finish_hex();
  if (char* final_url = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
    info.final_url = final_url;
  }
  return info;
}

using posix::write_all;

// The new file, removed unless the download finished and the file was synced and closed.
class NewFile {
 public:
  explicit NewFile(fs::path path) : path_(std::move(path)) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  int open(std::uint32_t mode) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd_ < 0) return errno;
    created_ = true;
    return 0;
  }
  int fd() const { return fd_; }
  int finish() {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return errno;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return errno;
    kept_ = true;
    return 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

std::string describe(const fs::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

}  // namespace

support::Result<HttpsBody> https_download_to_memory(const HttpsDownloadRequest& request) {
  HttpsBody body;
  auto info =
      perform(request, [&](std::string_view piece, std::optional<std::uint64_t> declared, int&) {
        // One reservation, from the declared length, which on_body has held to the bound.
        if (body.bytes.empty() && declared) body.bytes.reserve(static_cast<std::size_t>(*declared));
        body.bytes.append(piece);
        return true;
      });
  if (!info) return std::unexpected(std::move(info).error());
  body.info = std::move(*info);
  return body;
}

support::Result<HttpsDownloadInfo> https_download_to_file(const HttpsDownloadRequest& request,
                                                          const fs::path& target,
                                                          std::uint32_t mode) {
  if (!request.url.starts_with("https://")) {
    return support::fail("https_refused", "not an https address");
  }
  NewFile file(target);
  if (const int error = file.open(mode); error != 0) {
    const std::string what = error == EEXIST ? "file_exists: " : "";
    return support::fail("https_file", what + describe(target, error));
  }
  auto info = perform(request, [&](std::string_view piece, std::optional<std::uint64_t>,
                                   int& error) { return write_all(file.fd(), piece, error); });
  if (!info) {
    if (info.error().code == "https_file") {
      // The mark stays first, where callers look for it.
      std::string& context = info.error().context;
      const std::string mark = context.starts_with("no_space: ") ? "no_space: " : "";
      context = mark + target.string() + ": " + context.substr(mark.size());
    }
    return info;
  }
  if (const int error = file.finish(); error != 0) {
    return support::fail("https_file", no_space_mark(error) + describe(target, error));
  }
  return info;
}

}  // namespace tesselin::platform
