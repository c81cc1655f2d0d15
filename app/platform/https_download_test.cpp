/*
 * Runs the HTTPS downloads against a local test server and checks the bytes, digests, progress
 * reports, error codes and files they leave. A test gives the server its routes as JSON, builds a
 * request that trusts the server's own authority, runs the download and then inspects the result.
 * The server is shared by the whole suite, while the recorded progress and the temporary folder
 * belong to a single test. Routes have to be in place before the download that asks for them.
 * Failures are told apart by error code, so several cases are arranged so that only one limit can
 * be the one that trips.
 */
#include "platform/https_download.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/https_test_server.h"
#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using for_testing::HttpsTestServer;
using for_testing::read_text;
using for_testing::TempFolder;
using for_testing::write_text;

// One progress report as the callback received it; `declared` stays empty when the answer gave no
// length.
struct Seen {
  std::uint64_t received;
  std::optional<std::uint64_t> declared;
};

class HttpsDownloadTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Tests therefore share the server's routes and its
  // list of requested paths, and must not assume either starts out empty.
  static void SetUpTestSuite() { server_ = new HttpsTestServer({"updates.example"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The default bound of 1 MiB leaves room for the 100,000-byte sample and also sets the deadline:
  // 1,048,576 bytes at 65,536 a second is 16 s, plus 60 s of grace, so 76 s.
  HttpsDownloadRequest request(const std::string& path, std::uint64_t max_bytes = 1 << 20) {
    HttpsDownloadRequest request;
    request.url = server_->origin() + path;
    request.max_bytes = max_bytes;
    request.authorities.file = server_->ca_file();
    // Reports land in this fixture's `seen_`, so a test that makes several downloads has to clear
    // it between them. A test that installs its own callback replaces this one and records nothing
    // unless it does so itself.
    request.on_progress = [this](std::uint64_t received, std::optional<std::uint64_t> declared) {
      seen_.push_back({received, declared});
    };
    return request;
  }

  static HttpsTestServer* server_;
  std::vector<Seen> seen_;
  TempFolder folder_;
};

HttpsTestServer* HttpsDownloadTest::server_ = nullptr;

// 100,000 bytes that are not all alike, so a piece out of order changes the digest.
std::string sample_body() {
  std::string body;
  // The i / 13 term moves the pattern on by one letter every 13 bytes. Without it the text would
  // repeat every 26 bytes; with it only every 338, which does not divide the 7000-byte chunks used
  // below.
  for (int i = 0; i < 100'000; ++i) body.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return body;
}

TEST_F(HttpsDownloadTest, TheBodyArrivesWholeWithItsDigestAndEveryPieceReported) {
  const std::string body = sample_body();
  write_text(server_->folder() / "sample.bin", body);
  const std::string file = (server_->folder() / "sample.bin").string();
  // Both routes serve the same file. The first declares its length and goes out in 15 chunks, 14
  // of 7000 bytes and one of 2000; the second declares none, so the client cannot know the size in
  // advance.
  server_->set_routes(R"({"/declared": {"file": ")" + file + R"(", "chunkBytes": 7000},
                          "/chunked": {"file": ")" +
                      file + R"(", "length": "none"}})");

  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    // Without this the second round's first count would be compared with the first round's last
    // one, and the check for growing counts would fail.
    seen_.clear();
    auto got = https_download_to_memory(request(declared ? "/declared" : "/chunked"));
    ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
    EXPECT_EQ(got->bytes, body);
    EXPECT_EQ(got->info.status, 200);
    EXPECT_EQ(got->info.received, body.size());
    EXPECT_EQ(got->info.sha256, support::sha256_hex(body));
    EXPECT_EQ(got->info.declared_length,
              declared ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
    // At least the first piece and the finished body must be reported. Counts have to grow
    // strictly, so the closing report may not repeat a total that was already given.
    ASSERT_GT(seen_.size(), 1u);
    for (std::size_t i = 1; i < seen_.size(); ++i)
      EXPECT_GT(seen_[i].received, seen_[i - 1].received);
    EXPECT_EQ(seen_.back().received, body.size());
    for (const Seen& one : seen_) EXPECT_EQ(one.declared, got->info.declared_length);
  }
}

TEST_F(HttpsDownloadTest, RedirectsAreFollowedOnlyToHttps) {
  server_->set_routes(R"({"/moved": {"redirect": "/here"},
                          "/here": {"body": "arrived"},
                          "/to-http": {"redirect": "http://127.0.0.1:1/plain"},
                          "/loop": {"redirect": "/loop"}})");
  // No limit is set here, so the default of 5 redirects applies; the route that points to itself
  // runs past it and ends as https_status.
  auto followed = https_download_to_memory(request("/moved"));
  ASSERT_TRUE(followed) << followed.error().context;
  EXPECT_EQ(followed->bytes, "arrived");
  EXPECT_EQ(followed->info.final_url, server_->origin() + "/here");

  auto to_http = https_download_to_memory(request("/to-http"));
  ASSERT_FALSE(to_http);
  // The code shows that the target was turned down for its scheme; an attempt to connect that
  // failed would have been https_no_answer.
  EXPECT_EQ(to_http.error().code, "https_refused");

  auto loop = https_download_to_memory(request("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code, "https_status");
}

TEST_F(HttpsDownloadTest, EachWayAnAnswerGoesWrongHasItsCode) {
  // Sizes are chosen around the bound of 10 bytes used below: 11 declared is one too many, exactly
  // 10 passes, and 20 sent in fours cross it with the third chunk (4, 8, 12). The 404's text is 12
  // bytes long, yet https_status is expected, so the status counts before the size.
  server_->set_routes(R"({"/missing-is-404": {"status": 404, "body": "no such file"},
                          "/error": {"status": 500, "body": "broken"},
                          "/empty": {"status": 204},
                          "/declared-over": {"body": "0123456789A"},
                          "/chunked-over": {"body": "0123456789ABCDEFGHIJ", "length": "none",
                                            "chunkBytes": 4},
                          "/exactly": {"body": "0123456789"},
                          "/cut": {"body": "0123456789", "cutAfter": 4},
                          "/short": {"body": "0123", "length": 10}})");
  struct Case {
    std::string path;
    std::string code;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"/missing-is-404", "https_status"},
      {"/error", "https_status"},
      {"/nothing-here", "https_status"},
      {"/empty", ""},
      {"/declared-over", "https_too_large"},
      {"/chunked-over", "https_too_large"},
      {"/exactly", ""},
      {"/cut", "https_interrupted"},
      {"/short", "https_interrupted"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.path);
    seen_.clear();
    auto got = https_download_to_memory(request(one.path, 10));
    if (one.code.empty()) {
      EXPECT_TRUE(got) << got.error().code << ": " << got.error().context;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, one.code) << got.error().context;
    }
    // Nothing over the bound is ever handed on.
    for (const Seen& piece : seen_) EXPECT_LE(piece.received, 10u);
  }
  // A declared length over the bound fails before any piece of the body.
  seen_.clear();
  EXPECT_FALSE(https_download_to_memory(request("/declared-over", 10)));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(HttpsDownloadTest, TheFloorTheDeadlineAndTheCancelEachStopTheDownload) {
  const std::string body = sample_body();
  write_text(server_->folder() / "sample.bin", body);
  const std::string file = (server_->folder() / "sample.bin").string();
  // Each entry is a pair that starts with a string, so the library builds an object and not an
  // array, and it escapes the file's path where needed.
  server_->set_routes(nlohmann::json{
      {"/stall", {{"file", file}, {"stallAfter", 3000}}},
      {"/silent", {{"file", file}, {"stallAfter", 0}}},
      {"/trickle", {{"file", file}, {"chunkBytes", 500}, {"pauseMs", 100}}},
  }
                          .dump());
  struct Case {
    std::string what;
    std::string path;
    // Changes the finished request just before it is used, so a case states only the limits that
    // matter to it.
    std::function<void(HttpsDownloadRequest&)> arrange;
    std::string code;
  };
  std::atomic<bool> cancel{false};
  // /stall first sends 3000 bytes, above the floor of 1024 for a one-second window, so only a
  // later stretch without data can stop it. /silent never sends any, and still counts as too slow
  // because the connection itself stands.
  const std::vector<Case> cases = {
      {"a body that stops coming", "/stall",
       [](HttpsDownloadRequest& get) { get.policy.floor_window = 1s; }, "https_too_slow"},
      {"an answer that never begins", "/silent",
       [](HttpsDownloadRequest& get) { get.policy.floor_window = 1s; }, "https_too_slow"},
      {"a body above the floor that outlasts its deadline", "/trickle",
       [](HttpsDownloadRequest& get) {
         // The route brings about 5000 bytes a second and would need some 20 s for the whole body.
         // A floor of 1 byte keeps https_too_slow out of the way, and 1 MiB at 2^30 bytes a second
         // adds only about 1 ms to the one second of grace.
         get.policy.floor_bytes_per_second = 1;
         get.policy.floor_window = 1s;
         get.policy.deadline_grace = 1s;
         get.policy.deadline_bytes_per_second = 1 << 30;
       },
       "https_deadline"},
      {"a caller's shorter limit", "/trickle",
       [](HttpsDownloadRequest& get) {
         get.policy.floor_bytes_per_second = 1;
         // Half a second lets roughly five chunks of 500 bytes through, while the policy's own
         // deadline is still 76 s away.
         get.time_limit = 500ms;
       },
       "https_deadline"},
      {"a cancel once the body began", "/trickle",
       [&](HttpsDownloadRequest& get) {
         cancel = false;
         get.cancel = &cancel;
         // The flag is raised by the first report, so the cancel arrives while the body is under
         // way.
         get.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { cancel = true; };
       },
       "https_cancelled"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    auto get = request(one.path);
    // Runs once for both downloads of a case. In the cancel case the flag is therefore still set
    // when the file download starts, and that one has to answer https_cancelled as well.
    one.arrange(get);
    auto got = https_download_to_memory(get);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, one.code) << got.error().context;
    // The same stop leaves no file behind.
    auto to_file = https_download_to_file(get, folder_ / "stopped");
    ASSERT_FALSE(to_file);
    EXPECT_EQ(to_file.error().code, one.code);
    EXPECT_FALSE(fs::exists(folder_ / "stopped"));
  }
  // A slow body that stays above the floor and within its deadline arrives whole.
  auto paced = request("/trickle");
  paced.policy.floor_bytes_per_second = 1;
  paced.policy.floor_window = 1s;
  // Five chunks with 300 ms pauses take more than a second, so the transfer outlasts one floor
  // window. The request holds only the address, so the route can still change after it was built.
  server_->set_routes(
      nlohmann::json{{"/trickle", {{"file", file}, {"chunkBytes", 20'000}, {"pauseMs", 300}}}}
          .dump());
  auto got = https_download_to_memory(paced);
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
  EXPECT_EQ(got->bytes, body);
}

TEST_F(HttpsDownloadTest, TheDeadlineGrowsWithTheExpectedSize) {
  DownloadPolicy policy;
  // Set here although they equal the defaults, so the times expected below hold even if the
  // defaults change.
  policy.deadline_grace = 60s;
  policy.deadline_bytes_per_second = 64 * 1024;
  EXPECT_EQ(download_deadline(policy, 0), 60'000ms);
  // 6,553,600 bytes at 65,536 a second take 100 s, and the grace makes it 160 s. With a size of
  // zero only the grace is left.
  EXPECT_EQ(download_deadline(policy, 64 * 1024 * 100), 160'000ms);
  // A model at the largest size the voice component takes: over three hours, not twenty
  // minutes.
  EXPECT_EQ(download_deadline(policy, 805'306'368), 60'000ms + 12'288'000ms);
}

TEST_F(HttpsDownloadTest, TheFirstPieceIsReportedWhileTheRestIsHeld) {
  const std::string body = sample_body();
  write_text(server_->folder() / "sample.bin", body);
  const fs::path release = folder_ / "release";
  server_->set_routes(nlohmann::json{{"/held",
                                      {{"file", (server_->folder() / "sample.bin").string()},
                                       {"chunkBytes", 1000},
                                       {"holdAfter", 3000},
                                       {"releaseFile", release.string()}}}}
                          .dump());
  // The server sends the first pieces together, then nothing until the progress has been
  // seen: a download that withheld them would wait here for ever.
  auto held = request("/held");
  held.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> declared) {
    seen_.push_back({received, declared});
    // If the first report comes at 1000 bytes, the later ones must still reach 3000 although no
    // further data arrives, or the release file is never written. The existence check keeps it to
    // a single write.
    if (received >= 3000 && !fs::exists(release)) write_text(release, "go");
  };
  auto got = https_download_to_memory(held);
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
  EXPECT_EQ(got->bytes, body);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().received, body.size());
}

TEST_F(HttpsDownloadTest, TheServerMustProveItselfToTheAuthorityGiven) {
  server_->set_routes(R"({"/here": {"body": "arrived"}})");
  auto system_authorities = request("/here");
  // With neither a file nor a text the system's authorities decide, and they do not know the test
  // server's.
  system_authorities.authorities.file.reset();
  auto untrusted = https_download_to_memory(system_authorities);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, "https_no_answer");

  // The authority given as text, as a program carries it built in, and none other.
  auto built_in = request("/here");
  built_in.authorities = {.pem = read_text(server_->ca_file()), .file = std::nullopt};
  auto trusted = https_download_to_memory(built_in);
  ASSERT_TRUE(trusted) << trusted.error().code << ": " << trusted.error().context;
  EXPECT_EQ(trusted->bytes, "arrived");
  // A second server is started only for its authority; the request still goes to the shared one,
  // whose certificate that authority did not sign.
  HttpsTestServer stranger;
  built_in.authorities.pem = read_text(stranger.ca_file());
  EXPECT_EQ(https_download_to_memory(built_in).error().code, "https_no_answer");

  // The certificate names updates.example, so that host reached at the server passes.
  auto named = request("/here");
  named.url = "https://updates.example/here";
  // Changes only where the connection goes. The certificate is still checked against the host in
  // the address.
  named.connect_to_for_testing = "updates.example:443:127.0.0.1:" + std::to_string(server_->port());
  auto got = https_download_to_memory(named);
  ASSERT_TRUE(got) << got.error().context;
  EXPECT_EQ(got->bytes, "arrived");

  // The right authority is still given here, so the host name is the only thing that can fail.
  auto other_name = request("/here");
  other_name.url = "https://elsewhere.example/here";
  other_name.connect_to_for_testing =
      "elsewhere.example:443:127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(https_download_to_memory(other_name).error().code, "https_no_answer");
}

TEST_F(HttpsDownloadTest, OnlyHttpsIsEverAsked) {
  // Earlier tests may have left paths in the shared server's list, so the count is compared with
  // this one and not with zero.
  const std::size_t before = server_->requested_paths().size();
  // The scheme is matched as written: the upper-case form is refused too.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(server_->port()) + "/here",
                                 std::string("HTTPS://127.0.0.1/here"), std::string("")}) {
    auto plain = request("/here");
    plain.url = url;
    auto got = https_download_to_memory(plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "https_refused");
    // The refusal has to come before the target is created, which the check after the loop
    // confirms.
    EXPECT_EQ(https_download_to_file(plain, folder_ / "never").error().code, "https_refused");
  }
  EXPECT_EQ(server_->requested_paths().size(), before);
  EXPECT_FALSE(fs::exists(folder_ / "never"));
}

TEST_F(HttpsDownloadTest, AFileIsWrittenNewWithItsModeAndRemovedWhenTheBodyFails) {
  const std::string body = sample_body();
  write_text(server_->folder() / "sample.bin", body);
  const std::string file = (server_->folder() / "sample.bin").string();
  server_->set_routes(R"({"/whole": {"file": ")" + file + R"("},
                          "/cut": {"file": ")" +
                      file + R"(", "cutAfter": 50000}})");

  auto got = https_download_to_file(request("/whole"), folder_ / "engine", 0700);
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().context;
  EXPECT_EQ(read_text(folder_ / "engine"), body);
  EXPECT_EQ(got->sha256, support::sha256_hex(body));
  // The mask drops the set-id and sticky bits, leaving 0700 to compare with owner_all.
  EXPECT_EQ(fs::status(folder_ / "engine").permissions() & fs::perms::all, fs::perms::owner_all);

  // Never over something already there, also not through a link.
  auto again = https_download_to_file(request("/whole"), folder_ / "engine");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "https_file");
  // The clean-up after a failure must spare a file that this call did not create.
  EXPECT_EQ(read_text(folder_ / "engine"), body);
  write_text(folder_ / "elsewhere", "kept");
  fs::create_symlink(folder_ / "elsewhere", folder_ / "link");
  // Opening through the link would have replaced the text of the file it points to.
  EXPECT_EQ(https_download_to_file(request("/whole"), folder_ / "link").error().code, "https_file");
  EXPECT_EQ(read_text(folder_ / "elsewhere"), "kept");

  // One fails after 50,000 bytes of the body, the other on its status. Both use the same target
  // name, so a file left by the first would turn up in the second's check.
  for (const char* path : {"/cut", "/nothing-here"}) {
    SCOPED_TRACE(path);
    auto failed = https_download_to_file(request(path), folder_ / "partial");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(folder_ / "partial"));
  }
  // One byte short of the body: 99,999 allowed for 100,000.
  auto too_small = request("/whole", body.size() - 1);
  EXPECT_EQ(https_download_to_file(too_small, folder_ / "partial").error().code, "https_too_large");
  EXPECT_FALSE(fs::exists(folder_ / "partial"));
  // A missing parent folder is an error; the download does not create it.
  EXPECT_EQ(https_download_to_file(request("/whole"), folder_ / "no-folder" / "x").error().code,
            "https_file");
}

TEST_F(HttpsDownloadTest, NoServerIsNoAnswer) {
  // A port that was just free: nothing listens there.
  auto nobody = request("/here");
  nobody.url = "https://127.0.0.1:1/here";
  auto got = https_download_to_memory(nobody);
  ASSERT_FALSE(got);
  // The address passes the scheme check, so the failure comes from the connection and is not
  // https_refused.
  EXPECT_EQ(got.error().code, "https_no_answer");
}

}  // namespace
}  // namespace tesselin::platform
