/*
 * Runs the persona commands of persona_admin.h and checks their answers, the requests they send
 * and what they leave on disk. An Application stands in for the desktop: its context() hands the
 * commands a host state, a config, a data folder and callbacks over real image files. One fixture
 * creates and binds a home through the real host runtime, so refusals and stored personas come
 * from the host. The other binds a fixture home to a canned host, which can return shapes that the
 * commands must reject or tidy. A test without a bound home shows that the binding comes before
 * the host starts, and the last tests call the helpers directly.
 */
#include "ostrel_host/persona_admin.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/persona_names.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/canned_host.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

const std::string kMalformed(kPersonaMalformedSentence);

// The failure sentence, or a text that names the unexpected success.
std::string failure(const PersonaOutcome& outcome) {
  // error() may be read only on a failure, so a success becomes its JSON text instead. That text
  // matches no expected sentence, and the comparison then fails with the answer printed.
  return outcome.has_value() ? "succeeded with " + outcome->dump() : outcome.error();
}

// For "guide" this gives persona-appearance/guide.png below the home data folder. The callbacks
// and the tests build the path here, so that they look at the same file.
fs::path image_path(const fs::path& home_data, std::string_view persona) {
  return home_data / "persona-appearance" / (std::string(persona) + ".png");
}

// The application around the persona commands: a data folder with a bound home, the shared
// host state and this device's persona images, which the desktop keeps with the attachments.
struct Application {
  TempFolder app_data{"persona-app-data"};
  OstrelHostState state;
  OstrelHostConfig config;
  // Set to make every image removal fail with this text.
  std::optional<std::string> removal_failure;
  // The ids handed to remove_image, in call order. An attempt that fails is listed too, so the
  // size tells how often removal was tried, not how often it worked.
  std::vector<std::string> removed;

  explicit Application(OstrelHostConfig host_config) : config(std::move(host_config)) {}

  // The context refers back to this object: host and config are references and remove_image
  // captures `this`. The Application must therefore stay in place and outlive each context taken
  // from it. As the callback reads removal_failure when it runs, a test may set that after taking
  // the context.
  PersonaAdminContext context() {
    return PersonaAdminContext{
        .host = state,
        .config = config,
        .app_data_root = app_data.path(),
        .image_exists =
            [](const fs::path& home_data, std::string_view persona) {
              std::error_code error;
              // symlink_status does not follow links, so a link in the image's place does not
              // count as an image. With the error code overload a missing file answers false
              // instead of throwing.
              return fs::is_regular_file(fs::symlink_status(image_path(home_data, persona), error));
            },
        .remove_image = [this](const fs::path& home_data,
                               std::string_view persona) -> support::Result<void, std::string> {
          // Recorded before the forced failure is looked at, so that a test can see the attempt in
          // either case.
          removed.emplace_back(persona);
          if (removal_failure) return std::unexpected(*removal_failure);
          std::error_code error;
          // Removing a file that is not there sets no error, which keeps the callback's rule that
          // a missing image is success.
          fs::remove(image_path(home_data, persona), error);
          if (error) return std::unexpected(error.message());
          return {};
        }};
  }

  void bind(const fs::path& home) { for_testing::bind_home(app_data.path(), home); }

  fs::path home_data() {
    // The error text is streamed only when the expectation fails, so error() is not read on a
    // success. After a failure the caller gets an empty path and the test goes on, already marked
    // as failed.
    auto folder = ostrel_home::resolve_home_data_dir(app_data.path());
    EXPECT_TRUE(folder.has_value()) << folder.error();
    return folder.value_or(fs::path());
  }

  // The id the next request will carry: unchanged means nothing was sent.
  std::uint64_t next_request_id() {
    auto guard = state.client.lock();
    // Answers 0 when the lock or the client is missing. The guard holds the lock while the number
    // is read.
    return guard && (*guard)->has_value() ? (*guard)->value().next_request_id() : 0;
  }
};

// A home made by the real host runtime and bound.
class PersonaAdminTest : public ::testing::Test {
 protected:
  // The home has to exist before it is bound. If the host cannot create it, the fatal assertion
  // leaves SetUp and the test body does not run.
  void SetUp() override {
    auto made = create_marked_home_via_host(app.state, app.config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    app.bind(home);
  }

  // Creates a persona as a test's starting point. A failure is recorded but not fatal, and the
  // caller then gets a null JSON value.
  json persona(const json& request) {
    auto context = app.context();
    auto created = create_persona(context, request);
    EXPECT_TRUE(created.has_value()) << created.error();
    return created.value_or(json());
  }

  // Declaration order matters here: app is built from runtime's config and home from homes.
  // Destruction runs in reverse, so the host state in app goes before the runtime it was
  // configured from.
  for_testing::HostRuntimeCopy runtime;
  Application app{runtime.config()};
  TempFolder homes{"persona-homes"};
  fs::path home = homes / "ana";
};

// A create request with an id, a name and a prompt only; without the name or the prompt it is
// malformed. Tests copy it before they change a member.
const json kGuide = {{"persona", "guide"}, {"name", "The Guide"}, {"prompt", "Lead the way."}};

// Makes 38 malformed calls, 15 with bad ids, 8 updates, 11 creates and 4 digests, and compares the
// next request id before and after. A single request sent by one of them would move the counter.
TEST_F(PersonaAdminTest, MalformedArgumentsAreRefusedBeforeAnythingIsSent) {
  auto context = app.context();
  const std::uint64_t before = app.next_request_id();
  for (std::string_view id : {"Guide", "gu_ide", "", "guide ", "gu/ide"}) {
    EXPECT_EQ(failure(read_persona(context, id)), kMalformed) << id;
    EXPECT_EQ(failure(preview_persona_deletion(context, id)), kMalformed) << id;
    // The digest is well formed, 64 hexadecimal digits, so the id alone causes the refusal.
    EXPECT_EQ(failure(delete_persona(context, id, std::string(64, 'a'))), kMalformed) << id;
  }
  const json token = {{"persona", "guide"}, {"expectedUpdatedAt", "t"}};
  // The first entry has an id and a token but nothing to change. The others add the unknown key
  // "id", give an empty, numeric or absent token, use an upper-case id, or are no object at all.
  const std::vector<json> updates = {
      token,
      json{{"persona", "guide"}, {"expectedUpdatedAt", "t"}, {"name", "N"}, {"id", "guide"}},
      json{{"persona", "guide"}, {"expectedUpdatedAt", ""}, {"name", "N"}},
      json{{"persona", "guide"}, {"expectedUpdatedAt", 5}, {"name", "N"}},
      json{{"persona", "guide"}, {"name", "N"}},
      json{{"persona", "Guide"}, {"expectedUpdatedAt", "t"}, {"name", "N"}},
      json::array({token}),
      json("guide"),
  };
  for (const json& request : updates) {
    EXPECT_EQ(failure(update_persona(context, request)), kMalformed) << request.dump();
  }
  // Copies the valid request and sets one key, so each entry built with it is wrong in a single
  // place.
  const auto with = [](const char* key, json value) {
    json request = kGuide;
    request[key] = std::move(value);
    return request;
  };
  json without_prompt = kGuide;
  without_prompt.erase("prompt");
  json without_name = kGuide;
  without_name.erase("name");
  // A create is stricter than an update: null is refused for "name" and "description" here, while
  // an update takes null to remove them. A keyword list must hold strings only, and a key the
  // request does not know, such as "updatedAt", is refused as well.
  const std::vector<json> creates = {
      without_prompt,
      without_name,
      with("description", nullptr),
      with("routingKeywords", json::array({"map", 1})),
      with("routingKeywords", "map"),
      with("name", nullptr),
      with("prompt", 5),
      with("persona", "a_b"),
      with("persona", 7),
      with("updatedAt", "t"),
      json::array({kGuide}),
  };
  for (const json& request : creates) {
    EXPECT_EQ(failure(create_persona(context, request)), kMalformed) << request.dump();
  }
  // A digest is 64 hexadecimal digits: one short, one over, a "g" in the last place and an empty
  // text each miss that. Both letter cases are allowed, as the deletion tests show.
  for (const std::string& digest :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(failure(delete_persona(context, "guide", digest)), kMalformed) << digest;
  }
  EXPECT_EQ(app.next_request_id(), before);
}

TEST_F(PersonaAdminTest, WhatTheDesktopAcceptsTheHostJudges) {
  auto context = app.context();
  const std::string bad_id =
      "A persona's id must be lowercase letters, digits and single hyphens, at most 80 "
      "characters.";
  // The desktop's id rule is looser than the host's: these reach it and it refuses them.
  EXPECT_EQ(failure(read_persona(context, "a--")), bad_id);
  EXPECT_EQ(failure(read_persona(context, "a-")), bad_id);
  // 200 letters pass the desktop, which checks the characters but not the length; the host applies
  // its limit of 80.
  EXPECT_EQ(failure(read_persona(context, std::string(200, 'a'))), bad_id);
  // The id has a valid form, so this refusal is about a persona that does not exist.
  EXPECT_EQ(failure(read_persona(context, "nobody")), "Ostrel no longer keeps this persona.");

  json keywords = kGuide;
  keywords["routingKeywords"] = json::array();
  keywords["description"] = "Chosen for directions.";
  const json created = persona(keywords);
  // An empty keyword list comes back as an empty list, not as null or as an absent member.
  EXPECT_EQ(created["routingKeywords"], json::array());
  EXPECT_EQ(failure(create_persona(context, kGuide)),
            "Ostrel already keeps a persona with this id. Choose another.");
  // The id is a new one, so that the refusal for an existing persona cannot hide the one for the
  // name. A single space is a string, which is enough for the desktop.
  json empty_name = kGuide;
  empty_name["persona"] = "other";
  empty_name["name"] = " ";
  EXPECT_EQ(failure(create_persona(context, empty_name)),
            "A persona's name must be 1 to 80 characters, on one line.");

  // Values to change go as they came: a number is the host's to refuse, null removes.
  const json numbered = {
      {"persona", "guide"}, {"expectedUpdatedAt", created["updatedAt"]}, {"name", 5}};
  EXPECT_EQ(failure(update_persona(context, numbered)),
            "A persona's name must be 1 to 80 characters, on one line.");
  // Uses the same token as the refused update before it. The refusal changed nothing, so the
  // "updatedAt" from the creation is still current.
  const json unnamed = {{"persona", "guide"},
                        {"expectedUpdatedAt", created["updatedAt"]},
                        {"name", nullptr},
                        {"description", nullptr}};
  auto updated = update_persona(context, unnamed);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_TRUE((*updated)["name"].is_null());
  EXPECT_TRUE((*updated)["description"].is_null());
  // The entry goes from the names store with the name.
  EXPECT_EQ(ostrel_home::read_persona_names(app.home_data()), ostrel_home::PersonaNames{});
}

// Takes one persona through its whole life. The steps build on each other: the token from the
// creation serves the rename, and the digest from the first preview serves the deletion.
TEST_F(PersonaAdminTest, APersonaIsCreatedChangedPreviewedAndDeletedWithItsTokens) {
  auto context = app.context();
  const json created = persona(kGuide);
  EXPECT_EQ(created["id"], "guide");
  EXPECT_EQ(ostrel_home::read_persona_names(app.home_data()),
            (ostrel_home::PersonaNames{{"guide", "The Guide"}}));
  auto read = read_persona(context, "guide");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The creation answers the persona as the host then reads it back, token included, so a page can
  // edit it without reading it again.
  EXPECT_EQ(*read, created);
  auto listed = list_personas(context);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, json::parse(R"([{"id":"guide","name":"The Guide","description":null}])"));

  json rename = {{"persona", "guide"},
                 {"expectedUpdatedAt", created["updatedAt"]},
                 {"name", "The Pathfinder"}};
  auto renamed = update_persona(context, rename);
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)["name"], "The Pathfinder");
  EXPECT_NE((*renamed)["updatedAt"], created["updatedAt"]);
  // Only the name differs from the request that just succeeded. Its token is now one change
  // behind, which is what the host refuses.
  rename["name"] = "Stale";
  EXPECT_EQ(failure(update_persona(context, rename)),
            "This persona changed in Ostrel after it was opened. Reopen it and try again.");
  // Still the name of the successful rename: a name is recorded from a persona answer, and the
  // refused request had none.
  EXPECT_EQ(ostrel_home::read_persona_names(app.home_data()),
            (ostrel_home::PersonaNames{{"guide", "The Pathfinder"}}));

  auto preview = preview_persona_deletion(context, "guide");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ((*preview)["image"], false);
  EXPECT_EQ((*preview)["heirs"], json::array());
  fs::create_directories(image_path(app.home_data(), "guide").parent_path());
  write_text(image_path(app.home_data(), "guide"), "png");
  auto with_image = preview_persona_deletion(context, "guide");
  ASSERT_TRUE(with_image.has_value()) << with_image.error();
  EXPECT_EQ((*with_image)["image"], true);
  // The image flag went from false to true, yet the digest is the same. The flag is added on this
  // device and does not make a shown preview stale.
  EXPECT_EQ((*with_image)["digest"], (*preview)["digest"]);

  const std::string digest = (*preview)["digest"];
  const std::string stale =
      digest == std::string(64, '0') ? std::string(64, '1') : "0" + digest.substr(1);
  EXPECT_EQ(failure(delete_persona(context, "guide", stale)),
            "What this persona holds changed since the list was shown. Review the new list and "
            "confirm again.");
  EXPECT_TRUE(read_persona(context, "guide").has_value()) << "a stale digest deletes nothing";

  std::string upper = digest;
  // toupper needs a value that fits unsigned char, hence the inner cast. Digits stay as they are
  // and a to f become A to F, so the host receives the same digest in the other case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto deleted = delete_persona(context, "guide", upper);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE((*deleted)["problem"].is_null());
  ASSERT_TRUE((*deleted)["backup"].is_string()) << deleted->dump();
  EXPECT_TRUE(fs::is_regular_file(std::string((*deleted)["backup"])));
  // The answer has "backup" and "problem" and nothing else from the host's reply.
  EXPECT_EQ(deleted->size(), 2u);
  EXPECT_FALSE(fs::exists(image_path(app.home_data(), "guide")));
  EXPECT_EQ(failure(read_persona(context, "guide")), "Ostrel no longer keeps this persona.");
  EXPECT_EQ(list_personas(context).value(), json::array());
  // The name of a deleted persona stays where other places may still show it.
  EXPECT_EQ(ostrel_home::read_persona_names(app.home_data()),
            (ostrel_home::PersonaNames{{"guide", "The Pathfinder"}}));
}

TEST_F(PersonaAdminTest, ADeletionStandsWhenTheImageStays) {
  auto context = app.context();
  persona(kGuide);
  // Makes the image removal fail after the host has deleted the persona. The command must then
  // still succeed and give this text, behind its prefix, as the problem.
  app.removal_failure = "Could not remove the persona image: Permission denied";
  const std::string digest = preview_persona_deletion(context, "guide").value()["digest"];
  auto deleted = delete_persona(context, "guide", digest);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["problem"],
            "Ostrel deleted the persona, but Tesselin kept its image: Could not remove the "
            "persona image: Permission denied");
  EXPECT_TRUE((*deleted)["backup"].is_string());
  EXPECT_EQ(app.removed, std::vector<std::string>{"guide"});
  EXPECT_EQ(failure(read_persona(context, "guide")), "Ostrel no longer keeps this persona.");

  // Without a home data folder there is no image to show, and none that could be removed.
  persona(kGuide);
  // A plain file takes the place of the "homes" folder in the application data, so the home data
  // folder cannot be resolved. The bound home lies in the fixture's own `homes` folder, so the
  // host can still preview and delete.
  fs::remove_all(app.app_data / "homes");
  write_text(app.app_data / "homes", "in the way");
  auto preview = preview_persona_deletion(context, "guide");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ((*preview)["image"], false);
  auto without_folder = delete_persona(context, "guide", std::string((*preview)["digest"]));
  ASSERT_TRUE(without_folder.has_value()) << without_folder.error();
  const auto folder_failure = ostrel_home::resolve_home_data_dir(app.app_data.path());
  ASSERT_FALSE(folder_failure.has_value());
  EXPECT_EQ((*without_folder)["problem"],
            std::string(kPersonaImageKeptPrefix) + folder_failure.error());
  // Still the one removal from the first half: without a home data folder the callback is not
  // called. That is also why the problem above is the folder's failure and not the text in
  // removal_failure.
  EXPECT_EQ(app.removed.size(), 1u);
}

// No home is bound here. The arguments are well formed, so the binding is the first thing that can
// fail, and the empty client at the end shows that no host was started for it.
TEST(PersonaAdminUnboundTest, NoHomeAnswersTheBindingSentenceAndStartsNoHost) {
  for_testing::HostRuntimeCopy runtime;
  Application app(runtime.config());
  auto context = app.context();
  EXPECT_EQ(failure(list_personas(context)), ostrel_home::kUnboundSentence);
  EXPECT_EQ(failure(read_persona(context, "guide")), ostrel_home::kUnboundSentence);
  EXPECT_EQ(failure(create_persona(context, kGuide)), ostrel_home::kUnboundSentence);
  EXPECT_FALSE(app.state.client.lock().value()->has_value());
}

// A host the real runtime cannot stand in for, answering each method with a result.
class PersonaAnswerShapeTest : public ::testing::Test {
 protected:
  void SetUp() override { for_testing::bind_fixture_home(app.app_data.path(), home); }

  void answer(const json& results) { host.answer_results(results); }

  // The params of the last request the host received.
  json last_params() { return host.last_params(); }

  // host comes first because app takes its config from it, and homes comes before the path built
  // on it.
  for_testing::CannedHost host;
  TempFolder homes{"persona-canned-homes"};
  fs::path home = homes / "ana";
  Application app{host.config()};
};

// Has an unknown "x" and no "description", so a rebuilt summary must drop the one and give null
// for the other.
json entry(std::string id) { return json{{"id", std::move(id)}, {"name", "N"}, {"x", 1}}; }

TEST_F(PersonaAnswerShapeTest, TheListKeepsValidEntriesRebuiltUpTo512) {
  auto context = app.context();
  // The result is an object with the key "0", not an array. It fails as a whole instead of being
  // read as a list with one entry.
  answer({{"listPersonas", {{"0", entry("a")}}}});
  EXPECT_EQ(failure(list_personas(context)), "Ostrel answered without its personas.");

  json many = json::array();
  // Of p0 to p599 the first 512 are kept, so the last one is p511.
  for (int i = 0; i < 600; ++i) many.push_back(entry("p" + std::to_string(i)));
  answer({{"listPersonas", many}});
  auto first = list_personas(context);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 512u);
  EXPECT_EQ((*first)[0], json::parse(R"({"id":"p0","name":"N","description":null})"));
  EXPECT_EQ((*first)[511]["id"], "p511");

  // 513 entries, the first with an invalid id. The limit counts kept entries: "Upper" is skipped
  // and q0 to q511 all fit. Cutting the list at 512 before the check would end it at q510 with 511
  // entries.
  json skipped = json::array({entry("Upper")});
  for (int i = 0; i < 512; ++i) skipped.push_back(entry("q" + std::to_string(i)));
  answer({{"listPersonas", skipped}});
  auto after_skip = list_personas(context);
  ASSERT_TRUE(after_skip.has_value()) << after_skip.error();
  ASSERT_EQ(after_skip->size(), 512u);
  EXPECT_EQ((*after_skip)[0]["id"], "q0");
  EXPECT_EQ((*after_skip)[511]["id"], "q511");

  // Four entries drop out: a numeric name, an array as description, an empty id and a plain text.
  // "plain" stays, because an absent name or description is allowed and becomes null.
  answer({{"listPersonas", json::parse(R"([
      {"id":"b","name":"B","description":"D"},
      {"id":"num","name":5},
      {"id":"desc","description":["x"]},
      {"id":"","name":"E"},
      "text",
      {"id":"plain"},
      {"id":"b","name":null,"description":null}])")}});
  auto mixed = list_personas(context);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  // Neither sorted nor freed of duplicates: the host's order and entries.
  EXPECT_EQ(*mixed, json::parse(R"([
      {"id":"b","name":"B","description":"D"},
      {"id":"plain","name":null,"description":null},
      {"id":"b","name":null,"description":null}])"));
  EXPECT_EQ(last_params(), json::parse(R"({"dbPath":")" + (home / "memory.db").string() + R"("})"));
}

// "image" is true although this device keeps no image, so the command must overwrite the host's
// value. "extra" is a key the check does not know and must come through as it was sent.
const json kPreview = json::parse(R"({
  "persona": "guide", "heirs": [], "extra": {"kept": "as sent"}, "image": true,
  "kept": {"conversations": 3, "memories": 0, "runtime_sessions": 1},
  "deleted": {"descriptors": 0, "identity_integrations": 2, "extension_bindings": 0},
  "cleared": {"journey_defaults": ["j-1"], "sticky_default": false},
  "digest": "abc"})");

TEST_F(PersonaAnswerShapeTest, APreviewMustHaveItsShapeAndCarriesThisDevicesImageFlag) {
  auto context = app.context();
  answer({{"previewPersonaDeletion", kPreview}});
  auto preview = preview_persona_deletion(context, "guide");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  json expected = kPreview;
  expected["image"] = false;
  EXPECT_EQ(*preview, expected);
  EXPECT_EQ(last_params()["request"], json::parse(R"({"persona":"guide"})"));

  // Each row puts one wrong value at a JSON pointer. Counts must be whole numbers from 0 up,
  // "heirs" must hold strings, and "sticky_default" must be a real boolean, so 0 does not pass for
  // false. The digest may not be empty and "persona" must be a valid id.
  const std::vector<std::pair<std::string, json>> broken = {
      {"/kept/memories", -1},         {"/kept/memories", 1.5},
      {"/kept/memories", "1"},        {"/deleted/descriptors", nullptr},
      {"/heirs", json::array({1})},   {"/heirs", nullptr},
      {"/cleared", nullptr},          {"/cleared/journey_defaults", "j-1"},
      {"/cleared/sticky_default", 0}, {"/digest", ""},
      {"/persona", "Guide"},
  };
  for (const auto& [pointer, value] : broken) {
    json answer_value = kPreview;
    // Written into a fresh copy, so that earlier rows leave nothing behind and a failure points to
    // this one member.
    answer_value[json::json_pointer(pointer)] = value;
    answer({{"previewPersonaDeletion", answer_value}});
    EXPECT_EQ(failure(preview_persona_deletion(context, "guide")),
              "Ostrel's list of what this persona holds could not be read.")
        << pointer << " = " << value.dump();
  }
  // An erased section is a different case from one set to null, and must fail as well.
  json without_kept = kPreview;
  without_kept.erase("kept");
  answer({{"previewPersonaDeletion", without_kept}});
  EXPECT_FALSE(preview_persona_deletion(context, "guide").has_value());
  json without_cleared = kPreview;
  without_cleared.erase("cleared");
  answer({{"previewPersonaDeletion", without_cleared}});
  EXPECT_FALSE(preview_persona_deletion(context, "guide").has_value());
}

TEST_F(PersonaAnswerShapeTest, APersonaAnswerOfAnotherShapeIsAFailureAndNothingIsRemembered) {
  auto context = app.context();
  const json good = json::parse(R"({"id":"guide","name":"G","prompt":"p","updatedAt":"t"})");
  json without_token = good;
  without_token.erase("updatedAt");
  json upper = good;
  upper["id"] = "Guide";
  json number_prompt = good;
  number_prompt["prompt"] = 1;
  for (const json& shape : {without_token, upper, number_prompt, json::array({good})}) {
    // The same bad shape is given for three methods, since create, update and read must each check
    // the answer they get.
    answer({{"createPersona", shape}, {"updatePersona", shape}, {"readPersona", shape}});
    const std::string sentence(kPersonaMissingSentence);
    EXPECT_EQ(failure(read_persona(context, "guide")), sentence) << shape.dump();
    EXPECT_EQ(failure(create_persona(context, kGuide)), sentence) << shape.dump();
    const json change = {{"persona", "guide"}, {"expectedUpdatedAt", "t"}, {"prompt", "q"}};
    EXPECT_EQ(failure(update_persona(context, change)), sentence) << shape.dump();
  }
  // The create requests above carried a valid name, but none of the answers was a persona. Nothing
  // was recorded, so the names file was never made.
  EXPECT_FALSE(fs::exists(app.home_data() / ostrel_home::kPersonaNamesFileName));

  // The request goes whole, with every key the page sent; the answer passes unchanged.
  json full = good;
  full["routingKeywords"] = json::array({"a", "b"});
  full["unknownToTheDesktop"] = true;
  answer({{"createPersona", full}});
  // The padded name and the empty prompt are strings and go out untrimmed; judging them is left to
  // the host. The name remembered below is "G", from the answer, not " G " from the request.
  const json request = json::parse(
      R"({"persona":"guide","name":" G ","prompt":"","description":"","routingKeywords":[]})");
  auto created = create_persona(context, request);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, full);
  EXPECT_EQ(last_params()["request"], request);
  EXPECT_EQ(ostrel_home::read_persona_names(app.home_data()),
            (ostrel_home::PersonaNames{{"guide", "G"}}));
}

TEST_F(PersonaAnswerShapeTest, ADeletionForwardsTheDigestAsItCameAndReadsTheBackupPath) {
  auto context = app.context();
  const std::string digest = std::string(32, 'A') + std::string(32, 'f');
  // Only a string at backup.path counts as a path. In the other rows the host has still answered
  // the deletion, so the command succeeds with a null backup instead of reporting a failure.
  const std::vector<std::pair<json, json>> answers = {
      {json::parse(R"({"backup":{"path":"/b/memory.db"},"deleted":{}})"), "/b/memory.db"},
      {json::parse(R"({"backup":{"path":7}})"), nullptr},
      {json::parse(R"({"backup":"/b/memory.db"})"), nullptr},
      {json::parse(R"({})"), nullptr},
      {json("done"), nullptr},
  };
  for (const auto& [host_answer, backup] : answers) {
    answer({{"deletePersona", host_answer}});
    auto deleted = delete_persona(context, "guide", digest);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*deleted, (json{{"backup", backup}, {"problem", nullptr}})) << host_answer.dump();
  }
  EXPECT_EQ(last_params()["request"], (json{{"expectedDigest", digest}, {"persona", "guide"}}));
}

TEST(PersonaRejectionTest, PersonaRefusalsReadByReasonAndEverythingElseAsTheHostText) {
  // Fills the message with a text that no row expects, which shows that the sentence is chosen by
  // the reason alone.
  const auto persona_refusal = [](std::string reason) {
    return OstrelHostError(
        host_error::Rejected{std::string(kPersonaRefusalName), std::move(reason), "not shown"});
  };
  // The last three rows show that a reason must match exactly: a capital letter, a trailing space
  // or an empty text falls back to the general sentence.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"invalid_name", "A persona's name must be 1 to 80 characters, on one line."},
      {"invalid_prompt", "A persona's prompt cannot be empty."},
      {"invalid_description",
       "A persona's description must be 1 to 2,000 characters, or empty to remove it."},
      {"invalid_routing_keywords",
       "Routing keywords must be at most 200, each 1 to 80 characters, on one line."},
      {"invalid_persona_id",
       "A persona's id must be lowercase letters, digits and single hyphens, at most 80 "
       "characters."},
      {"persona_exists", "Ostrel already keeps a persona with this id. Choose another."},
      {"unknown_persona", "Ostrel no longer keeps this persona."},
      {"persona_changed",
       "This persona changed in Ostrel after it was opened. Reopen it and try again."},
      {"metadata_unreadable",
       "Ostrel cannot read this persona's details, so it changed none of them. Its prompt "
       "alone can still be saved."},
      {"persona_has_heirs", "Other personas inherit from this one, so Ostrel kept it."},
      {"backup_failed", "Ostrel could not take its backup, so nothing was deleted."},
      {"Invalid_name", "Ostrel refused the persona change."},
      {"invalid_name ", "Ostrel refused the persona change."},
      {"", "Ostrel refused the persona change."},
  };
  for (const auto& [reason, sentence] : rows) {
    EXPECT_EQ(persona_rejection_message(persona_refusal(reason)), sentence) << reason;
  }
  // The first two carry a known reason under another error name, once differing only in letter
  // case. They still get the host's wording, so the name must match exactly before the reason is
  // looked at.
  const std::vector<OstrelHostError> others = {
      host_error::Rejected{"JourneyCallRejectedError", "invalid_name", "m"},
      host_error::Rejected{"personacallrejectederror", "invalid_name", "m"},
      host_error::TimedOut{"readPersona", "tail"},
      host_error::HomeNotMarked{"The home lost its marker."},
  };
  for (const auto& error : others) {
    EXPECT_EQ(persona_rejection_message(error), ostrel_host_error_text(error))
        << debug_ostrel_host_error(error);
  }
}

TEST(PersonaRequestTest, TheIdRequestAndTheChangeTest) {
  EXPECT_EQ(persona_id_request("a--").value(), json::parse(R"({"persona":"a--"})"));
  EXPECT_EQ(persona_id_request("-").value(), json::parse(R"({"persona":"-"})"));
  // The letter is more than one byte in UTF-8, and none of those bytes is among the allowed
  // characters.
  EXPECT_EQ(failure(persona_id_request("é")), kMalformed);
  // The key counts, not its value: null is a change because it asks for removal. A "name" inside
  // an array, as in the last check, is no key and so no change.
  EXPECT_TRUE(has_persona_change(json::parse(R"({"routingKeywords":null})")));
  EXPECT_FALSE(has_persona_change(json::parse(R"({"persona":"a","expectedUpdatedAt":"t"})")));
  EXPECT_FALSE(has_persona_change(json::parse(R"(["name"])")));
}

}  // namespace
}  // namespace tesselin::ostrel_host
