/*
 * Runs read_journey_projection_manifest against real folders on disk and pins the errors it
 * reports for each state of the manifest. A table pairs a function that lays out a fresh temporary
 * workspace with the notices expected from it, and one loop compares the whole reading, null
 * projections included. A second test covers a workspace path that is a file or leads nowhere. The
 * Journey asked for is "trip" throughout, so a manifest passes the ownership check only with
 * exactly that journeyId.
 */
#include "journeys/journey_projections.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/posix/fifo.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::for_testing::make_fifo;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

constexpr const char* kCanvas = "The Canvas is not available in Tesselin yet.";
constexpr const char* kNoOperational = "The current Operational Journey projection is unavailable.";
constexpr const char* kInvalid = "Journey projection manifest is invalid.";
constexpr const char* kAnother = "Journey projection manifest belongs to another Journey.";
constexpr const char* kLinks = "Journey projection state cannot use symbolic links.";
constexpr const char* kUnavailable = "Journey projection manifest is unavailable or oversized.";

void write_manifest(const fs::path& root, const std::string& text) {
  fs::create_directories(root / ".ostrel" / "projections");
  write_text(root / ".ostrel" / "projections" / "current.json", text);
}

// Starts from an explicit empty object so that an empty id list still gives {} and not null.
std::string manifest(const std::string& journey, const std::vector<std::string>& ids) {
  json projections = json::object();
  for (const auto& id : ids) projections[id] = {{"document", "whatever"}};
  return json{{"journeyId", journey}, {"projections", projections}}.dump();
}

TEST(JourneyProjectionsTest, EachManifestGetsItsNoticesOrItsOneFault) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::vector<std::string> errors;
  };
  // Ownership is judged before shape: a top-level array has no journeyId to match and so counts as
  // another Journey's, while text that does not parse is invalid. Ids compare exactly, so "Trip"
  // is not "trip".
  const Case cases[] = {
      {"no .ostrel folder", [](const fs::path&) {}, {kNoOperational}},
      {"the operational projection",
       [](const fs::path& root) { write_manifest(root, manifest("trip", {"velmor:operational"})); },
       {kCanvas}},
      {"only the tactical one",
       [](const fs::path& root) {
         // A known projection earns the Canvas notice, and the missing operational one adds its
         // own after it; the order is part of the expectation.
         write_manifest(root, manifest("trip", {"tesselin-synthesis:tactical"}));
       },
       {kCanvas, kNoOperational}},
      {"all three and one unknown",
       [](const fs::path& root) {
         // Three known ids give three Canvas notices. The unknown "other:x" adds none and is no
         // fault.
         write_manifest(root, manifest("trip", {"velmor:operational", "tesselin-synthesis:tactical",
                                                "tesselin-synthesis:strategic", "other:x"}));
       },
       {kCanvas, kCanvas, kCanvas}},
      {"none",
       [](const fs::path& root) { write_manifest(root, manifest("trip", {})); },
       {kNoOperational}},
      {"projections as an array",
       [](const fs::path& root) {
         write_manifest(root, R"({"journeyId":"trip","projections":["velmor:operational"]})");
       },
       {kInvalid}},
      {"no projections member",
       [](const fs::path& root) { write_manifest(root, R"({"journeyId":"trip"})"); },
       {kInvalid}},
      {"another Journey's, by letter case",
       [](const fs::path& root) { write_manifest(root, manifest("Trip", {"velmor:operational"})); },
       {kAnother}},
      {"a top-level array", [](const fs::path& root) { write_manifest(root, "[1]"); }, {kAnother}},
      {"not JSON", [](const fs::path& root) { write_manifest(root, "{"); }, {kInvalid}},
      {"a duplicate key",
       [](const fs::path& root) {
         // Both values are the same, yet the repeat alone spoils the manifest; a parser that keeps
         // the last value would let it through.
         write_manifest(root, R"({"journeyId":"trip","journeyId":"trip","projections":{}})");
       },
       {kInvalid}},
      {"over the limit",
       [](const fs::path& root) {
         // The single id is as long as the whole limit, so the JSON around it pushes the file
         // over.
         write_manifest(root, manifest("trip", {std::string(kProjectionManifestMaxBytes, 'p')}));
       },
       {kUnavailable}},
      {"a FIFO in its place",
       [](const fs::path& root) {
         fs::create_directories(root / ".ostrel" / "projections");
         // Opening a FIFO for reading blocks until a writer comes, and none does here, so a reader
         // that opened it would hang the test.
         make_fifo(root / ".ostrel" / "projections" / "current.json");
       },
       {kUnavailable}},
      {"a folder in its place",
       [](const fs::path& root) {
         fs::create_directories(root / ".ostrel" / "projections" / "current.json");
       },
       {kUnavailable}},
      {".ostrel a link to a folder that holds a manifest",
       [](const fs::path& root) {
         write_manifest(root / "elsewhere", manifest("trip", {"velmor:operational"}));
         // The link stays inside the workspace and leads to a good manifest, so only its being a
         // link can cause the refusal. A link to nothing, in the last case, reads as no manifest.
         fs::create_directory_symlink(root / "elsewhere" / ".ostrel", root / ".ostrel");
       },
       {kLinks}},
      {"the manifest a link",
       [](const fs::path& root) {
         // Written only to get the folders made; the file is then removed to free its name for the
         // link.
         write_manifest(root, "{}");
         write_text(root / "real.json", manifest("trip", {"velmor:operational"}));
         fs::remove(root / ".ostrel" / "projections" / "current.json");
         fs::create_symlink(root / "real.json", root / ".ostrel" / "projections" / "current.json");
       },
       {kLinks}},
      {"a broken .ostrel link",
       [](const fs::path& root) { fs::create_directory_symlink(root / "gone", root / ".ostrel"); },
       {kNoOperational}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    c.lay(root.path());
    const ordered_json reading = read_journey_projection_manifest(root.path(), "trip");
    EXPECT_EQ(reading, (ordered_json{{"journeyId", "trip"},
                                     {"operational", nullptr},
                                     {"tactical", nullptr},
                                     {"strategic", nullptr},
                                     {"errors", c.errors}}));
  }
}

TEST(JourneyProjectionsTest, AWorkspaceThatIsNoFolderIsTheReadingsOneError) {
  TempFolder root;
  write_text(root / "file", "x");
  EXPECT_EQ(read_journey_projection_manifest(root / "file", "trip")["errors"],
            json::array({"The selected Journey workspace is not a directory."}));
  EXPECT_EQ(read_journey_projection_manifest(root / "missing", "trip")["errors"],
            json::array({"Could not resolve the selected Journey workspace."}));
}

}  // namespace
}  // namespace tesselin::journeys
