/*
 * Tests the registry's checks on text alone, then its file and its lookups in temporary folders
 * with a home bound. Small builders make nodes, chains and whole registries, so that a case states
 * only what it breaks. The store tests share a fixture whose registry path must agree with the one
 * the code resolves from the binding. They compare whole error sentences where the wording is
 * fixed, and only the opening where a lower layer supplies the rest. A canned host answers the
 * refresh, with good trees and with failures.
 */
#include "journeys/journey_registry.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_host/ostrel_host_state.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using ::testing::ElementsAre;

json node(const std::string& id, const std::string& name = "A Journey") {
  return {{"id", id}, {"name", name}};
}

// Starts from a registry that passes and lets `extra` override or add top-level members, so each
// refusal comes from the one thing a case changes.
std::string registry_text(const json& roots, json extra = json::object()) {
  json document = {{"schemaVersion", "0.1.0"},
                   {"source", "ostrel"},
                   {"syncedAt", "2026-01-01T00:00:00.000Z"},
                   {"roots", roots}};
  document.update(extra);
  return support::write_json_compact(document);
}

// The outcome of the check: "ok" or the sentence.
std::string checked(std::string_view text) {
  auto parsed = parse_refreshed_journey_registry(text);
  return parsed ? std::string("ok") : parsed.error();
}

// A chain of nested Journeys whose deepest node is on `level`.
json chain(std::size_t level, bool empty_children_at_bottom) {
  // Built from the bottom up: chain(2, false) makes n2, wraps it in n1 and that in n0, and returns
  // the list with n0 in it.
  json bottom = node("n" + std::to_string(level));
  // An empty list adds no node but opens one more level, which is enough to break the depth limit
  // on level 16.
  if (empty_children_at_bottom) bottom["children"] = json::array();
  for (std::size_t at = level; at > 0; --at) {
    json parent = node("n" + std::to_string(at - 1));
    parent["children"] = json::array({bottom});
    bottom = parent;
  }
  return json::array({bottom});
}

json many(std::size_t count) {
  json roots = json::array();
  for (std::size_t i = 0; i < count; ++i) roots.push_back(node("j" + std::to_string(i)));
  return roots;
}

// The registry text padded with a finding to exactly `bytes` bytes.
std::string registry_of_size(std::size_t bytes) {
  // Measures the same registry with an empty finding and adds the difference as letters that JSON
  // does not escape, one byte each. `bytes` must be at least that base size, or the unsigned
  // subtraction wraps.
  const std::string base = registry_text(json::array({node("a")}), {{"findings", {""}}});
  return registry_text(json::array({node("a")}),
                       {{"findings", {std::string(bytes - base.size(), 'x')}}});
}

TEST(JourneyRegistryCheck, RefusesWhatBreaksTheFormatAndAcceptsItsLimits) {
  const std::string ok = "ok";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The limits are tried from both sides: 2,097,152 bytes and one more, 63 and 64 bytes of source
  // version, 10,000 and 10,001 nodes. A text breaks at most one rule, as the check stops at the
  // first and a second fault would stay unseen.
  const std::vector<Case> cases = {
      {"2 MiB exactly", registry_of_size(2'097'152), ok},
      {"one byte more", registry_of_size(2'097'153), "Refreshed Journey registry is oversized."},
      {"not JSON", "{\"roots\":", "Refreshed Journey registry is invalid JSON."},
      {"other version", registry_text(json::array(), {{"schemaVersion", "0.3.0"}}),
       "Refreshed Journey registry authority is invalid."},
      {"0.2.0, 63-byte source version",
       registry_text(json::array(),
                     {{"schemaVersion", "0.2.0"}, {"sourceVersion", std::string(63, 'a')}}),
       "Refreshed Journey registry authority is invalid."},
      {"0.2.0, 64-byte source version",
       registry_text(json::array(),
                     {{"schemaVersion", "0.2.0"}, {"sourceVersion", std::string(64, 'a')}}),
       ok},
      {"another source", registry_text(json::array(), {{"source", "elsewhere"}}),
       "Refreshed Journey registry authority is invalid."},
      {"empty syncedAt", registry_text(json::array(), {{"syncedAt", ""}}),
       "Refreshed Journey registry authority is invalid."},
      {"roots not a list", registry_text(json::object()),
       "Refreshed Journey registry roots are invalid."},
      {"10,000 nodes", registry_text(many(10'000)), ok},
      {"10,001 nodes", registry_text(many(10'001)),
       "Refreshed Journey registry has too many entries."},
      {"level 16", registry_text(chain(16, false)), ok},
      {"empty children on level 16", registry_text(chain(16, true)),
       "Refreshed Journey registry is too deep."},
      {"ids apart by a leading space", registry_text(json::array({node("a"), node(" a")})), ok},
      {"duplicate ids", registry_text(json::array({node("a"), node("b"), node("a")})),
       "Refreshed Journey registry contains duplicate ids."},
      {"an id of spaces", registry_text(json::array({node("   ")})),
       "Refreshed Journey registry contains an invalid id."},
      {"a node that is no object", registry_text(json::array({"a"})),
       "Refreshed Journey registry contains an invalid id."},
      {"a blank name", registry_text(json::array({node("a", " \t")})),
       "Refreshed Journey registry contains an invalid name."},
      {"children not a list",
       registry_text(json::array({{{"id", "a"}, {"name", "A"}, {"children", "b"}}})),
       "Refreshed Journey children are invalid."},
  };
  for (const Case& c : cases) EXPECT_EQ(checked(c.text), c.expected) << c.name;
}

TEST(JourneyRegistryCheck, ATreeBecomesACompactSortedRegistryWithFindingsOnlyWhenThereAreAny) {
  json tree = {
      {"roots", json::array({{{"name", "A"}, {"id", "a"}, {"extra", {{"z", 1}, {"b", 2}}}}})},
      {"findings", json::array()}};
  auto text = journey_tree_to_registry(tree, "2026-02-03T04:05:06.789Z");
  ASSERT_TRUE(text.has_value()) << text.error();
  // The default json type keeps object keys sorted, so the whole text can be compared, nested
  // members included. A member the checks do not know, such as "extra", is carried over.
  EXPECT_EQ(*text,
            R"({"roots":[{"extra":{"b":2,"z":1},"id":"a","name":"A"}],"schemaVersion":"0.1.0",)"
            R"("source":"ostrel","syncedAt":"2026-02-03T04:05:06.789Z"})");
  tree["findings"] = json::array({{{"kind", "x"}}});
  text = journey_tree_to_registry(tree, "2026-02-03T04:05:06.789Z");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with(R"({"findings":[{"kind":"x"}],"roots")")) << *text;

  EXPECT_EQ(journey_tree_to_registry({{"findings", json::array()}}, "t").error(),
            "Ostrel returned a Journey tree without roots.");
  EXPECT_EQ(journey_tree_to_registry({{"roots", json::array()}}, "t").error(),
            "Ostrel returned a Journey tree without findings.");
  // The tree has both lists, so this refusal comes from the registry check run on the finished
  // text.
  EXPECT_EQ(journey_tree_to_registry(
                {{"roots", json::array({node("")})}, {"findings", json::array()}}, "t")
                .error(),
            "Refreshed Journey registry contains an invalid id.");
}

class JourneyRegistryStoreTest : public ::testing::Test {
 protected:
  // Binds `home` in app_data, which is what makes load, refresh and lookup resolve to data_dir();
  // publish is given that folder directly.
  void SetUp() override { ostrel_host::for_testing::bind_fixture_home(app_data.path(), home); }

  fs::path data_dir() const { return app_data / "homes" / "home-0001"; }
  fs::path registry() const { return data_dir() / "journey-registry.json"; }

  TempFolder app_data{"registry-app-data"};
  TempFolder homes{"registry-homes"};
  // Built from `homes`, so it has to be declared after it.
  fs::path home = homes / "ana";
};

TEST_F(JourneyRegistryStoreTest, OnlyAMissingFileIsAbsence) {
  auto absent = load_journey_registry(app_data.path());
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  const std::string text = registry_text(json::array({node("a")}));
  ASSERT_TRUE(publish_journey_registry(data_dir(), text).has_value());
  EXPECT_EQ(load_journey_registry(app_data.path()).value(), text);

  // Each of these is there but cannot be read as the registry: the page is told so, rather
  // than shown a first run that would replace the user's registry.
  fs::remove(registry());
  fs::create_directory(registry());
  EXPECT_THAT(load_journey_registry(app_data.path()).error(),
              ::testing::StartsWith("Could not load Journey registry: "));
  fs::remove(registry());
  // Nothing was made at the far end, so the link is dangling; it must still count as something
  // that is there.
  fs::create_symlink(homes / "elsewhere.json", registry());
  EXPECT_THAT(load_journey_registry(app_data.path()).error(),
              ::testing::StartsWith("Could not load Journey registry: "));
  fs::remove(registry());
  // Blanks are enough, as loading refuses by size and does not parse; one byte over the bound is
  // the smallest such file.
  write_text(registry(), std::string(kJourneyRegistryMaxBytes + 1, ' '));
  EXPECT_THAT(load_journey_registry(app_data.path()).error(),
              ::testing::StartsWith("Could not load Journey registry: "));
}

TEST_F(JourneyRegistryStoreTest, APublishNeverWritesThroughOrOverAnUnsafeTarget) {
  const std::string text = registry_text(json::array({node("a")}));
  fs::create_directories(data_dir());
  fs::create_directory(registry());
  EXPECT_EQ(publish_journey_registry(data_dir(), text).error(),
            "Journey registry target is not a safe file.");
  EXPECT_TRUE(fs::is_directory(registry()));
  fs::remove(registry());

  const fs::path outside = homes / "outside.json";
  write_text(outside, "mine");
  fs::create_symlink(outside, registry());
  EXPECT_EQ(publish_journey_registry(data_dir(), text).error(),
            "Journey registry target is not a safe file.");
  // A write through the link would have changed this file, which lies outside the data folder.
  EXPECT_EQ(read_text(outside), "mine");
  fs::remove(registry());
  // A link that leads nowhere is refused too, and nothing is made where it points.
  fs::create_symlink(homes / "nowhere.json", registry());
  EXPECT_EQ(publish_journey_registry(data_dir(), text).error(),
            "Journey registry target is not a safe file.");
  EXPECT_FALSE(fs::exists(homes / "nowhere.json"));
  fs::remove(registry());

  // A refused text changes nothing.
  ASSERT_TRUE(publish_journey_registry(data_dir(), text).has_value());
  EXPECT_EQ(publish_journey_registry(data_dir(), registry_text(json::array({node("")}))).error(),
            "Refreshed Journey registry contains an invalid id.");
  EXPECT_EQ(read_text(registry()), text);
  // Neither the success nor the refusals leave a staged file behind.
  EXPECT_THAT(entry_names(data_dir()), ElementsAre("journey-registry.json"));
}

TEST_F(JourneyRegistryStoreTest, PublishesFromManyThreadsLeaveOneWholeRegistry) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    // Each text has its own node count, 200 to 207, and its own syncedAt, so equality with one of
    // them proves the file whole and tells whose it is.
    texts.push_back(registry_text(many(200 + i), {{"syncedAt", "t" + std::to_string(i)}}));
  }
  std::vector<std::thread> writers;
  std::vector<std::string> failures(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // `i` is captured by value because the loop goes on while the thread runs. Each thread writes
    // only its own slot of `failures`, and the vector is not resized, so the slots need no lock.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        auto published = publish_journey_registry(data_dir(), texts[i]);
        if (!published) {
          failures[i] = published.error();
        } else if (*published != texts[i]) {
          // Would happen if the lock were let go between the write and the read-back.
          failures[i] = "read back another publish's registry";
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // Which writer came last is left open; what counts is that the file equals one text in full.
  EXPECT_THAT(texts, ::testing::Contains(read_text(registry())));
  EXPECT_THAT(entry_names(data_dir()), ElementsAre("journey-registry.json"));
}

TEST_F(JourneyRegistryStoreTest, ARefreshPublishesTheHostsTreeAndAFailedOneKeepsTheOldRegistry) {
  ostrel_host::for_testing::CannedHost host;
  ostrel_host::OstrelHostState state;
  const auto config = host.config();
  const ostrel_host::HostAccess access{state, config, app_data.path()};
  host.answer_results(
      {{"readJourneyTree",
        {{"roots", json::array({{{"id", "trip"}, {"name", "Trip"}, {"projectPath", "~/trip"}}})},
         {"findings", json::array()}}}});
  auto text = refresh_journey_registry_from_host(access);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, read_text(registry()));
  const json published = support::parse_json_strict(*text).value();
  EXPECT_EQ(published.at("roots"),
            json::parse(R"([{"id":"trip","name":"Trip","projectPath":"~/trip"}])"));
  EXPECT_FALSE(published.contains("findings"));
  // The refresh passes no parameters of its own; the call on the bound home adds the database
  // path.
  EXPECT_EQ(host.last_params(), json({{"dbPath", (home / "memory.db").string()}}));

  // One refresh fails in the host call, the next in the conversion of the tree; both stop before
  // the publish, so the file read at the end is still the first one.
  host.answer({{"readJourneyTree", {{"error", {{"name", "Boom"}, {"reason", "down"}}}}}});
  EXPECT_THAT(refresh_journey_registry_from_host(access).error(),
              ::testing::StartsWith("Could not refresh Journeys from Ostrel: "));
  host.answer_results({{"readJourneyTree", {{"roots", "none"}, {"findings", json::array()}}}});
  EXPECT_EQ(refresh_journey_registry_from_host(access).error(),
            "Ostrel returned a Journey tree without roots.");
  EXPECT_EQ(read_text(registry()), *text);
}

TEST_F(JourneyRegistryStoreTest, AWorkspacePathIsTheNodesFolderExpandedAndInFull) {
  const fs::path profile = homes / "profile";
  // Publishing looks at id, name and children but not at projectPath, so the blank, numeric and
  // missing ones get into the file and reach the lookup.
  json roots = json::array({
      {{"id", "tilde"}, {"name", "T"}, {"projectPath", "~"}},
      {{"id", "parent"},
       {"name", "P"},
       {"children", json::array({{{"id", "below"}, {"name", "B"}, {"projectPath", "~/work/b"}}})}},
      {{"id", "spaced"}, {"name", "S"}, {"projectPath", "  /srv/the work  "}},
      {{"id", "tilde-name"}, {"name", "N"}, {"projectPath", "~ana/x"}},
      {{"id", "relative"}, {"name", "R"}, {"projectPath", "work/r"}},
      {{"id", "blank"}, {"name", "E"}, {"projectPath", "   "}},
      {{"id", "number"}, {"name", "N"}, {"projectPath", 7}},
      {{"id", "none"}, {"name", "N"}},
  });
  const auto resolve = [&](std::string_view id) {
    auto path = resolve_journey_workspace_path(app_data.path(), profile, id);
    return path ? path->string() : path.error();
  };
  // Asked before anything is published: a missing file is an error for a lookup, though
  // load_journey_registry calls it absence.
  EXPECT_EQ(resolve("tilde"), "Could not read the local Journey registry.");
  ASSERT_TRUE(publish_journey_registry(data_dir(), registry_text(roots)).has_value());
  const std::string none = "The selected Journey has no configured workspace path.";
  EXPECT_EQ(resolve("tilde"), profile.string());
  EXPECT_EQ(resolve("below"), (profile / "work/b").string());
  EXPECT_EQ(resolve("spaced"), "/srv/the work");
  // Read against the program's own working folder, it would be a folder nobody chose.
  EXPECT_EQ(resolve("relative"), "The selected Journey's workspace path is not a full path.");
  // Another user's home in the shell's manner is not expanded; only "~" and "~/" are.
  EXPECT_EQ(resolve("tilde-name"), "The selected Journey's workspace path is not a full path.");
  EXPECT_EQ(resolve("blank"), none);
  EXPECT_EQ(resolve("number"), none);
  EXPECT_EQ(resolve("none"), none);
  EXPECT_EQ(resolve("unknown"), none);
  EXPECT_EQ(resolve(" "), "Journey id is required.");
  // "x" is not in the registry either, so this also fixes the order: the home folder is reported
  // before the missing path.
  EXPECT_EQ(
      resolve_journey_workspace_path(app_data.path(), std::unexpected("unknown path"), "x").error(),
      "Could not resolve your home folder: unknown path");

  // The plain lookup lets the relative path through; the refusal belongs to the resolving step
  // alone.
  EXPECT_EQ(lookup_journey_project_path(app_data.path(), profile, "relative").value(),
            fs::path("work/r"));
  // Written directly, since publishing would refuse roots that are no list.
  write_text(registry(), "{\"roots\":{}}");
  EXPECT_EQ(resolve("tilde"), "The local Journey registry is invalid.");
}

}  // namespace
}  // namespace tesselin::journeys
