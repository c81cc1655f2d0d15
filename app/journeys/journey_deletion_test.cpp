/*
 * Checks what deleting a Journey may touch: which session files are its own, when work in flight
 * holds the deletion back, and which project folders may be emptied. It also covers the request
 * sent to the host, the search for an id in the Journey tree, and the moving aside of record
 * files. Tests that need a disk build a small tree under a TempFolder, so each starts from files
 * it wrote itself. Messages are mostly compared whole, so a changed wording fails here as well as
 * a changed decision.
 */
#include "journeys/journey_deletion.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journeys/journey_mutations.h"
#include "journeys/journey_pi_sessions.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// A Journey's sessions are what its records name: the thread's generations, the catalog's,
// a reserved one; never a file that only looks like one of its names.
TEST(JourneyPiSessionFilesTest, AreWhatTheJourneysRecordsName) {
  TempFolder home;
  const fs::path sessions = home.path() / "pi-sessions";
  const std::string a(64, 'a');
  for (const fs::path& folder :
       {sessions, home.path() / "journey-threads", home.path() / "journey-thread-operations",
        home.path() / "conversation-spaces" / a}) {
    fs::create_directories(folder);
  }
  const std::string b = a + "-b";  // cut to the same stem as a's when ids are minted
  // Writes a one-line session file and answers its full path. The name and the header's id are
  // separate, so a file can be named for one session and headed by another.
  const auto session = [&](const std::string& name, const std::string& id) {
    write_text(sessions / name, json{{"type", "session"}, {"id", id}}.dump() + "\n");
    return (sessions / name).string();
  };
  const std::string thread_g1 = journey_thread_session_id(a, 1, 0x10);
  const std::string thread_g2 = journey_thread_session_id(a, 2, 0x20);
  const std::string other_thread = journey_thread_session_id(b, 1, 0x30);
  const DesktopConversationIds mine = desktop_conversation_ids(a, 40);
  const DesktopConversationIds theirs = desktop_conversation_ids(b, 50);
  // The two ids agree in their first 60 characters, so a match on a shortened name could not tell
  // a's file from b's. If minting stopped doing that, the test would no longer prove anything, so
  // it ends here.
  ASSERT_EQ(mine.pi_session_id.substr(0, 60), theirs.pi_session_id.substr(0, 60));
  // Generation 3 is in neither the thread record nor the catalog; only the operation record below
  // names it.
  const std::string reserved = journey_thread_session_id(a, 3, 0x60);

  // Building this value also writes the two files, because session() runs inside the initializer.
  const json thread{
      {"thread",
       {{"generations",
         json::array({{{"piSessionId", thread_g1},
                       {"piSessionFile", session("t1_" + thread_g1 + ".jsonl", thread_g1)}},
                      {{"piSessionId", thread_g2},
                       {"piSessionFile", session("t2_" + thread_g2 + ".jsonl", thread_g2)}}})}}}};
  write_text(home.path() / "journey-threads" / (a + ".json"), thread.dump());
  // This record gives an id and no file path, so t3_ has to be found through the id.
  write_text(home.path() / "journey-thread-operations" / (a + ".json"),
             json{{"piSessionId", reserved}}.dump());
  session("t3_" + reserved + ".jsonl", reserved);
  const json catalog{
      {"entries",
       json::array(
           {{{"authority",
              {{"generations",
                json::array(
                    {{{"piSessionId", mine.pi_session_id},
                      {"piSessionFile",
                       session("c1_" + mine.pi_session_id + ".jsonl", mine.pi_session_id)}},
                     // Named by the record, but its header is another's.
                     {{"piSessionId", mine.pi_session_id + "-x"},
                      {"piSessionFile", (sessions / "c2_forged.jsonl").string()}},
                     // Outside the sessions folder: never the Journey's.
                     {{"piSessionId", "elsewhere"},
                      {"piSessionFile", (home.path() / "elsewhere.jsonl").string()}}})}}}}})}};
  // The header carries b's id while a's catalog names this path under another id. A record's word
  // about a path is not enough; the header has to agree.
  session("c2_forged.jsonl", theirs.pi_session_id);
  // Header and record agree here, so the file's place outside the sessions folder is the one thing
  // that rules it out.
  write_text(home.path() / "elsewhere.jsonl",
             json{{"type", "session"}, {"id", "elsewhere"}}.dump() + "\n");
  write_text(home.path() / "conversation-spaces" / a / "catalog.json", catalog.dump());
  // Journey b's own files, named the way a's would be.
  session("t9_" + other_thread + ".jsonl", other_thread);
  // Both of b's files lie in the same folder as a's, and no record of a names them.
  session("c9_" + theirs.pi_session_id + ".jsonl", theirs.pi_session_id);

  // The comparison is of vectors, so order counts: bare file names, sorted, with the catalog's c1_
  // ahead of the thread's t1_ and t2_ and the reserved t3_. The forged, outside and b files are
  // all absent.
  EXPECT_EQ(
      journey_pi_session_files(home.path(), a),
      (std::vector<std::string>{"c1_" + mine.pi_session_id + ".jsonl", "t1_" + thread_g1 + ".jsonl",
                                "t2_" + thread_g2 + ".jsonl", "t3_" + reserved + ".jsonl"}));
  // Files headed with b's ids do exist by now, but without a record that names them they are not
  // claimed for b.
  EXPECT_TRUE(journey_pi_session_files(home.path(), b).empty()) << "b has no records";
}

TEST(JourneyWorkInFlightTest, CannotTellComesBeforeWorkAndTheOutbox) {
  const std::string cannot_tell =
      "Tesselin cannot tell whether this Journey has work in flight right now. Try again in a "
      "moment.";
  // The verdict alone is enough for this answer, even with the flag true and nothing waiting.
  EXPECT_EQ(work_in_flight_message(WorkVerdict::cannot_tell, true, 0), cannot_tell);
  // A false flag outranks a verdict of working and a count of 3: the user is told to try again,
  // not to stop a turn.
  EXPECT_EQ(work_in_flight_message(WorkVerdict::working, false, 3), cannot_tell);
  // With the flag true, working comes before the 3 turns still to be saved, so one reason is given
  // at a time.
  EXPECT_EQ(work_in_flight_message(WorkVerdict::working, true, 3),
            "An agent is working in this Journey. Stop the turn before deleting it.");
  EXPECT_EQ(work_in_flight_message(WorkVerdict::none, true, 2),
            "2 turn(s) of this Journey are still being saved into Ostrel. Try again when they "
            "are saved.");
  // No message means that nothing holds the deletion back.
  EXPECT_EQ(work_in_flight_message(WorkVerdict::none, true, 0), std::nullopt);
}

// A home with its standard folders, the program's data in it, and work folders three deep.
class ProjectFolderRefusalTest : public ::testing::Test {
 protected:
  ProjectFolderRefusalTest() {
    // Parents are made along the way, so home/work/a and home/data exist too and can be tested as
    // folders that hold a protected one.
    for (const char* folder : {"home/Documents", "home/data/homes/h1", "home/work/a/app",
                               "home/work/a/other", "home/work/b", "srv/x/y"}) {
      fs::create_directories(root_.path() / folder);
    }
    write_text(root_.path() / "home/work/file.txt", "x");
    // The link leads to a real folder, so a check that followed it would see nothing wrong; only
    // looking at the link itself gives the refusal expected below.
    fs::create_directory_symlink(root_.path() / "home/work/b", root_.path() / "home/work/link");
  }

  fs::path at(const char* relative) const { return root_.path() / relative; }

  // Asks with one fixed setting: home/data/homes/h1 is the program's data and home/work/a/other is
  // another Journey's folder.
  std::optional<std::string> refusal(const fs::path& folder,
                                     std::vector<fs::path> laid = {}) const {
    // An empty list is replaced by the folder itself, so that the cases reach the other rules
    // instead of stopping at "not made by Tesselin". A test of that last rule must therefore pass
    // a list that names some other folder.
    if (laid.empty()) laid.push_back(folder);
    return project_folder_refusal(folder.string(), at("home"), {at("home/data/homes/h1")},
                                  {at("home/work/a/other").string()}, laid);
  }

  TempFolder root_;
};

TEST_F(ProjectFolderRefusalTest, RefusesWhatIsNotTheJourneysOwnLaidFolder) {
  struct Case {
    fs::path folder;
    std::optional<std::string> refusal;
  };
  // Each refused folder also counts as laid, which shows that being laid does not override the
  // other rules. Holding a protected folder is as bad as being one: home/work/a is refused because
  // a/other lies below it, while its sibling a/app passes.
  const Case cases[] = {
      {"work/a", "The project folder is not a full path."},
      {at("home/missing"), "The project folder does not exist."},
      {at("home/work/link"), "The project folder is a link, so its contents are not deleted."},
      {at("home/work/file.txt"), "The project path is not a folder."},
      {at("home"), "The project folder is your home folder or holds it."},
      {root_.path(), "The project folder is your home folder or holds it."},
      {at("home/Documents"), "The project folder is one of your home's standard folders."},
      {at("home/data"), "The project folder holds Tesselin's or Ostrel's own data."},
      {at("home/work/a"), "The project folder is another Journey's folder or holds one."},
      {at("home/work/a/other"), "The project folder is another Journey's folder or holds one."},
      {at("home/work/a/app"), std::nullopt},
  };
  for (const auto& [folder, expected] : cases) {
    EXPECT_EQ(refusal(folder), expected) << folder;
  }
  // The root holds every home; a folder one or two names deep is the system's.
  EXPECT_EQ(project_folder_refusal("/", at("home"), {}, {}, {fs::path("/")}),
            "The project folder is your home folder or holds it.");
  // One name deep and outside the test's home, so neither the home rule nor the lists can be what
  // refuses it.
  EXPECT_EQ(project_folder_refusal("/usr", at("home"), {}, {}, {fs::path("/usr")}),
            "The project folder is a volume or system folder.");
}

TEST_F(ProjectFolderRefusalTest, AFolderTesselinDidNotLayIsNeverEmptied) {
  // The list is not empty but names home/work/b, so app meets every other rule and fails on this
  // one.
  EXPECT_EQ(refusal(at("home/work/a/app"), {at("home/work/b")}),
            "The project folder was not made by Tesselin for this Journey, so its contents are "
            "not deleted.");
  const fs::path data = at("home/data/homes/h1");
  const fs::path app = at("home/work/a/app");
  // Nothing has been recorded yet, and that reads as an empty list.
  EXPECT_TRUE(load_laid_journey_folders(data, "app").empty());
  ASSERT_TRUE(record_laid_journey_folder(data, "app", app));
  // Recording the same folder again succeeds and adds nothing: the load below still answers app
  // once.
  ASSERT_TRUE(record_laid_journey_folder(data, "app", app));
  ASSERT_TRUE(record_laid_journey_folder(data, "other", at("home/work/b")));
  EXPECT_EQ(load_laid_journey_folders(data, "app"), std::vector<fs::path>{app});
  // What was written and read back is accepted as proof that the folder was laid.
  EXPECT_EQ(refusal(app, load_laid_journey_folders(data, "app")), std::nullopt);
  // Another Journey's laid folder is not this one's.
  EXPECT_TRUE(load_laid_journey_folders(data, "b").empty());

  // Once the Journey is deleted its folder is no longer one Tesselin laid: a Journey that
  // takes the folder up later, the same id or another, never has it emptied.
  ASSERT_TRUE(forget_laid_journey_folders(data, "app"));
  EXPECT_TRUE(load_laid_journey_folders(data, "app").empty());
  // Forgetting is by Journey: the entry for "other" outlives the removal of "app".
  EXPECT_EQ(load_laid_journey_folders(data, "other"), std::vector<fs::path>{at("home/work/b")});
  // A record of the first form names folders without their Journey: none is taken as laid.
  write_text(data / kLaidJourneyFoldersFileName,
             json{{"schemaVersion", "0.1.0"}, {"folders", {app.string()}}}.dump());
  // The file does list app's path, yet the answer is empty. Without a Journey beside it the path
  // cannot be tied to this one, and the doubt is settled by deleting nothing.
  EXPECT_TRUE(load_laid_journey_folders(data, "app").empty());
}

TEST(JourneyMutationRequestTest, EachOperationSendsItsPayloadAsTheHostReadsIt) {
  // Wraps a payload in the same envelope each time, so the cases differ only in operation and
  // payload.
  const auto build = [](const char* operation, json payload) {
    return build_journey_mutation_request(json{{"schemaVersion", "ostrel.journey-mutation@1.0"},
                                               {"operation", operation},
                                               {"payload", std::move(payload)},
                                               {"requestId", 7}});
  };
  auto moved = build("move_journey", {{"journeyId", "a"}, {"position", 0}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->method, "moveJourney");
  // The request named no parent, and the host is sent an explicit null for it.
  EXPECT_EQ(moved->payload, (json{{"journeyId", "a"}, {"position", 0}, {"parentId", nullptr}}));
  auto cleared = build("clear_project_path", {{"journeyId", "a"}});
  ASSERT_TRUE(cleared);
  // Clearing has no path in its request; it reaches the host as a projectPath of null.
  EXPECT_EQ(cleared->payload, (json{{"journeyId", "a"}, {"projectPath", nullptr}}));
  auto deleted =
      build("delete_journey",
            {{"journeyId", "a"}, {"expectedDigest", "d"}, {"deleteProjectFolder", true}});
  ASSERT_TRUE(deleted);
  // The wish to delete the project folder is dropped from what the host is sent; only the id and
  // the digest go on.
  EXPECT_EQ(deleted->payload, (json{{"journeyId", "a"}, {"expectedDigest", "d"}}));
  // A null value counts as present.
  EXPECT_TRUE(build("set_project_path", {{"journeyId", "a"}, {"projectPath", nullptr}}));
  // A slug and a name alone do not make a complete request, so nothing is built.
  EXPECT_FALSE(build("create_journey", {{"slug", "a"}, {"name", "A"}}));
  EXPECT_FALSE(build("update_journey", {{"journeyId", "a"}, {"expectedUpdatedAt", "t"}, {"x", 1}}));
}

TEST(JourneyMutationTreeTest, FindsAnIdAtAnyDepthAndPassesOverOddNodes) {
  // Holds three odd nodes among good ones: an id that is a number, an entry that is a bare string,
  // and children given as an object. The search must pass over them and still reach d, which comes
  // last.
  const json roots = json::parse(
      R"([{"id":"a","children":[{"id":"b","children":[{"id":"c"}]}]},{"id":5},"x",{"id":"d","children":{}}])");
  for (const char* id : {"a", "b", "c", "d"})
    EXPECT_TRUE(journey_tree_contains_id(roots, id)) << id;
  // An empty id matches no node, including those that have no id.
  EXPECT_FALSE(journey_tree_contains_id(roots, ""));
  // The number 5 is not taken for the text "5".
  EXPECT_FALSE(journey_tree_contains_id(roots, "5"));
}

TEST(JourneyMutationRecordsTest, MovesAsideWithoutReplacingAndEmptiesWithoutFollowingLinks) {
  TempFolder root;
  const fs::path data = root.path() / "hd";
  for (const char* folder :
       {"journey-threads", "turn-journal", "deleted-journeys/20250102T030405Z-j1/turn-journal"}) {
    fs::create_directories(data / folder);
  }
  write_text(data / "journey-threads/j1.json", "one");
  write_text(data / "turn-journal/j1.json", "two");
  // What an earlier deletion of the same id in the same second left.
  write_text(data / "deleted-journeys/20250102T030405Z-j1/turn-journal/j1.json", "old");
  // Files keep their relative path below deleted-journeys/<time>-<id>. The thread file has a free
  // place there; the journal's place is taken by the earlier copy, so one of the two fails.
  const auto moved = move_journey_records_aside(
      data, "j1", "20250102T030405Z",
      {{"journey-threads/j1.json", "thread"}, {"turn-journal/j1.json", "turn_journal"}});
  // No folder is answered although one file did move; the problem text names the folder and the
  // file left behind.
  EXPECT_EQ(moved.folder, std::nullopt);
  EXPECT_EQ(moved.problem, "Tesselin could not move 1 of its files for this Journey into " +
                               (data / "deleted-journeys/20250102T030405Z-j1").string() +
                               ": turn-journal/j1.json.");
  EXPECT_TRUE(fs::exists(data / "deleted-journeys/20250102T030405Z-j1/journey-threads/j1.json"));
  // The file that could not move stays where it was, so neither copy is lost.
  EXPECT_TRUE(fs::exists(data / "turn-journal/j1.json"));
  // With nothing to move no folder is reported, and the next check shows that none was made on
  // disk either.
  EXPECT_FALSE(move_journey_records_aside(data, "j2", "s", {}).folder);
  EXPECT_FALSE(fs::exists(data / "deleted-journeys/s-j2"));

  const fs::path project = root.path() / "project";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(project / "sub");
  write_text(outside / "kept.txt", "kept");
  write_text(project / "a.md", "a");
  write_text(project / "sub/b.md", "b");
  // One link sits below a subfolder and one at the top, so both the first level and the descent
  // are tried against a link to a folder outside.
  fs::create_directory_symlink(outside, project / "sub/inner-link");
  fs::create_directory_symlink(outside, project / "link");
  auto emptied = empty_project_folder(project);
  ASSERT_TRUE(emptied) << emptied.error();
  // Three is the number of entries directly in the project: a.md, sub and link. The whole tree
  // held five, so what lies inside sub is not counted on its own.
  EXPECT_EQ(*emptied, 3u);
  EXPECT_TRUE(fs::is_directory(project));
  EXPECT_TRUE(fs::is_empty(project));
  // Both links led here, so the file would be gone had either been followed.
  EXPECT_TRUE(fs::exists(outside / "kept.txt"));
  // A missing folder is an error and not a count of zero. Only the start of the text is compared,
  // since rfind from position 0 matches there alone and the rest may differ by system.
  EXPECT_EQ(empty_project_folder(root.path() / "missing")
                .error()
                .rfind("Could not read the project folder: ", 0),
            0u);
}

}  // namespace
}  // namespace tesselin::journeys
