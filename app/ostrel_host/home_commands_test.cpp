/*
 * Runs the home commands against the real host runtime in temporary folders and judges them by
 * three things: the answer or its exact sentence, what is left on disk, and which home the
 * application data folder names as bound. The fixture owns the folders, the host state and the
 * switches, and environment() ties them into the bundle that the commands take. Homes that a test
 * needs beforehand are made through the host calls directly, so nothing is bound until a command
 * does it. The tests at the end need no host: they check the error tables and the development rule
 * as plain functions.
 */
#include "ostrel_host/home_commands.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/wsl_home_copy.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// The home commands against the real host runtime, with an application data folder and
// a profile folder of their own and a switch for "work is in flight".
class HomeCommandsTest : public ::testing::Test {
 protected:
  // Only the two roots are made. "Ostrel Homes" is left out, so a test can tell whether a command
  // created it.
  HomeCommandsTest() {
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "profile");
  }

  // The bundle refers to host_ and config_, so it must not outlive the fixture. busy_ and
  // profile_failure_ are read through `this` when a command asks, so a test may flip them after
  // building the bundle; development_ is copied here and must be set before.
  HomeCommandEnvironment environment() {
    return HomeCommandEnvironment{
        .host = host_,
        .config = config_,
        .app_data_root = root_ / "app",
        .profile_folder = [this]() -> support::Result<fs::path, std::string> {
          if (profile_failure_) return std::unexpected(std::string("no profile here"));
          return root_ / "profile";
        },
        .work_in_flight = [this] { return busy_.load(); },
        .development_channel = development_,
        .wsl_share_root = std::nullopt,
    };
  }

  template <class Outcome>
  std::string failure(const Outcome& outcome) {
    // A success becomes a fixed text, so comparing it with an expected sentence fails readably and
    // error() is never read from a result that holds none.
    return outcome ? std::string("(succeeded)") : outcome.error();
  }

  // A home made by the host in its own folder, not bound.
  fs::path make_home(const std::string& name) {
    auto env = environment();
    const fs::path folder = root_ / "made";
    fs::create_directories(folder);
    // The host makes the last folder itself; only its parent has to exist. The call goes around
    // create_ostrel_home, which would also bind the home.
    auto created = create_marked_home_via_host(host_, config_, folder / name, "ana");
    EXPECT_TRUE(created.has_value());
    return folder / name;
  }

  std::optional<std::string> bound_id() {
    // Read back from the application data folder rather than from a command's answer, so the tests
    // see what was really stored.
    return ostrel_home::current_bound_home_id(root_ / "app");
  }

  std::string marker_id(const fs::path& home) {
    auto marker = ostrel_home::read_home_marker(home.string());
    // The fallback text keeps a missing marker from matching a missing binding: an empty optional
    // never equals "(no marker)".
    return marker ? marker->home_id : "(no marker)";
  }

  // A memory.db in a plain folder, made by SQLite outside the host.
  fs::path unmarked_home(const std::string& name) {
    const fs::path home = root_ / "plain" / name;
    fs::create_directories(home);
    auto env = environment();
    auto made =
        create_marked_home_via_host(host_, config_, root_ / "plain" / (name + "-seed"), "ana");
    EXPECT_TRUE(made.has_value());
    // Only the database leaves the seed home, so `home` has tables the host accepts as current but
    // no .ostrel-desktop folder. The seed stays beside it, for example plain-seed next to plain.
    fs::copy_file(root_ / "plain" / (name + "-seed") / "memory.db", home / "memory.db");
    return home;
  }

  // The order of these members matters. config_ is built from runtime_, so runtime_ comes first;
  // destruction runs backwards, so the host state and its client go before the runtime copy and
  // the temporary folder they work in.
  TempFolder root_{"home-commands"};
  for_testing::HostRuntimeCopy runtime_;
  OstrelHostConfig config_ = runtime_.config();
  OstrelHostState host_;
  std::atomic<bool> busy_{false};
  bool profile_failure_ = false;
  bool development_ = false;
};

TEST_F(HomeCommandsTest, CreateBindsTheNewHomeInOstrelHomes) {
  auto env = environment();
  auto created = create_ostrel_home(env, "ana", std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error();
  const fs::path home = root_ / "profile" / "Ostrel Homes" / "ana";
  EXPECT_TRUE(fs::is_regular_file(home / "memory.db"));
  // Comparing the two ids proves that the binding names the home just made, not merely that
  // something is bound.
  EXPECT_EQ(bound_id(), marker_id(home));

  // The same name again: the host refuses, the binding stays.
  auto again = create_ostrel_home(env, "ana", std::nullopt);
  EXPECT_EQ(failure(again),
            home.string() + " already exists. Choose another name or another folder.");
  EXPECT_EQ(bound_id(), marker_id(home));
}

TEST_F(HomeCommandsTest, ACreationTheHostCannotServeLeavesNoFolderBehind) {
  fs::remove(runtime_.folder() / "host.mjs");
  auto env = environment();
  EXPECT_FALSE(create_ostrel_home(env, "ana", std::nullopt).has_value());
  // The end state is what counts here: a failed creation may not leave the default parent folder,
  // whether it was never made or was taken away again.
  EXPECT_FALSE(fs::exists(root_ / "profile" / "Ostrel Homes"));
  EXPECT_FALSE(bound_id().has_value());

  // A folder that was there before is the user's and stays.
  fs::create_directories(root_ / "profile" / "Ostrel Homes");
  // The same failure with the folder already present. Any tidying up has to know who made the
  // folder, or it would delete one that belongs to the user.
  EXPECT_FALSE(create_ostrel_home(env, "ana", std::nullopt).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "profile" / "Ostrel Homes"));
}

TEST_F(HomeCommandsTest, CreateWithAFolderMakesNothingOfItsOwn) {
  auto env = environment();
  fs::create_directories(root_ / "elsewhere");
  // With a folder given, the home is that folder plus the name, here elsewhere/bo, and the default
  // place in the profile stays untouched.
  auto created = create_ostrel_home(env, "bo", (root_ / "elsewhere").string());
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_FALSE(fs::exists(root_ / "profile" / "Ostrel Homes"));
  EXPECT_EQ(bound_id(), marker_id(root_ / "elsewhere" / "bo"));

  // A chosen folder is not created on demand, unlike the default one, so a path that does not
  // exist is refused.
  auto missing = create_ostrel_home(env, "cy", (root_ / "nowhere").string());
  EXPECT_EQ(failure(missing),
            "That folder can't hold an Ostrel home: it must exist and not be a link. Choose "
            "another folder.");
}

TEST_F(HomeCommandsTest, NewHomePathRules) {
  const fs::path profile = "/p";
  // One field holds either outcome, so the loop can compare the path or the refusal with the same
  // line.
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::string expected;  // a path, or the refusal
  };
  const std::string name_text(kUserNameSentence);
  // The rows pin the limits: 80 letters pass and 81 do not, and a hyphen may stand neither first,
  // last nor doubled. The last row breaks both rules and expects the name's sentence, which fixes
  // the order of the checks.
  const Case cases[] = {
      {"ana", std::nullopt, "/p/Ostrel Homes/ana"},
      {"a-1-b", "/homes", "/homes/a-1-b"},
      {std::string(80, 'a'), "/h", "/h/" + std::string(80, 'a')},
      {"", std::nullopt, name_text},
      {"Ana", std::nullopt, name_text},
      {"ana-", std::nullopt, name_text},
      {"-ana", std::nullopt, name_text},
      {"an--a", std::nullopt, name_text},
      {"an_a", std::nullopt, name_text},
      {"an/a", std::nullopt, name_text},
      {std::string(81, 'a'), std::nullopt, name_text},
      {"ana", "relative/folder", std::string(kChooseHomeFolderSentence)},
      {"Bad", "relative/folder", name_text},
  };
  for (const auto& c : cases) {
    // The row owns its folder as a string, so the view is made only when there is one; no folder
    // means the default place under the profile.
    auto planned = plan_new_home_path(
        profile, c.folder ? std::optional<std::string_view>(*c.folder) : std::nullopt, c.name);
    EXPECT_EQ(planned ? planned->string() : planned.error(), c.expected) << c.name;
  }
}

TEST_F(HomeCommandsTest, BindRefusesASwitchWhileWorkRunsButNotARebind) {
  const fs::path first = make_home("first");
  const fs::path second = make_home("second");
  auto env = environment();
  ASSERT_TRUE(bind_ostrel_home(env, first.string()).has_value());

  busy_ = true;
  // Binding the home that is already bound moves no work to another home, so it passes while busy.
  // The next call names a different home and is refused.
  EXPECT_TRUE(bind_ostrel_home(env, first.string()).has_value());
  EXPECT_EQ(failure(bind_ostrel_home(env, second.string())), kHomeBusySentence);
  EXPECT_EQ(bound_id(), marker_id(first));

  busy_ = false;
  ASSERT_TRUE(bind_ostrel_home(env, second.string()).has_value());
  EXPECT_EQ(bound_id(), marker_id(second));
}

TEST_F(HomeCommandsTest, ChangesOfHomeRefuseWhileWorkRunsInABoundHome) {
  const fs::path first = make_home("first");
  const fs::path plain = unmarked_home("plain");
  auto env = environment();
  busy_ = true;
  // Nothing bound yet: work in flight does not hold a first home off.
  ASSERT_TRUE(bind_ostrel_home(env, first.string()).has_value());

  // From here a home is bound, so the same busy flag that let the first binding through now
  // refuses. The checks on disk show that the refusal comes before a folder or a marker is
  // written.
  EXPECT_EQ(failure(create_ostrel_home(env, "ana", std::nullopt)), kHomeBusySentence);
  EXPECT_FALSE(fs::exists(root_ / "profile" / "Ostrel Homes" / "ana"));
  EXPECT_EQ(failure(adopt_ostrel_home(env, plain.string(), {})), kHomeBusySentence);
  EXPECT_FALSE(fs::exists(plain / ".ostrel-desktop"));
  // Even for the bound home itself: adoption rewrites it.
  EXPECT_EQ(failure(adopt_ostrel_home(env, first.string(), {})), kHomeBusySentence);

  // A binding that no longer reads counts as none.
  write_text(root_ / "app" / "runtime-home.v2.json", "{broken");
  // busy_ is still true. With the binding unreadable there is no bound home for the work to belong
  // to, so creation goes ahead just as the first binding did.
  auto created = create_ostrel_home(env, "ana", std::nullopt);
  EXPECT_TRUE(created.has_value()) << created.error();
}

TEST_F(HomeCommandsTest, AdoptionFollowsTheInspectedPendingList) {
  const fs::path plain = unmarked_home("plain");
  auto env = environment();
  auto inspection = inspect_home_for_adoption(env, plain.string());
  ASSERT_TRUE(inspection.has_value()) << inspection.error();
  // A database this host made, without its marker: current, nothing to change.
  ASSERT_EQ((*inspection)["report"]["state"], "current");
  // Kept exactly as reported, because adoption takes this list as proof of what the user saw and
  // refuses when the home no longer matches it.
  const auto pending = (*inspection)["report"]["pending"].get<std::vector<std::string>>();
  EXPECT_FALSE(bound_id().has_value());

  // A list that no longer matches the home: refused, nothing marked, nothing bound.
  auto changed = adopt_ostrel_home(env, plain.string(), {"create_table:something_else"});
  EXPECT_EQ(failure(changed),
            "This home changed since you looked at it, so nothing was done. Choose it again to "
            "see it as it is now.");
  EXPECT_FALSE(fs::exists(plain / ".ostrel-desktop" / "home.json"));
  EXPECT_FALSE(bound_id().has_value());

  // The refused attempt changed nothing, so the list from the earlier inspection still fits.
  // Success both marks the folder and binds it.
  auto adopted = adopt_ostrel_home(env, plain.string(), pending);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  EXPECT_EQ(bound_id(), marker_id(plain));

  // Marked now: inspection says so, and adoption refuses in the user's words.
  auto marked = inspect_home_for_adoption(env, plain.string());
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ((*marked)["marked"], true);
  EXPECT_EQ(failure(adopt_ostrel_home(env, plain.string(), {})),
            "This home is already a Tesselin home. Choose it again to open it.");
}

TEST_F(HomeCommandsTest, AdoptionRefusalsReadAsSentences) {
  auto env = environment();
  fs::create_directories(root_ / "empty");
  // The folder exists and is no link, so it gets as far as the search for memory.db and earns a
  // different sentence from the cases below.
  EXPECT_EQ(failure(adopt_ostrel_home(env, (root_ / "empty").string(), {})),
            (root_ / "empty").string() +
                " holds no Ostrel database. Choose the folder that holds memory.db.");
  EXPECT_EQ(failure(inspect_home_for_adoption(env, "relative/home")),
            "That folder can't be opened as an Ostrel home: it must exist and not be a link. "
            "Choose another.");
  // The link leads to the same folder without a database, yet the answer is about the link: that
  // check comes before the one for the database.
  fs::create_directory_symlink(root_ / "empty", root_ / "linked");
  EXPECT_EQ(failure(adopt_ostrel_home(env, (root_ / "linked").string(), {})),
            "That folder can't be opened as an Ostrel home: it must exist and not be a link. "
            "Choose another.");
}

TEST_F(HomeCommandsTest, AHomeThatIsNotCurrentIsNotBound) {
  const fs::path first = make_home("first");
  const fs::path old = make_home("old");
  auto env = environment();
  ASSERT_TRUE(bind_ostrel_home(env, first.string()).has_value());
  // The file's whole text is kept, not just the home's id, so a refusal that altered other parts
  // of the binding would show too.
  const std::string binding = read_text(root_ / "app" / "runtime-home.v2.json");

  // The marker stays behind, so binding gets past it and fails on the database's state, which the
  // sentence repeats as "missing".
  fs::remove(old / "memory.db");
  EXPECT_EQ(failure(bind_ostrel_home(env, old.string())),
            "This Ostrel home reads as missing, not current. Tesselin does not migrate a home "
            "yet.");
  EXPECT_EQ(read_text(root_ / "app" / "runtime-home.v2.json"), binding);

  // A folder that carries no marker is refused by the marker's own sentence.
  fs::create_directories(root_ / "unmarked");
  EXPECT_FALSE(bind_ostrel_home(env, (root_ / "unmarked").string()).has_value());
  EXPECT_EQ(read_text(root_ / "app" / "runtime-home.v2.json"), binding);
}

TEST_F(HomeCommandsTest, AMigrationAnswerWithoutAStateReadsAsUnknown) {
  // The home is made before the mode changes, while the host still answers normally.
  const fs::path home = make_home("home");
  runtime_.set_test_mode("echo");
  // A second state is needed because host_ already holds a client made from the ordinary config,
  // and a filled slot is reused without looking at the config again.
  OstrelHostState echo_host;
  const auto echo_config = runtime_.config();
  HomeCommandEnvironment env = environment();
  // The bundle's references cannot be pointed at another host or config, so a new one is built and
  // takes over the remaining values from env.
  HomeCommandEnvironment echo{.host = echo_host,
                              .config = echo_config,
                              .app_data_root = env.app_data_root,
                              .profile_folder = env.profile_folder,
                              .work_in_flight = env.work_in_flight,
                              .development_channel = false,
                              .wsl_share_root = std::nullopt};
  EXPECT_EQ(failure(bind_ostrel_home(echo, home.string())),
            "This Ostrel home reads as unknown, not current. Tesselin does not migrate a home "
            "yet.");
  EXPECT_FALSE(bound_id().has_value());
}

TEST_F(HomeCommandsTest, AHomeMadeButNotBoundIsNamedInTheAnswer) {
  auto env = environment();
  // The binding's folder cannot take the file: a folder stands where it goes.
  fs::create_directories(root_ / "app" / "runtime-home.v2.json");
  // The host does its part and only the binding fails afterwards, so the answer has to tell the
  // user where the finished home is.
  auto created = create_ostrel_home(env, "ana", std::nullopt);
  ASSERT_FALSE(created.has_value());
  const fs::path home = root_ / "profile" / "Ostrel Homes" / "ana";
  // Only the start and the end are fixed; the binding's own reason stands between them.
  EXPECT_TRUE(created.error().starts_with("Ostrel created your new home at " + home.string() +
                                          ", but Tesselin could not open it: "))
      << created.error();
  EXPECT_TRUE(created.error().ends_with(" Choose it again to open it.")) << created.error();
  // The marker is in place, so the advice to choose the home again can work.
  EXPECT_TRUE(fs::is_regular_file(home / ".ostrel-desktop" / "home.json"));
}

TEST_F(HomeCommandsTest, ProfileFailureIsTheShellsOwnText) {
  profile_failure_ = true;
  auto env = environment();
  EXPECT_EQ(failure(create_ostrel_home(env, "ana", std::nullopt)), "no profile here");
}

TEST_F(HomeCommandsTest, AWslHomeIsCopiedThroughTheShareIntoOstrelHomes) {
  // The share as the system would mount it: <root>/<distribution>/<path inside>.
  const fs::path share = root_ / "share";
  // With this share root, \\wsl$\Ubuntu\home\me\home stands for share/Ubuntu/home/me/home.
  const fs::path inside = share / "Ubuntu" / "home" / "me" / "home";
  fs::create_directories(inside / "notes");
  write_text(inside / "memory.db", "database bytes");
  write_text(inside / "notes" / "a.md", "a note");
  auto env = environment();
  // The path is a proper WSL path, but this environment has no share root, so it is refused like
  // any folder outside WSL.
  EXPECT_EQ(failure(copy_wsl_home_to_windows(env, "\\\\wsl$\\Ubuntu\\home\\me\\home")),
            ostrel_home::kNotAWslHomeSentence);

  env.wsl_share_root = share;
  EXPECT_EQ(failure(copy_wsl_home_to_windows(env, "C:\\Users\\me\\home")),
            ostrel_home::kNotAWslHomeSentence);
  // A distribution alone has no folder inside it that could be copied or lend the copy its name.
  EXPECT_EQ(failure(copy_wsl_home_to_windows(env, "\\\\wsl$\\Ubuntu")),
            "\\\\wsl$\\Ubuntu names no home folder to copy.");
  // The share's other host name is accepted as well, and the copy takes the last part of the path,
  // "home", as its name.
  auto copied = copy_wsl_home_to_windows(env, "\\\\wsl.localhost\\Ubuntu\\home\\me\\home");
  ASSERT_TRUE(copied.has_value()) << copied.error();
  const fs::path copy = root_ / "profile" / "Ostrel Homes" / "home";
  EXPECT_EQ(*copied, copy.string());
  EXPECT_EQ(read_text(copy / "notes" / "a.md"), "a note");
  // The copy is neither marked nor bound.
  EXPECT_FALSE(fs::exists(copy / ".ostrel-desktop"));
  EXPECT_FALSE(bound_id().has_value());

  // Forward slashes work too. The name "home" is taken by now, so the second copy becomes
  // "home-wsl" and the first is not overwritten.
  auto second = copy_wsl_home_to_windows(env, "//wsl$/Ubuntu/home/me/home");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, (root_ / "profile" / "Ostrel Homes" / "home-wsl").string());

  // Work in a bound home holds the copy off before anything is read.
  ASSERT_TRUE(bind_ostrel_home(env, make_home("bound").string()).has_value());
  busy_ = true;
  EXPECT_EQ(failure(copy_wsl_home_to_windows(env, "//wsl$/Ubuntu/home/me/home")),
            kHomeBusySentence);
  EXPECT_FALSE(fs::exists(root_ / "profile" / "Ostrel Homes" / "home-wsl-2"));
}

TEST(HomeCommandTexts, RefusalTables) {
  using host_error::Rejected;
  // Only the reason varies between these errors, so a difference in the text must come from the
  // reason.
  const auto rejected = [](std::string reason) {
    return OstrelHostError(Rejected{"HomeCallRejectedError", std::move(reason), "host words"});
  };
  EXPECT_EQ(adoption_error_text(rejected("nothing_pending"), "/h"),
            adoption_error_text(rejected("pending_changed"), "/h"));
  EXPECT_EQ(adoption_error_text(rejected("inside_repository"), "/h"),
            "/h is inside a code repository, such as an Ostrel installation. Choose the home "
            "folder itself.");
  // Reasons are matched by exact case. The capital N makes this one unknown, so it falls back to
  // the general host text, as does an error that is not a rejection.
  EXPECT_EQ(adoption_error_text(rejected("No_database"), "/h"),
            ostrel_host_error_text(rejected("No_database")));
  EXPECT_EQ(adoption_error_text(OstrelHostError(host_error::Protocol{"bad"}), "/h"),
            ostrel_host_error_text(OstrelHostError(host_error::Protocol{"bad"})));
  // The sentence names the parent, /repo/homes, because that is the folder the user chose;
  // /repo/homes/ana was only planned.
  EXPECT_EQ(home_creation_error_text(rejected("inside_repository"), "/repo/homes/ana"),
            "/repo/homes is inside a code repository, such as an Ostrel installation. Choose "
            "another folder.");
  // The host's refusal of a name reads the same as the command's own check, so the user sees one
  // rule wherever it is caught.
  EXPECT_EQ(home_creation_error_text(rejected("invalid_user_name"), "/h/ana"), kUserNameSentence);
  EXPECT_EQ(home_creation_error_text(rejected("templates_unavailable"), "/h/ana"),
            home_creation_error_text(rejected("seed_failed"), "/h/ana"));
}

TEST(HomeCommandTexts, DevelopmentBuildsKeepAwayFromTheDevelopersHomes) {
  const std::string refusal =
      "This build of Tesselin is for development and does not open homes in .calvenwoods. Use "
      "a copy elsewhere.";
  // The folder's name is compared without regard to case, and the folder itself counts as well as
  // what lies inside it.
  EXPECT_EQ(check_development_home(true, "/home/me/.CALVENWOODS/home").error(), refusal);
  EXPECT_EQ(check_development_home(true, "/home/me/.calvenwoods").error(), refusal);
  // A whole part of the path has to match: x.calvenwoods only ends in the name and is allowed.
  EXPECT_TRUE(check_development_home(true, "/home/me/x.calvenwoods/home").has_value());
  EXPECT_TRUE(check_development_home(false, "/home/me/.calvenwoods/home").has_value());
}

}  // namespace
}  // namespace tesselin::ostrel_host
