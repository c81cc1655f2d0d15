/*
 * Exercises the host call functions against a real node child, mostly in echo mode, where the
 * answer carries back the method and params that were sent. A test owns its state and temporary
 * folders, so a client made in one test is not seen by another. The tests follow a call from its
 * lock through the binding and the runtime lookup to the child, and use two counts, lookups and
 * launches, to show how far a call got.
 */
#include "ostrel_host/host_calls.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

const fs::path kRuntime = TESSELIN_HOST_RUNTIME_DIR;

// The real runtime's scripts in a folder of their own, started in the echo test mode, and a
// switch that makes the runtime look missing.
struct EchoHost {
  // Holds the copied scripts, so it must outlive any child started from them.
  TempFolder folder{"ostrel-host-calls"};
  // Shared by pointer, so a locator already copied into a client still sees the test flip the
  // flag.
  std::shared_ptr<std::atomic<bool>> missing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  EchoHost() {
    for (const auto& entry : fs::directory_iterator(kRuntime)) {
      // The node folder is left out of the copy because config() points at the binary in the
      // original runtime.
      if (entry.path().filename() == "node") continue;
      fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
    }
  }

  OstrelHostConfig config() const {
    ostrel_home::HostRuntime runtime{folder.path(), kRuntime / "node" / "bin" / "node",
                                     folder / "host.mjs"};
    auto config = ostrel_host_config([runtime, missing = missing, lookups = lookups] {
      // Counted before the missing check, so a lookup that fails counts too. Zero therefore means
      // the locator was not asked at all.
      ++*lookups;
      if (*missing) {
        return support::Result<ostrel_home::HostRuntime, std::string>(
            std::unexpected(std::string(ostrel_home::kHostRuntimeMissing)));
      }
      return support::Result<ostrel_home::HostRuntime, std::string>(runtime);
    });
    // Makes the child answer with its own input, so the tests can compare exactly what was sent.
    config.test_environment =
        for_testing::test_mode_environment(std::make_shared<const std::string>("echo"));
    return config;
  }
};

std::uint64_t launches(OstrelHostState& state) {
  auto guard = state.client.lock();
  // Answers 0 both when the lock cannot be had and when no client has been made yet.
  return guard && (*guard)->has_value() ? (*guard)->value().launch_count() : 0;
}

TEST(OstrelHostCallsTest, TheSharedClientIsMadeOnceTheRuntimeIsFound) {
  EchoHost host;
  OstrelHostState state;
  *host.missing = true;
  auto missing = inspect_home_via_host(state, host.config(), "/nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error(),
      OstrelHostError(host_error::SpawnFailed{std::string(ostrel_home::kHostRuntimeMissing)}));
  EXPECT_EQ(ostrel_host_error_text(missing.error()),
            "The Ostrel host could not start: " + std::string(ostrel_home::kHostRuntimeMissing));
  // The failed lookup must leave the slot empty, otherwise the next call would not get to build a
  // client from the runtime that is then found.
  EXPECT_FALSE(state.client.lock().value()->has_value());

  *host.missing = false;
  auto inspected = inspect_home_via_host(state, host.config(), "/nowhere");
  ASSERT_TRUE(inspected.has_value()) << debug_ostrel_host_error(inspected.error());
  // The home path travels inside a "request" object, not directly in the params.
  EXPECT_EQ(*inspected, (nlohmann::json{{"method", "inspectHomeForAdoption"},
                                        {"params", {{"request", {{"homePath", "/nowhere"}}}}}}));

  auto adopted = adopt_home_via_host(state, host.config(), "/h", {});
  ASSERT_TRUE(adopted.has_value());
  // The empty list must arrive as [] and not be left out. Key order plays no part in this
  // comparison of JSON objects.
  EXPECT_EQ((*adopted)["params"],
            (nlohmann::json{
                {"request", {{"expectedPending", nlohmann::json::array()}, {"homePath", "/h"}}}}));
  auto created = create_marked_home_via_host(state, host.config(), "/h", "ana");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["params"],
            (nlohmann::json{{"request", {{"homePath", "/h"}, {"userName", "ana"}}}}));
  // One child served all three.
  EXPECT_EQ(launches(state), 1u);
}

TEST(OstrelHostCallsTest, BoundHomeCallsResolveTheBindingFirst) {
  EchoHost host;
  OstrelHostState state;
  TempFolder app_data("ostrel-app-data");
  auto unbound = call_ostrel_host_on_bound_home(state, host.config(), app_data.path(),
                                                "listPersonas", nlohmann::json::object());
  // With no binding saved, the answer is the sentence itself, not a host error wrapped in other
  // text.
  EXPECT_EQ(unbound.error(), ostrel_home::kUnboundSentence);
  // Zero lookups show that the binding is resolved before the runtime is searched for.
  EXPECT_EQ(*host.lookups, 0);

  const fs::path home = app_data / "home";
  fs::create_directories(home / ".ostrel-desktop");
  // The binding is saved from a marker read back from disk, so the marker file has to exist first.
  write_text(home / ".ostrel-desktop" / "home.json",
             R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
  auto marker = ostrel_home::read_home_marker(home.string());
  ASSERT_TRUE(marker.has_value()) << marker.error();
  ASSERT_TRUE(ostrel_home::save_home_binding(app_data.path(), *marker).has_value());

  auto listed = call_ostrel_host_on_bound_home(state, host.config(), app_data.path(),
                                               "listPersonas", nlohmann::json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The caller passed empty params, so dbPath can only have come from the bound home.
  EXPECT_EQ((*listed)["params"], (nlohmann::json{{"dbPath", (home / "memory.db").string()}}));
}

TEST(OstrelHostCallsTest, APoisonedLockRefusesEveryCall) {
  EchoHost host;
  OstrelHostState state;
  try {
    auto guard = state.client.lock();
    // Thrown while the guard is alive, so unwinding releases the lock with an exception in flight,
    // and that poisons it.
    throw std::runtime_error("a request ended abnormally");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that the first refusal does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto answer = inspect_home_via_host(state, host.config(), "/h");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(ostrel_host_error_text(answer.error()),
              "The Ostrel host broke its protocol: the Ostrel host lock is poisoned");
  }
  EXPECT_EQ(*host.lookups, 0);
}

TEST(OstrelHostCallsTest, TheProductionLocatorStartsTheLaidOutRuntime) {
  OstrelHostState state;
  TempFolder not_a_home("ostrel-not-a-home");
  // The locator gets the folder that contains the runtime, as it would get the program's folder.
  auto answer =
      inspect_home_via_host(state, ostrel_host_config(kRuntime.parent_path()), not_a_home.path());
  // The host judges the folder; whatever it says, it was asked and it answered.
  if (!answer.has_value()) {
    EXPECT_TRUE(std::holds_alternative<host_error::Rejected>(answer.error()))
        << debug_ostrel_host_error(answer.error());
  }
  // Shows that a child was really launched, whichever way it judged the folder.
  EXPECT_EQ(launches(state), 1u);
}

}  // namespace
}  // namespace tesselin::ostrel_host
