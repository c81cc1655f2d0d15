/*
 * Checks the parser on manifests built in memory, and the fetch against a local TLS server with
 * keys made for the run. Parser tests start from good_manifest, change something, and send the
 * result through parse as real JSON text. Fetch tests give the shared server their own routes
 * first and then call fetch_voice_manifest with settings that trust that server's authority and
 * the maker's key. Both kinds compare error codes, since those are what callers see.
 */
#include "voice/voice_manifest.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/https_test_server.h"
#include "platform/testing/signing_key.h"
#include "support/base64.h"
#include "voice/voice_component.h"

namespace tesselin::voice {
namespace {

using Json = nlohmann::json;

// Meets the digest rule, 64 lower-case hexadecimal digits. Nothing here downloads the artifacts,
// so it need not match any file.
const std::string kDigest(64, 'a');

// Without arguments the entry fits this computer; naming another platform or architecture makes
// one the parser must pass over.
Json executable_entry(std::string platform = std::string(kVoicePlatform),
                      std::string architecture = std::string(kVoiceArchitecture)) {
  return {{"platform", platform},      {"architecture", architecture},
          {"fileName", "whisper-cli"}, {"url", "https://updates.example/whisper-cli"},
          {"sha256", kDigest},         {"sizeBytes", 2'600'000}};
}

// The size, 147,951,465, lies above the executable's cap of 100,663,296 and below the model's of
// 805,306,368, so models pass only while they are measured against their own cap.
Json model_entry(const std::string& id, const std::string& file_name) {
  return {{"id", id},
          {"fileName", file_name},
          {"url", "https://updates.example/" + file_name},
          {"sha256", kDigest},
          {"sizeBytes", 147'951'465}};
}

// This computer's executable and the default model both stand second in their lists, so a parser
// that simply took the first entry would fail the tests.
Json good_manifest() {
  return {{"schemaVersion", "1.0.0"},
          {"product", "Ostrel Desktop"},
          {"component", "whisper.cpp"},
          {"componentVersion", "1.9.1"},
          {"executables", Json::array({executable_entry("windows", "x64"), executable_entry()})},
          {"defaultModel", "base-en"},
          {"models", Json::array({model_entry("tiny", "ggml-tiny.bin"),
                                  model_entry("base-en", "ggml-base.en.bin")})}};
}

// Goes through text on purpose, so number types are those the parser reads: 5.0 is written with
// its fraction and comes back as a float, not as an unsigned integer.
support::Result<VoiceManifest> parse(const Json& manifest,
                                     const std::optional<std::string>& model = std::nullopt) {
  return parse_voice_manifest(manifest.dump(), kVoicePlatform, kVoiceArchitecture, model);
}

// Index 1 holds only while the order of good_manifest stands. A case that inserts or replaces
// executables has to index them itself.
Json& ours(Json& manifest) { return manifest["executables"][1]; }

TEST(VoiceManifestTest, AGoodManifestGivesThisComputersExecutableAndTheModel) {
  auto manifest = parse(good_manifest());
  ASSERT_TRUE(manifest) << manifest.error().code;
  EXPECT_EQ(manifest->executable.file_name, "whisper-cli");
  EXPECT_EQ(manifest->model_id, "base-en");
  EXPECT_EQ(manifest->model.file_name, "ggml-base.en.bin");
  // Compares the exact text, so the order of the keys and of the models counts as well as the
  // values.
  EXPECT_EQ(catalog_to_json(manifest->catalog).dump(),
            R"({"componentVersion":"1.9.1","defaultModel":"base-en","models":[)"
            R"({"id":"tiny","sizeBytes":147951465},{"id":"base-en","sizeBytes":147951465}]})");
  EXPECT_EQ(parse(good_manifest(), "tiny")->model.file_name, "ggml-tiny.bin");
}

// Limits are tested in pairs, the last value accepted and the first refused, so an off-by-one in
// either direction shows up.
TEST(VoiceManifestTest, EachRuleHasItsCode) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string code;  // empty: accepted
  };
  // 22 characters of 3 bytes each: well under 64 as characters, over it as 66 bytes. The case
  // fails if the limit ever counts characters.
  const std::string u8_66_bytes = [] {
    std::string text;
    for (int i = 0; i < 22; ++i) text += "\u20ac";
    return text;
  }();
  const std::vector<Case> cases = {
      {"schema 1.0", [](Json& m) { m["schemaVersion"] = "1.0"; }, "voice_manifest_invalid"},
      {"schema as a number", [](Json& m) { m["schemaVersion"] = 1; }, "voice_manifest_invalid"},
      {"product in lower case", [](Json& m) { m["product"] = "ostrel desktop"; },
       "voice_manifest_invalid"},
      {"another component", [](Json& m) { m["component"] = "whisper"; }, "voice_manifest_invalid"},
      {"version of 64", [](Json& m) { m["componentVersion"] = std::string(64, '1'); }, ""},
      {"version of 65", [](Json& m) { m["componentVersion"] = std::string(65, '1'); },
       "voice_manifest_invalid"},
      {"version of 66 bytes", [&](Json& m) { m["componentVersion"] = u8_66_bytes; },
       "voice_manifest_invalid"},
      {"blank version", [](Json& m) { m["componentVersion"] = "   "; }, "voice_manifest_invalid"},
      {"no executables", [](Json& m) { m.erase("executables"); }, "voice_manifest_invalid"},
      {"only other computers",
       [](Json& m) {
         // The first entry shares this computer's architecture but not its platform, so matching
         // on one of the two is not enough. "Linux" with a capital must not match either.
         m["executables"] =
             Json::array({executable_entry("windows", std::string(kVoiceArchitecture)),
                          executable_entry("Linux"), executable_entry("macos")});
         // Breaks the models as well, to pin the order of the checks: the missing executable is
         // reported before the models are read.
         m["models"] = "broken";
       },
       "voice_platform_unsupported"},
      {"first match broken",
       [](Json& m) {
         // Puts a matching entry with a capital-letter digest ahead of the good one at index 1.
         // Acceptance would mean the parser had fallen back to the later entry.
         m["executables"][0] = executable_entry();
         m["executables"][0]["sha256"] = std::string(64, 'A');
       },
       "voice_manifest_invalid"},
      {"non-objects skipped",
       [](Json& m) { m["executables"].insert(m["executables"].begin(), "junk"); }, ""},
      {"executable at its cap", [](Json& m) { ours(m)["sizeBytes"] = 100'663'296; }, ""},
      {"executable over its cap", [](Json& m) { ours(m)["sizeBytes"] = 100'663'297; },
       "voice_manifest_invalid"},
      {"model at its cap", [](Json& m) { m["models"][1]["sizeBytes"] = 805'306'368; }, ""},
      {"model over its cap", [](Json& m) { m["models"][1]["sizeBytes"] = 805'306'369; },
       "voice_manifest_invalid"},
      {"size zero", [](Json& m) { ours(m)["sizeBytes"] = 0; }, "voice_manifest_invalid"},
      {"size with a fraction", [](Json& m) { ours(m)["sizeBytes"] = 5.0; },
       "voice_manifest_invalid"},
      {"size negative", [](Json& m) { ours(m)["sizeBytes"] = -5; }, "voice_manifest_invalid"},
      {"size as text", [](Json& m) { ours(m)["sizeBytes"] = "5"; }, "voice_manifest_invalid"},
      {"file name of 128", [](Json& m) { ours(m)["fileName"] = std::string(128, 'w'); }, ""},
      {"file name of 129", [](Json& m) { ours(m)["fileName"] = std::string(129, 'w'); },
       "voice_manifest_invalid"},
      {"file name with a dot first", [](Json& m) { ours(m)["fileName"] = ".cli"; },
       "voice_manifest_invalid"},
      {"file name with a space", [](Json& m) { ours(m)["fileName"] = "whisper cli"; },
       "voice_manifest_invalid"},
      {"file name with two dots inside", [](Json& m) { ours(m)["fileName"] = "whisper..cli"; }, ""},
      {"plain http", [](Json& m) { ours(m)["url"] = "http://updates.example/cli"; },
       "voice_manifest_invalid"},
      {"scheme in capitals", [](Json& m) { ours(m)["url"] = "HTTPS://updates.example/cli"; },
       "voice_manifest_invalid"},
      {"an address that only starts right", [](Json& m) { ours(m)["url"] = "https://[::"; }, ""},
      {"model id with a space", [](Json& m) { m["models"][0]["id"] = "tiny model"; },
       "voice_manifest_invalid"},
      {"model id with a dot first", [](Json& m) { m["models"][0]["id"] = ".tiny"; },
       "voice_manifest_invalid"},
      {"model named like the executable",
       [](Json& m) { m["models"][0]["fileName"] = "whisper-cli"; }, "voice_manifest_invalid"},
      {"two models with one file name",
       [](Json& m) { m["models"][0]["fileName"] = "ggml-base.en.bin"; }, ""},
      {"default not among the models", [](Json& m) { m["defaultModel"] = "large"; },
       "voice_manifest_invalid"},
      {"no models", [](Json& m) { m["models"] = Json::array(); }, "voice_manifest_invalid"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // Built anew for each case, so no change carries over into the next.
    Json manifest = good_manifest();
    one.change(manifest);
    auto got = parse(manifest);
    if (one.code.empty()) {
      EXPECT_TRUE(got) << got.error().code;
    } else {
      // Must stop the test when parsing succeeded, because the next line reads error(), which only
      // a failed result has.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, one.code);
    }
  }
}

TEST(VoiceManifestTest, TheVersionIsKeptAsWrittenAndTheFirstOfTwoIdsWins) {
  Json manifest = good_manifest();
  manifest["componentVersion"] = " 1.9.1 ";
  // The list now holds tiny, base-en and tiny again, the last with another file. The lookup takes
  // the first, while the catalog keeps all three.
  manifest["models"].push_back(model_entry("tiny", "ggml-tiny-second.bin"));
  auto got = parse(manifest, "tiny");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->component_version, " 1.9.1 ");
  EXPECT_EQ(got->model.file_name, "ggml-tiny.bin");
  EXPECT_EQ(got->catalog.models.size(), 3u);
  EXPECT_EQ(parse(good_manifest(), "large").error().code, "voice_model_unknown");
  // Ids are compared exactly; the leading space is not trimmed away.
  EXPECT_EQ(parse(good_manifest(), " tiny").error().code, "voice_model_unknown");
}

TEST(VoiceManifestTest, TheTextIsBoundedAndMustBeOneObject) {
  // Valid JSON that is not an object and text that is not JSON at all end in the same code.
  EXPECT_EQ(parse_voice_manifest("[1]", kVoicePlatform, kVoiceArchitecture, {}).error().code,
            "voice_manifest_invalid");
  EXPECT_EQ(parse_voice_manifest("", kVoicePlatform, kVoiceArchitecture, {}).error().code,
            "voice_manifest_invalid");
  std::string text = good_manifest().dump();
  // Spaces after the closing brace are legal JSON, so padding changes only the length: 65,536
  // bytes pass, and the one space added below tips it over.
  text.append(65'536 - text.size(), ' ');
  EXPECT_TRUE(parse_voice_manifest(text, kVoicePlatform, kVoiceArchitecture, {}));
  text.push_back(' ');
  EXPECT_EQ(parse_voice_manifest(text, kVoicePlatform, kVoiceArchitecture, {}).error().code,
            "voice_manifest_invalid");
}

// The manifest as the program fetches it, from a server of the test's over TLS, signed with
// a key made for the run.
class VoiceManifestFetchTest : public ::testing::Test {
 protected:
  // The server and both keys are made once and shared by the tests of this fixture. Each test must
  // therefore set its own routes before it fetches.
  static void SetUpTestSuite() {
    server_ = new platform::for_testing::HttpsTestServer();
    maker_ = new platform::for_testing::SigningKey();
    other_ = new platform::for_testing::SigningKey();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete maker_;
    delete other_;
    server_ = nullptr;
  }
  // Complete and valid for any path on the test server; tests that need a bad address or key spoil
  // one field of the copy they get. The download policy stays at its defaults.
  VoiceServerSettings settings(const std::string& path) const {
    VoiceServerSettings settings;
    settings.manifest_url = server_->origin() + path;
    settings.public_key = maker_->public_key();
    settings.authorities.file = server_->ca_file();
    return settings;
  }
  // Each route with a body, and its signature by the maker beside it.
  static void serve_signed(const Json& routes) {
    // Signatures go into a copy, because adding keys to the object being iterated would disturb
    // the loop. Routes with neither a body nor Base64, such as redirects and bare statuses, get
    // none.
    Json all = routes;
    for (const auto& [path, route] : routes.items()) {
      if (route.contains("body")) {
        all[path + ".minisig"] = {{"body", maker_->sign(route["body"].get<std::string>())}};
      } else if (route.contains("base64")) {
        // Signs the decoded bytes, not the Base64 text, since the signature has to hold over what
        // the client receives.
        all[path + ".minisig"] = {{"body", maker_->sign(*support::base64_decode_strict(
                                               route["base64"].get<std::string>()))}};
      }
    }
    server_->set_routes(all.dump());
  }
  static platform::for_testing::HttpsTestServer* server_;
  static platform::for_testing::SigningKey* maker_;
  static platform::for_testing::SigningKey* other_;
};
platform::for_testing::HttpsTestServer* VoiceManifestFetchTest::server_ = nullptr;
platform::for_testing::SigningKey* VoiceManifestFetchTest::maker_ = nullptr;
platform::for_testing::SigningKey* VoiceManifestFetchTest::other_ = nullptr;

TEST_F(VoiceManifestFetchTest, TheBoundAndTheAnswersThatFail) {
  std::string exact = good_manifest().dump();
  exact.append(65'536 - exact.size(), ' ');
  // The bound is tested from both sides: "/exact" is 65,536 bytes, "/over" has one more, and
  // "/declared-over" pairs a length of 65,537 with a body of two bytes.
  serve_signed({
      {"/exact", {{"body", exact}}},
      {"/over", {{"body", exact + " "}}},
      {"/declared-over", {{"body", "{}"}, {"length", 65'537}}},
      {"/empty", {{"body", ""}}},
      {"/missing", {{"status", 404}}},
      {"/broken", {{"status", 500}, {"body", "{}"}}},
      {"/to-http", {{"redirect", "http://127.0.0.1:1/manifest.json"}}},
      {"/moved", {{"redirect", "/exact"}}},
  });
  EXPECT_TRUE(fetch_voice_manifest(settings("/exact")));
  // A 404 for the manifest itself is a failed download; only a 404 for its signature means
  // unsigned. "/over" and "/broken" do have signatures beside them, so a missing one cannot be the
  // cause.
  for (const char* path : {"/over", "/declared-over", "/missing", "/broken", "/to-http"}) {
    auto got = fetch_voice_manifest(settings(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().code, "voice_download_failed") << path;
  }
  // A manifest that moved keeps its signature at its own address, which has none.
  EXPECT_EQ(fetch_voice_manifest(settings("/moved")).error().code, "voice_manifest_unsigned");
  // An empty answer is no manifest; an http address is refused before any traffic.
  auto empty = fetch_voice_manifest(settings("/empty"));
  // The empty body is properly signed, so the fetch succeeds and the refusal is left to the
  // parser.
  ASSERT_TRUE(empty);
  EXPECT_EQ(parse_voice_manifest(*empty, kVoicePlatform, kVoiceArchitecture, {}).error().code,
            "voice_manifest_invalid");
  // Taken after the fetches above, so the comparison at the end covers the three refusals below:
  // the http address, the missing server and the missing key.
  const auto before = server_->requested_paths().size();
  auto plain = settings("/exact");
  plain.manifest_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/exact";
  EXPECT_EQ(fetch_voice_manifest(plain).error().code, "voice_manifest_invalid");
  // A build without a server or a key asks nothing.
  auto no_server = settings("/exact");
  no_server.manifest_url.clear();
  EXPECT_EQ(fetch_voice_manifest(no_server).error().code, "voice_no_update_server");
  auto no_key = settings("/exact");
  no_key.public_key.clear();
  EXPECT_EQ(fetch_voice_manifest(no_key).error().code, "voice_no_update_server");
  EXPECT_EQ(server_->requested_paths().size(), before);
}

TEST_F(VoiceManifestFetchTest, OnlyTheMakersSignatureOverTheSameBytesLetsItThrough) {
  const std::string manifest = good_manifest().dump();
  // The same JSON, indented by one space. Its meaning is equal but its bytes are not, so the
  // signature over the compact text must fail.
  const std::string changed = Json(good_manifest()).dump(1);
  // Routes are set directly, because serve_signed would give every body a matching signature and
  // these cases need wrong ones.
  server_->set_routes(Json{
      {"/good", {{"body", manifest}}},
      {"/good.minisig", {{"body", maker_->sign(manifest)}}},
      {"/unsigned", {{"body", manifest}}},
      {"/changed", {{"body", changed}}},
      {"/changed.minisig", {{"body", maker_->sign(manifest)}}},
      {"/other-key", {{"body", manifest}}},
      {"/other-key.minisig", {{"body", other_->sign(manifest)}}},
      {"/garbled", {{"body", manifest}}},
      {"/garbled.minisig", {{"body", "untrusted comment: x\nnot a signature\n"}}},
      {"/huge", {{"body", manifest}}},
      {"/huge.minisig", {{"body", std::string(5000, 'x')}}},
  }
                          .dump());
  auto good = fetch_voice_manifest(settings("/good"));
  ASSERT_TRUE(good) << good.error().code << ": " << good.error().context;
  // Valid UTF-8 passes through the decoding unchanged, so the text equals the signed bytes.
  EXPECT_EQ(*good, manifest);
  EXPECT_EQ(fetch_voice_manifest(settings("/unsigned")).error().code, "voice_manifest_unsigned");
  // Four ways to fail with one code: a signature over other bytes, one by another key, one that
  // cannot be parsed, and one of 5,000 bytes, over the bound of 4,096.
  for (const char* path : {"/changed", "/other-key", "/garbled", "/huge"}) {
    EXPECT_EQ(fetch_voice_manifest(settings(path)).error().code, "voice_manifest_signature_invalid")
        << path;
  }
  // A key that is not one is the build's fault, and trusts nothing.
  auto bad_key = settings("/good");
  // Not empty, so it gets past the check for a build without a key and fails when the key is
  // parsed. The route itself is good, which leaves the key as the only cause.
  bad_key.public_key = "RWQ";
  EXPECT_EQ(fetch_voice_manifest(bad_key).error().code, "voice_manifest_signature_invalid");
}

TEST_F(VoiceManifestFetchTest, InvalidBytesThatGrowPastTheBoundMakeItInvalid) {
  // 30,000 bytes that are not UTF-8 become 90,000 bytes of U+FFFD.
  std::string body = good_manifest().dump();
  // Inserted just before the closing brace, so the padding becomes the last member and the text
  // keeps the shape of an object.
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(30'000, '\xff') + "\"");
  // The raw body has to fit the download bound; otherwise the fetch would fail first and the
  // growth would go untested.
  ASSERT_LE(body.size(), 65'536u);
  // The JSON library refuses to write strings that are not UTF-8, so these bytes can travel in the
  // routes only as Base64.
  const std::string base64 = support::base64_encode(body);
  serve_signed(Json{{"/manifest", {{"base64", base64}}}});
  auto text = fetch_voice_manifest(settings("/manifest"));
  // The signature holds because it is checked over the raw bytes, before the replacement.
  ASSERT_TRUE(text) << text.error().code;
  EXPECT_GT(text->size(), 65'536u);
  // The parser measures the decoded text again, and its size check comes before any parsing, so
  // the length alone causes this refusal.
  EXPECT_EQ(parse_voice_manifest(*text, kVoicePlatform, kVoiceArchitecture, {}).error().code,
            "voice_manifest_invalid");
}

}  // namespace
}  // namespace tesselin::voice
