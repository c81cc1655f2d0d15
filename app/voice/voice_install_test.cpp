/*
 * Drives install_voice_component end to end against a local HTTPS server, then judges each run by
 * what is left on disk and by the progress it reported. The server and the signing key are shared
 * by the whole suite, while each test gets its own app data folder, clock, policy and event list.
 * A test first calls serve() to put a signed manifest and the files in place, then install(), then
 * reads phases(), state(), the installed record and the folder entries. Most failure tests begin
 * with a successful install, so that they can show the earlier installation was kept or, once
 * publishing has begun, given up.
 */
#include "voice/voice_install.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/crash_states.h"
#include "platform/testing/https_test_server.h"
#include "platform/testing/signing_key.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"
#include "support/digest.h"
#include "voice/testing/voice_fixture.h"
#include "voice/testing/weightless_model.h"
#include "voice/voice_component.h"
#include "voice/voice_transcription.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Each reading is one second later than the one before, so a time stamp tells which reading it
// came from. An install reads the clock once, after both files are checked: the first install of a
// test is stamped 1'765'000'001 and the second 1'765'000'002. An install that fails earlier does
// not advance it.
class SteppingClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    now_ += 1s;
    return std::chrono::system_clock::time_point(1'765'000'000s) + now_;
  }

 private:
  // Mutable because now() is const in the interface, yet has to move the time on.
  mutable std::chrono::seconds now_{0};
};

// The component as a server of the test's publishes it: the real engine built from its
// source, the weightless model under two ids, and a manifest naming them.
class VoiceInstallTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Tests must leave the files written here as they
  // are, since later manifests take their digests and sizes from them; a test that wants other
  // bytes sends them through a route instead.
  static void SetUpTestSuite() {
    server_ = new platform::for_testing::HttpsTestServer();
    maker_ = new platform::for_testing::SigningKey();
    const fs::path files = server_->folder();
    fs::copy_file(for_testing::real_engine(), files / "whisper-cli",
                  fs::copy_options::overwrite_existing);
    write_text(files / "model-a.bin", for_testing::weightless_model());
    // The six extra bytes give this model a size and digest of its own, so the two models cannot
    // pass for each other in the manifest check.
    write_text(files / "model-b.bin", for_testing::weightless_model() + "second");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete maker_;
    server_ = nullptr;
  }

  // Digest and size are computed from the file on disk at the time of the call, so an entry
  // matches what is served until a route overrides the content. The path is given separately
  // because it is the route on the server, not the file's name.
  static Json artifact(const std::string& file_name, const std::string& path) {
    const std::string bytes = read_text(server_->folder() / file_name);
    return {{"fileName", file_name},
            {"url", server_->origin() + path},
            {"sha256", support::sha256_hex(bytes)},
            {"sizeBytes", bytes.size()}};
  }

  // Builds a fresh document on each call, so a test can change one field and leave the others
  // valid. "base-en" stands for model-a.bin and is the default; "small" stands for model-b.bin.
  static Json manifest() {
    Json executable = artifact("whisper-cli", "/files/whisper-cli");
    executable["platform"] = std::string(kVoicePlatform);
    executable["architecture"] = std::string(kVoiceArchitecture);
    Json model_a = artifact("model-a.bin", "/files/model-a.bin");
    model_a["id"] = "base-en";
    Json model_b = artifact("model-b.bin", "/files/model-b.bin");
    model_b["id"] = "small";
    return {{"schemaVersion", "1.0.0"},    {"product", "Ostrel Desktop"},
            {"component", "whisper.cpp"},  {"componentVersion", "1.9.1"},
            {"executables", {executable}}, {"defaultModel", "base-en"},
            {"models", {model_a, model_b}}};
  }

  // The manifest signed by the maker and the two files, each file route with `file_route`
  // merged in; `signature` replaces the manifest's signature route.
  void serve(const Json& document, const Json& engine_route = Json::object(),
             const Json& model_route = Json::object(), const Json& signature = nullptr) {
    // Serialized once, because the signature has to cover exactly the bytes that are served as the
    // body.
    const std::string text = document.dump();
    Json routes = {{"/manifest.json", {{"body", text}}},
                   {"/manifest.json.minisig", {{"body", maker_->sign(text)}}}};
    // The default null keeps the maker's valid signature; any other value replaces the whole
    // route, so {"status", 404} leaves no body behind.
    if (!signature.is_null()) routes["/manifest.json.minisig"] = signature;
    // A route with a body of its own serves that instead of the file.
    Json engine = {{"chunkBytes", 65536}};
    if (!engine_route.contains("base64"))
      engine["file"] = (server_->folder() / "whisper-cli").string();
    // Keys of the test's route win over the defaults and the rest stay: {"chunkBytes", 4096}
    // replaces 65536 but still serves the engine file.
    engine.update(engine_route);
    routes["/files/whisper-cli"] = engine;
    for (const char* name : {"model-a.bin", "model-b.bin"}) {
      Json model = {{"file", (server_->folder() / name).string()}};
      // The same changes go to both models, so a test need not know which one the install will
      // pick.
      model.update(model_route);
      routes[std::string("/files/") + name] = model;
    }
    server_->set_routes(routes.dump());
  }

  // Runs one install with the fixture's current policy, clock and callback. The events are cleared
  // first, so phases() describes the latest run alone, even if it fails before reporting anything.
  support::Status install(const std::optional<std::string>& model = std::nullopt,
                          const VoiceInstallHooks& hooks = {}) {
    events_.clear();
    return install_voice_component(
        app_data_.path(), settings(), model, clock_,
        [this](const VoiceInstallProgress& progress) {
          // Recorded before the test's callback runs, so an event that triggers a cancel is still
          // part of the sequence.
          events_.push_back(progress);
          if (on_event_) on_event_(progress);
        },
        hooks);
  }

  // Built anew at each call, so a change to policy_ takes effect at the next install. The server's
  // own CA file is passed as the authority for its certificate, and the maker's public key is what
  // the manifest's signature is checked against.
  VoiceServerSettings settings() const {
    VoiceServerSettings settings;
    settings.manifest_url = server_->origin() + "/manifest.json";
    settings.public_key = maker_->public_key();
    settings.authorities.file = server_->ca_file();
    settings.policy = policy_;
    return settings;
  }

  // Folds neighbouring repeats, since a download reports many times: manifest, executable,
  // executable, model becomes three entries. A phase that came back after another one would show
  // up twice, so a wrong order is not hidden.
  std::vector<std::string> phases() const {
    std::vector<std::string> seen;
    for (const auto& event : events_) {
      if (seen.empty() || seen.back() != event.phase) seen.push_back(event.phase);
    }
    return seen;
  }

  std::string state() const {
    return build_voice_status(app_data_.path(), kVoicePlatform, kVoiceArchitecture, "").state;
  }

  // Static because SetUpTestSuite, which creates them, is static; the members below are made anew
  // for each test.
  static platform::for_testing::HttpsTestServer* server_;
  static platform::for_testing::SigningKey* maker_;
  platform::DownloadPolicy policy_{};
  std::function<void(const VoiceInstallProgress&)> on_event_;
  TempFolder app_data_;
  SteppingClock clock_;
  std::vector<VoiceInstallProgress> events_;
};
platform::for_testing::HttpsTestServer* VoiceInstallTest::server_ = nullptr;
platform::for_testing::SigningKey* VoiceInstallTest::maker_ = nullptr;

TEST_F(VoiceInstallTest, InstallsTheRealEngineWhichThenTranscribes) {
  // The model is sent without a declared length, so this one run covers both kinds of progress:
  // the engine's with a total and the model's without.
  serve(manifest(), Json::object(), {{"length", "none"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"manifest", "executable", "model", "verifying", "ready"}));
  const auto engine_size = fs::file_size(server_->folder() / "whisper-cli");
  std::uint64_t last = 0;
  for (const auto& event : events_) {
    if (event.phase == "executable") {
      // Strictly greater, starting from 0: a report of no bytes or a repeated count would fail
      // here.
      EXPECT_GT(*event.received_bytes, last);
      last = *event.received_bytes;
      EXPECT_EQ(event.total_bytes, engine_size);
    } else if (event.phase == "model") {
      // Served without a declared length.
      EXPECT_TRUE(event.received_bytes);
      EXPECT_FALSE(event.total_bytes);
    } else {
      EXPECT_FALSE(event.received_bytes || event.total_bytes);
    }
  }
  // The last report has to carry the full count, which a page needs to show the download as
  // complete.
  EXPECT_EQ(last, engine_size);
  // An absent count is left out of the JSON, not written as null.
  EXPECT_EQ(progress_to_json(events_.front()).dump(), R"({"phase":"manifest"})");

  const auto status = build_voice_status(app_data_.path(), kVoicePlatform, kVoiceArchitecture, "");
  ASSERT_EQ(status.state, "ready");
  EXPECT_EQ(status.installation->model_id, "base-en");
  EXPECT_EQ(status.installation->installed_at,
            support::format_rfc3339_millis(std::chrono::system_clock::time_point(1'765'000'001s)));
  // No staging folder is listed: it was renamed to "current", so nothing was copied and nothing is
  // left over.
  EXPECT_EQ(entry_names(voice_folder(app_data_.path())),
            (std::vector<std::string>{"current", "installed.v1.json", "verified.v1.json"}));
  EXPECT_EQ(entry_names(voice_component_dir(app_data_.path())),
            (std::vector<std::string>{"model-a.bin", "whisper-cli"}));
  EXPECT_TRUE(probe_voice_executable(status.installation->executable_path));

  // The real engine loads the weightless model and hears nothing in a second of tone; what
  // the install hashed as it arrived is not read again.
  const auto hashed = voice_files_hashed_for_testing();
  auto heard = transcribe_voice(app_data_.path(), for_testing::wav_of_samples(16000), "en");
  ASSERT_TRUE(heard) << heard.error().code << ": " << heard.error().context;
  // publish() noted both digests after the files matched the manifest, so the check before this
  // run finds them on record and the count of hashed files stays put.
  EXPECT_EQ(voice_files_hashed_for_testing(), hashed);
  EXPECT_EQ(heard->text, "");
  EXPECT_EQ(heard->audio_seconds, 1u);
  EXPECT_EQ(heard->model_id, "base-en");
}

TEST_F(VoiceInstallTest, ASecondInstallReplacesTheModelAndTheRecord) {
  serve(manifest());
  ASSERT_TRUE(install());
  ASSERT_TRUE(install("small"));
  const auto status = build_voice_status(app_data_.path(), kVoicePlatform, kVoiceArchitecture, "");
  ASSERT_EQ(status.state, "ready");
  EXPECT_EQ(status.installation->model_id, "small");
  EXPECT_EQ(status.installation->installed_at,
            support::format_rfc3339_millis(std::chrono::system_clock::time_point(1'765'000'002s)));
  // model-a.bin is gone because the old folder is removed whole and the staging folder takes its
  // place; the two are not merged.
  EXPECT_EQ(entry_names(voice_component_dir(app_data_.path())),
            (std::vector<std::string>{"model-b.bin", "whisper-cli"}));
}

TEST_F(VoiceInstallTest, AFailureBeforePublishingLeavesTheEarlierInstallation) {
  serve(manifest());
  ASSERT_TRUE(install());
  // The record holds the time of the install, so comparing its text also catches a record
  // rewritten for the same component.
  const std::string record = read_text(voice_installed_record_path(app_data_.path()));

  const std::string engine_path = (server_->folder() / "whisper-cli").string();
  const auto engine_size = fs::file_size(server_->folder() / "whisper-cli");
  Json unknown_model = manifest();
  Json broken = manifest();
  broken["schemaVersion"] = "2.0.0";
  // The phases show how far an install got. A download's phase appears with its first progress
  // report, so a transfer refused before any byte arrives ends at "manifest".
  struct Case {
    std::string name;
    Json document;
    Json engine_route;
    std::optional<std::string> model;
    std::string code;
    std::vector<std::string> phases;
  };
  // The engine cases fail at different depths. A declared length of size + 1 exceeds the byte
  // limit taken from the manifest and is refused up front. The same excess without a declared
  // length is noticed only while bytes arrive. A file one byte short stays within the limit, so
  // both downloads finish and the size comparison rejects it. With one byte changed the size still
  // matches, and the digest alone tells the difference.
  const std::vector<Case> cases = {
      {"an unknown model", manifest(), {}, "large", "voice_model_unknown", {"manifest"}},
      {"a broken manifest", broken, {}, std::nullopt, "voice_manifest_invalid", {"manifest"}},
      {"a declared length one byte over",
       manifest(),
       {{"length", engine_size + 1}},
       std::nullopt,
       "voice_download_failed",
       {"manifest"}},
      {"a download cut off",
       manifest(),
       {{"cutAfter", 100'000}},
       std::nullopt,
       "voice_download_failed",
       {"manifest", "executable"}},
      {"a redirect to http",
       manifest(),
       {{"redirect", "http://127.0.0.1:1/whisper-cli"}},
       std::nullopt,
       "voice_download_failed",
       {"manifest"}},
      {"more bytes than the manifest says",
       manifest(),
       {{"base64", support::base64_encode(read_text(engine_path) + "x")}, {"length", "none"}},
       std::nullopt,
       "voice_download_failed",
       {"manifest", "executable"}},
      {"one byte missing",
       manifest(),
       {{"base64", support::base64_encode(read_text(engine_path).substr(1))}},
       std::nullopt,
       "voice_artifact_checksum_mismatch",
       {"manifest", "executable", "model", "verifying"}},
      {"one byte changed",
       manifest(),
       {{"base64", support::base64_encode("X" + read_text(engine_path).substr(1))}},
       std::nullopt,
       "voice_artifact_checksum_mismatch",
       {"manifest", "executable", "model", "verifying"}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // A case written with {} holds a null value, while update() in serve() accepts only an object.
    serve(one.document, one.engine_route.is_null() ? Json::object() : one.engine_route);
    auto got = install(one.model);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, one.code) << got.error().context;
    EXPECT_EQ(phases(), one.phases);
    EXPECT_EQ(state(), "ready");
    EXPECT_EQ(read_text(voice_installed_record_path(app_data_.path())), record);
    // The exact list also proves that the failed install's staging folder was removed on the way
    // out.
    EXPECT_EQ(entry_names(voice_folder(app_data_.path())),
              (std::vector<std::string>{"current", "installed.v1.json", "verified.v1.json"}));
  }
}

// The served manifest makes "small" the default, so if it were wrongly accepted the installed
// record would visibly change from "base-en".
TEST_F(VoiceInstallTest, AManifestTheMakerDidNotSignInstallsNothing) {
  serve(manifest());
  ASSERT_TRUE(install());
  const std::string record = read_text(voice_installed_record_path(app_data_.path()));
  platform::for_testing::SigningKey other;
  Json switched = manifest();
  switched["defaultModel"] = "small";
  struct Case {
    std::string name;
    Json signature;
    std::string code;
  };
  // The second case is a well-formed signature of the right bytes by the wrong key; the third is
  // the right key over the unchanged manifest, whose default is still "base-en". Both key and
  // content therefore have to match.
  const std::vector<Case> cases = {
      {"no signature", {{"status", 404}}, "voice_manifest_unsigned"},
      {"another key's signature",
       {{"body", other.sign(switched.dump())}},
       "voice_manifest_signature_invalid"},
      {"the maker's signature of other bytes",
       {{"body", maker_->sign(manifest().dump())}},
       "voice_manifest_signature_invalid"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    serve(switched, Json::object(), Json::object(), one.signature);
    // The list of requests keeps growing over the server's life, so its length is noted here and
    // just the requests of this install are examined.
    const auto requests = server_->requested_paths().size();
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, one.code) << got.error().context;
    EXPECT_EQ(phases(), std::vector<std::string>{"manifest"});
    // Nothing the manifest names was asked for.
    const auto paths = server_->requested_paths();
    for (std::size_t i = requests; i < paths.size(); ++i) {
      // The prefix covers both the manifest and its ".minisig" file; a request for the engine or a
      // model would fail it.
      EXPECT_TRUE(paths[i].starts_with("/manifest.json")) << paths[i];
    }
    EXPECT_EQ(read_text(voice_installed_record_path(app_data_.path())), record);
  }
}

TEST_F(VoiceInstallTest, ASlowOrCancelledDownloadStopsAndLeavesTheEarlierInstallation) {
  serve(manifest());
  ASSERT_TRUE(install());
  const std::string record = read_text(voice_installed_record_path(app_data_.path()));
  // Each case adjusts the policy and the engine's route together, so that a single limit is the
  // one reached.
  struct Case {
    std::string name;
    Json engine_route;
    std::function<void(platform::DownloadPolicy&)> pace;
    bool cancel_at_first_piece;
    std::string code;
  };
  // In the second case 4096 bytes every 100 ms is about 40 KB a second, far above the floor of one
  // byte, so the speed check cannot end it. A rate of 1 << 30 adds almost nothing to the deadline
  // for the file's size, which leaves roughly the one second of grace. The cancelled case uses the
  // same slow pace so that the transfer is still running when the cancel arrives.
  const std::vector<Case> cases = {
      {"a download that stalls below the floor",
       {{"stallAfter", 100'000}},
       [](platform::DownloadPolicy& policy) { policy.floor_window = 1s; },
       false,
       "voice_download_too_slow"},
      {"a download that trickles past its deadline",
       {{"chunkBytes", 4096}, {"pauseMs", 100}},
       [](platform::DownloadPolicy& policy) {
         policy.floor_bytes_per_second = 1;
         policy.deadline_grace = 1s;
         policy.deadline_bytes_per_second = 1 << 30;
       },
       false,
       "voice_download_deadline"},
      {"a download cancelled",
       {{"chunkBytes", 4096}, {"pauseMs", 100}},
       [](platform::DownloadPolicy&) {},
       true,
       "voice_download_cancelled"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // Back to the defaults first, or the one-second window of the first case would carry over into
    // the next.
    policy_ = {};
    one.pace(policy_);
    on_event_ = [&](const VoiceInstallProgress& progress) {
      // Called from inside the progress callback, so the cancel lands while the engine is
      // downloading. The flag is cleared at the start of each install, which is why cancelling
      // beforehand would have no effect.
      if (one.cancel_at_first_piece && progress.phase == "executable") cancel_voice_install();
    };
    serve(manifest(), one.engine_route);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, one.code) << got.error().context;
    EXPECT_EQ(state(), "ready");
    EXPECT_EQ(read_text(voice_installed_record_path(app_data_.path())), record);
    EXPECT_EQ(entry_names(voice_folder(app_data_.path())),
              (std::vector<std::string>{"current", "installed.v1.json", "verified.v1.json"}));
  }
  // The callback refers to the loop's variable, which no longer exists here.
  on_event_ = nullptr;
  policy_ = {};
  // What crosses to the page names the figures of the sentence.
  VoiceServerSettings paced = settings();
  paced.policy.floor_bytes_per_second = 1024;
  paced.policy.floor_window = 30s;
  // The error's own context is replaced by the floor and window of the settings, 1024 and 30. The
  // deadline error below keeps its context, 61, because that figure belongs to the one download.
  EXPECT_EQ(voice_error_text({"voice_download_too_slow", "https_too_slow"}, paced),
            "voice_download_too_slow:1024:30");
  EXPECT_EQ(voice_error_text({"voice_download_deadline", "61"}, paced),
            "voice_download_deadline:61");
}

TEST_F(VoiceInstallTest, AFullDiskSaysWhatTheComponentNeeds) {
  serve(manifest());
  const fs::path disk = app_data_.path() / "disk";
  fs::create_directories(disk);
  // The install runs in a separate program on a file system of 1 MB, which is given the server's
  // address, key and CA file so that it uses the same routes as this process.
  auto captured = platform::for_testing::run_on_small_disk(
      disk, "1m", "", TESSELIN_TEST_BIN_DIR "/voice_install",
      {disk.string(), server_->origin() + "/manifest.json", maker_->public_key(),
       server_->ca_file().string()});
  if (!captured) GTEST_SKIP() << "this machine lets no test mount a small file system";
  // The default model is installed, so the need is the engine plus model-a.bin.
  const auto needed = fs::file_size(server_->folder() / "whisper-cli") +
                      fs::file_size(server_->folder() / "model-a.bin");
  // Only the needed figure is compared; the free space after the second colon depends on the file
  // system.
  EXPECT_TRUE(captured->stdout_text.starts_with("voice_no_space:" + std::to_string(needed) + ":"))
      << captured->stdout_text << captured->stderr_text;
  EXPECT_TRUE(captured->stdout_text.ends_with("\nnot_installed\n")) << captured->stdout_text;
}

// Covers the stretch where the earlier installation is no longer protected: both records are
// deleted before the old folder is removed, so a failure there reads as not installed.
TEST_F(VoiceInstallTest, AFailedRemovalOfTheOldFilesLeavesNothingInstalledAndNoStaging) {
  serve(manifest());
  ASSERT_TRUE(install());
  VoiceInstallHooks hooks;
  // Fails without touching the folder, as if its files could not be deleted.
  hooks.remove_current_for_testing = [](const fs::path&) -> support::Status {
    return support::fail("voice_component_unavailable", "held open");
  };
  auto got = install("small", hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "voice_component_unavailable");
  EXPECT_EQ(state(), "not_installed");
  // The old "current" folder is still there, but without a record it does not count as installed.
  // The new files went with the staging folder, which was never published.
  EXPECT_EQ(entry_names(voice_folder(app_data_.path())), (std::vector<std::string>{"current"}));
}

// The install inspects the folder itself and refuses a link before it sweeps, creates or downloads
// anything. The folder behind the link stays empty, and the link is not replaced either.
TEST_F(VoiceInstallTest, AVoiceFolderThatIsALinkIsNeverWrittenThrough) {
  serve(manifest());
  TempFolder elsewhere;
  fs::create_directory_symlink(elsewhere.path(), voice_folder(app_data_.path()));
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "voice_component_unavailable");
  EXPECT_TRUE(entry_names(elsewhere.path()).empty());
  EXPECT_TRUE(fs::is_symlink(voice_folder(app_data_.path())));
}

TEST_F(VoiceInstallTest, StagingLeftByAnEndedProgramIsSweptAndInstallsNeverOverlap) {
  serve(manifest());
  fs::create_directories(voice_folder(app_data_.path()) / "staging-1-2" / "half");
  {
    // Held for this block alone; the install further down needs the claim to be free again.
    auto claim = VoiceOperationClaim::take();
    ASSERT_TRUE(claim);
    EXPECT_EQ(install().error().code, "voice_component_busy");
    EXPECT_EQ(remove_voice_component(app_data_.path()).error().code, "voice_component_busy");
    // The claim is taken before the first report, so a refused install tells the page nothing.
    EXPECT_TRUE(events_.empty());
  }
  ASSERT_TRUE(install());
  // The leftover folder had a folder inside it, so the sweep has to delete recursively.
  EXPECT_EQ(entry_names(voice_folder(app_data_.path())),
            (std::vector<std::string>{"current", "installed.v1.json", "verified.v1.json"}));
  ASSERT_TRUE(remove_voice_component(app_data_.path()));
  EXPECT_EQ(state(), "not_installed");
}

// Against a power cut at every point (platform/testing/crash_states.h): the component reads
// as the earlier installation or the new one, and as the new one once the install answered.
// On the way it may read as not installed (the record goes first and comes back last), never
// as damaged.
TEST_F(VoiceInstallTest, AnAnsweredInstallSurvivesAPowerCutAndNoneIsEverDamaged) {
  serve(manifest());
  // Folds the status into one string, such as "ready base-en" or "not_installed", so that a state
  // can be compared with the old and the new outcome. A damaged component would match neither.
  auto opened = [&] {
    const auto status =
        build_voice_status(app_data_.path(), kVoicePlatform, kVoiceArchitecture, "");
    return status.installation ? status.state + " " + status.installation->model_id : status.state;
  };
  auto first = platform::for_testing::check_crash_states(
      app_data_.path(),
      [&] {
        ASSERT_TRUE(install());
        // Marks the moment the install has answered. From there on the checks accept nothing but
        // the new installation.
        platform::for_testing::mark("ack");
      },
      [&](const platform::for_testing::CrashState& state) {
        return platform::for_testing::old_or_new(state, opened(), "not_installed", "ready base-en");
      });
  std::cout << first.summary("voice install") << std::endl;
  EXPECT_TRUE(first.failures.empty()) << ::testing::PrintToString(first.failures);

  auto second = platform::for_testing::check_crash_states(
      app_data_.path(),
      [&] {
        // Builds on the run above, which left "base-en" installed; that is the old outcome here.
        ASSERT_TRUE(install("small"));
        platform::for_testing::mark("ack");
      },
      [&](const platform::for_testing::CrashState& state) -> std::string {
        const std::string now = opened();
        // The gap between deleting the record and writing the new one is accepted, but only before
        // the answer. After it, "not_installed" falls through to the comparison, where it is
        // neither outcome.
        if (now == "not_installed" && !state.after("ack")) return {};
        return platform::for_testing::old_or_new(state, now, "ready base-en", "ready small");
      });
  std::cout << second.summary("voice install over an earlier one") << std::endl;
  EXPECT_TRUE(second.failures.empty()) << ::testing::PrintToString(second.failures);
}

}  // namespace
}  // namespace tesselin::voice
