/*
 * Exercises the binding, the marker and the data folder on real files, with a fresh temporary
 * folder for each fixture test. Homes and bindings are written as raw text, so damaged documents
 * can be put on disk as easily as valid ones, and small helpers reduce a read to its failure
 * sentence. File names, ids and sentences are spelled out here instead of being taken from the
 * header's constants, so changing one of those makes a test fail. The tests need symbolic links,
 * and those about the staging file also need /proc/self.
 */
#include "ostrel_home/home_binding.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE leaves only this helper: after a failed write the calling test is marked as failed
// but still runs on.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty text, so a comparison with expected content fails
// instead of throwing.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The defaults make a valid marker, so a case names only the part it wants to spoil. dump() throws
// on invalid UTF-8, which limits the ids that can be tried this way.
std::string marker_text(const std::string& home_id, const std::string& created_at = "2024-05-01",
                        const std::string& line = "0.3") {
  return nlohmann::json{{"line", line}, {"homeId", home_id}, {"createdAt", created_at}}.dump();
}

// An application data folder and a folder for homes, both real paths in a fresh
// temporary folder.
class HomeBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The temporary folder is made canonical first. If it were reached through a link, every home
    // below it would be refused for that reason and the tests would fail for the wrong cause.
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("tesselin-home-binding-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "places");
    app_ = root_ / "app";
  }
  void TearDown() override {
    // With an error code given, a failed clean-up does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A home folder carrying a marker of the given text.
  fs::path make_home(const std::string& name, const std::string& marker) {
    // A second call with the same name keeps the folder and replaces its marker; MarkerRefusals
    // tries all its texts in one home that way.
    const fs::path home = root_ / "places" / name;
    fs::create_directories(home / ".ostrel-desktop");
    write_bytes(home / ".ostrel-desktop" / "home.json", marker);
    return home;
  }

  void write_binding(const std::string& text) { write_bytes(app_ / "runtime-home.v2.json", text); }

  // Writes the binding by hand and not through save_home_binding, so reading is tested on its own
  // and a home without a valid marker can be bound too.
  void bind_to(const fs::path& home) {
    write_binding(nlohmann::json{{"schemaVersion", "2.0.0"}, {"homePath", home.string()}}.dump());
  }

  // Every success gives "(no failure)", the unbound state included, so a test that needs a bound
  // home must check for it separately.
  std::string binding_failure() {
    auto read = read_home_binding(app_);
    if (read) return "(no failure)";
    return read.error();
  }

  std::string marker_failure(const std::string& path) {
    auto read = read_home_marker(path);
    if (read) return "(no failure)";
    return read.error();
  }

  // Outside app_, this folder also holds the homes and the targets of the links that the tests
  // plant.
  fs::path root_;
  fs::path app_;
};

TEST_F(HomeBindingTest, NoBindingFileIsUnbound) {
  auto read = read_home_binding(app_);
  // Being unbound is a success with an empty optional; the error side is kept for broken bindings.
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(current_bound_home_id(app_), std::nullopt);

  auto resolved = resolve_bound_ostrel_home(app_);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind, BoundHomeFailure::unbound);
  EXPECT_EQ(resolved.error().message,
            "Tesselin is unbound. Choose an Ostrel home made for Tesselin.");

  auto data = resolve_home_data_dir(app_);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), "Tesselin is unbound. Choose an Ostrel home made for Tesselin.");
  // The refusal comes before the first folder is made, so asking while unbound leaves no trace.
  EXPECT_FALSE(fs::exists(app_ / "homes"));
}

TEST_F(HomeBindingTest, ReadsAValidBinding) {
  const fs::path home = make_home("h", marker_text("home-0001", "2024-05-01T10:00:00Z"));
  bind_to(home);
  auto read = read_home_binding(app_);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->home_path, home);
  // The id and the creation text can only come from the marker, since the binding holds nothing
  // but a version and a path.
  EXPECT_EQ((*read)->home_id, "home-0001");
  EXPECT_EQ((*read)->created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ((*read)->db_path, home / "memory.db");
  EXPECT_EQ(current_bound_home_id(app_), "home-0001");
}

TEST_F(HomeBindingTest, BindingSizeBoundAndFolder) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  const std::string document =
      nlohmann::json{{"schemaVersion", "2.0.0"}, {"homePath", home.string()}}.dump();
  // Trailing spaces are legal JSON whitespace, so the padded text still parses and its size alone
  // decides: 16'384 bytes is the last length accepted, 16'385 the first refused.
  write_binding(document + std::string(16'384 - document.size(), ' '));
  EXPECT_EQ(binding_failure(), "(no failure)");

  write_binding(document + std::string(16'385 - document.size(), ' '));
  EXPECT_EQ(binding_failure(), "The 0.3 home binding is not a safe regular file.");

  // The file has to go before a folder can take its name.
  fs::remove(app_ / "runtime-home.v2.json");
  fs::create_directory(app_ / "runtime-home.v2.json");
  EXPECT_EQ(binding_failure(), "The 0.3 home binding is not a safe regular file.");
  // A broken binding is not "unbound": callers tell the two apart by the kind.
  auto resolved = resolve_bound_ostrel_home(app_);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind, BoundHomeFailure::invalid);
  EXPECT_EQ(current_bound_home_id(app_), std::nullopt);
}

TEST_F(HomeBindingTest, BindingThatIsALinkIsRefused) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  bind_to(home);
  // The moved file is a valid binding, so the link itself is the only possible cause of the
  // refusal.
  fs::rename(app_ / "runtime-home.v2.json", root_ / "elsewhere.json");
  fs::create_symlink(root_ / "elsewhere.json", app_ / "runtime-home.v2.json");
  EXPECT_EQ(binding_failure(), "The 0.3 home binding is not a safe regular file.");
}

TEST_F(HomeBindingTest, BindingDocumentRefusals) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  // The path as a JSON text, with quotes and escapes, ready to be pasted into the raw documents
  // below.
  const std::string path = nlohmann::json(home.string()).dump();
  // The rows follow the reader's steps: no JSON, no object, a wrong key set or version, a homePath
  // of another type. The last row passes all of these and is refused by read_home_marker for its
  // relative path.
  const struct {
    std::string text;
    std::string failure;
  } cases[] = {
      {"", "The 0.3 home binding is not JSON."},
      {"{", "The 0.3 home binding is not JSON."},
      {"[]", "The 0.3 home binding is not an object."},
      {"\"2.0.0\"", "The 0.3 home binding is not an object."},
      {"{}", "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":"2.0.0"})", "The 0.3 home binding has an unsupported shape."},
      {R"({"homePath":)" + path + "}", "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":"2.0.0","homePath":)" + path + R"(,"extra":1})",
       "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":2,"homePath":)" + path + "}",
       "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":"2.0.1","homePath":)" + path + "}",
       "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":"2.0.0 ","homePath":)" + path + "}",
       "The 0.3 home binding has an unsupported shape."},
      // The version is judged before the home path's type.
      {R"({"schemaVersion":"1.0.0","homePath":5})",
       "The 0.3 home binding has an unsupported shape."},
      {R"({"schemaVersion":"2.0.0","homePath":5})", "The 0.3 home binding names no home."},
      {R"({"schemaVersion":"2.0.0","homePath":null})", "The 0.3 home binding names no home."},
      {R"({"schemaVersion":"2.0.0","homePath":"relative/home"})",
       "The home path relative/home must be absolute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_binding(c.text);
    EXPECT_EQ(binding_failure(), c.failure);
  }

  // Members in any order are read.
  write_binding(R"({"homePath":)" + path + R"(,"schemaVersion":"2.0.0"})");
  EXPECT_EQ(binding_failure(), "(no failure)");
}

TEST_F(HomeBindingTest, BindingPassesTheMarkersFailureOn) {
  const fs::path home = root_ / "places" / "bare";
  fs::create_directories(home);
  bind_to(home);
  // The folder exists but has no marker, and the same sentence must come out of all three
  // functions that read through the binding.
  EXPECT_EQ(binding_failure(), home.string() + " is not a marked 0.3 home.");
  EXPECT_EQ(resolve_bound_ostrel_home(app_).error().kind, BoundHomeFailure::invalid);
  EXPECT_EQ(resolve_home_data_dir(app_).error(), home.string() + " is not a marked 0.3 home.");
}

TEST_F(HomeBindingTest, HomePathMustBeAnAbsoluteRealFolder) {
  const fs::path home = make_home("real", marker_text("home-0001"));
  fs::create_symlink(home, root_ / "places" / "via-link");
  fs::create_directories(root_ / "places" / "parent");
  // Below this link "real" is a true folder, so the inspection of the last name passes and only
  // the comparison with the canonical path can refuse it.
  fs::create_symlink(root_ / "places", root_ / "linked-places");
  write_bytes(root_ / "places" / "a-file", "x");

  const std::string missing = (root_ / "places" / "missing").string();
  const std::string link = (root_ / "places" / "via-link").string();
  const std::string through_parent = (root_ / "linked-places" / "real").string();
  const std::string file = (root_ / "places" / "a-file").string();
  const std::string dotted = (root_ / "places" / "." / "real").string();
  const std::string upper = (root_ / "places" / "REAL").string();

  EXPECT_EQ(marker_failure("places/real"), "The home path places/real must be absolute.");
  // An empty text is not absolute either; the sentence then shows two spaces where the path would
  // stand.
  EXPECT_EQ(marker_failure(""), "The home path  must be absolute.");
  EXPECT_EQ(marker_failure(missing), missing + " is not a marked 0.3 home: it does not exist.");
  // This holds on a case-sensitive file system, where "REAL" and "real" are different names.
  EXPECT_EQ(marker_failure(upper), upper + " is not a marked 0.3 home: it does not exist.");
  // Here the last name is itself the link, so the inspection refuses it before any real path is
  // worked out.
  EXPECT_EQ(marker_failure(link),
            link + " is not a marked 0.3 home: it is a symlink or not a directory.");
  EXPECT_EQ(marker_failure(file),
            file + " is not a marked 0.3 home: it is a symlink or not a directory.");
  EXPECT_EQ(marker_failure(through_parent),
            through_parent + ": passes through a symlink; name the home by its real path.");
  // No link is involved, yet the sentence is the same: the "." has no counterpart among the
  // canonical path's components.
  EXPECT_EQ(marker_failure(dotted),
            dotted + ": passes through a symlink; name the home by its real path.");
  // A link named with a trailing "/" is followed by the inspection; the real-path rule
  // still refuses it.
  EXPECT_EQ(marker_failure(link + "/"),
            link + "/: passes through a symlink; name the home by its real path.");

  // Only separators may differ from the real path; the home is the canonical path and
  // the database sits under the path as given.
  for (const std::string& accepted :
       {home.string(), home.string() + "/", (root_ / "places").string() + "//real"}) {
    SCOPED_TRACE(accepted);
    auto read = read_home_marker(accepted);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->home_path, home);
    EXPECT_EQ(read->db_path, fs::path(accepted) / "memory.db");
  }
}

TEST_F(HomeBindingTest, MarkerRefusals) {
  const std::string ok_id = "home-0001";
  // The rows cover the line, the key set, the field types, a repeated key, the id's length and
  // characters, an empty createdAt, and texts that are no object. In the row with homeId twice
  // both ids are valid, so only the repetition can be the cause.
  const std::string cases[] = {
      R"({"homeId":"home-0001","createdAt":"x"})",
      marker_text(ok_id, "x", "0.4"),
      marker_text(ok_id, "x", "0.3 "),
      R"({"line":0.3,"homeId":"home-0001","createdAt":"x"})",
      R"({"line":"0.3","homeId":"home-0001","createdAt":"x","extra":true})",
      R"({"line":"0.3","homeId":"home-0001"})",
      R"({"line":"0.3","homeId":"home-0001","createdAt":null})",
      R"({"line":"0.3","homeId":12345678,"createdAt":"x"})",
      R"({"line":"0.3","homeId":"home-0001","homeId":"home-0002","createdAt":"x"})",
      marker_text("abcdefg"),
      marker_text(std::string(65, 'a')),
      marker_text("-abcdefgh"),
      marker_text("home_0001"),
      marker_text("home.0001"),
      marker_text("home/0001"),
      marker_text("h\xC3\xA9me-0001"),
      marker_text(ok_id, ""),
      "[]",
      "",
      "not json",
  };
  for (const std::string& marker : cases) {
    // One sentence answers every row, so the trace is what tells which marker failed.
    SCOPED_TRACE(marker);
    const fs::path home = make_home("h", marker);
    EXPECT_EQ(marker_failure(home.string()), home.string() + " is not a marked 0.3 home.");
  }
}

TEST_F(HomeBindingTest, MarkerFileMustBeASmallRegularFile) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  const fs::path marker = home / ".ostrel-desktop" / "home.json";
  const std::string unmarked = home.string() + " is not a marked 0.3 home.";

  // The marker with an empty createdAt measures the fixed part. Each "c" adds one byte, so 4'096
  // minus that length fills the file exactly to the limit.
  const std::string short_marker = marker_text("home-0001", "");
  const std::string exact = marker_text("home-0001", std::string(4'096 - short_marker.size(), 'c'));
  ASSERT_EQ(exact.size(), 4'096u);
  write_bytes(marker, exact);
  EXPECT_EQ(marker_failure(home.string()), "(no failure)");
  // The added space leaves the JSON valid, so byte 4'097 is the only reason for the refusal.
  write_bytes(marker, exact + " ");
  EXPECT_EQ(marker_failure(home.string()), unmarked);

  fs::remove(marker);
  EXPECT_EQ(marker_failure(home.string()), unmarked);
  // Folder and link are tried in turn at the marker's own name, each after the entry before it was
  // removed.
  fs::create_directory(marker);
  EXPECT_EQ(marker_failure(home.string()), unmarked);
  fs::remove(marker);
  // The link's target is a valid marker, which leaves the link as the only fault.
  write_bytes(root_ / "outside.json", marker_text("home-0001"));
  fs::create_symlink(root_ / "outside.json", marker);
  EXPECT_EQ(marker_failure(home.string()), unmarked);
}

// Calls the parser directly on JSON values, so it needs neither files nor the fixture.
TEST(HomeMarkerTest, HomeIdBounds) {
  // Lengths 8 and 64 are the two ends of the range; "Ab3-" and sixty digits make 64. "A-------"
  // shows that one letter in front is enough.
  const std::string accepted[] = {"abcdefgh", "12345678", "A-------", std::string(64, 'z'),
                                  "Ab3-" + std::string(60, '9')};
  for (const std::string& id : accepted) {
    SCOPED_TRACE(id);
    auto marker = parse_home_marker(nlohmann::json::parse(marker_text(id, "t")));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->home_id, id);
    EXPECT_EQ(marker->created_at, "t");
  }
  // Lengths 7 and 65 lie just outside the range. The last four ids are 8 bytes long, so it is
  // their characters that fail: a leading "-", an underscore, a space and a line break.
  const std::string refused[] = {"",         "abcdefg",  std::string(65, 'z'), "-abcdefg",
                                 "abcd_efg", "abcd efg", "abcdefg\n"};
  for (const std::string& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(parse_home_marker(nlohmann::json::parse(marker_text(id, "t"))).has_value());
  }
}

TEST_F(HomeBindingTest, SavedBindingReadsBackAndIsWrittenPretty) {
  const fs::path first = make_home("first", marker_text("home-first", "2024-01-01"));
  const fs::path second = make_home("second", marker_text("home-second", "2024-02-02"));
  auto home = read_home_marker(first.string());
  ASSERT_TRUE(home.has_value());
  ASSERT_TRUE(save_home_binding(app_, *home).has_value());

  auto read = read_home_binding(app_);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  // Compares all four members. db_path matches too, because the home was first read by the same
  // spelling that the binding stores.
  EXPECT_EQ(**read, *home);
  // Pins the exact bytes: two spaces of indent, the keys in alphabetical order and no line break
  // at the end.
  EXPECT_EQ(read_bytes(app_ / "runtime-home.v2.json"),
            "{\n  \"homePath\": " + nlohmann::json(first.string()).dump() +
                ",\n  \"schemaVersion\": \"2.0.0\"\n}");

  // A new binding replaces the old one and leaves no staging file behind.
  ASSERT_TRUE(save_home_binding(app_, *read_home_marker(second.string())).has_value());
  EXPECT_EQ(current_bound_home_id(app_), "home-second");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"runtime-home.v2.json"});
}

// Has to follow the name built in save_home_binding. If the two drift apart, the tests below plant
// their entries at a name the save never uses.
std::string staging_name() {
  return "runtime-home.v2.json." + fs::read_symlink("/proc/self").filename().string() + ".staging";
}

TEST_F(HomeBindingTest, StagingFileOfACrashedRunIsRemoved) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  // A leftover collides only when its process id comes round again, so the file is planted under
  // this process's own id.
  write_bytes(app_ / staging_name(), "half a binding");
  ASSERT_TRUE(save_home_binding(app_, *read_home_marker(home.string())).has_value());
  // symlink_status looks at the entry itself, so even a dangling link left at this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / staging_name())));
  EXPECT_EQ(current_bound_home_id(app_), "home-0001");
}

TEST_F(HomeBindingTest, LinkAtTheStagingNameIsRefusedAndNotFollowed) {
  const fs::path first = make_home("first", marker_text("home-first"));
  const fs::path second = make_home("second", marker_text("home-second"));
  // Saves a first binding, so that the failed second save has an earlier state to leave intact.
  ASSERT_TRUE(save_home_binding(app_, *read_home_marker(first.string())).has_value());
  write_bytes(root_ / "victim", "keep");
  fs::create_symlink(root_ / "victim", app_ / staging_name());

  auto saved = save_home_binding(app_, *read_home_marker(second.string()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Could not save the 0.3 home binding: ")) << saved.error();
  // Had the save written through the link, the text outside the application folder would be gone.
  EXPECT_EQ(read_bytes(root_ / "victim"), "keep");
  EXPECT_EQ(current_bound_home_id(app_), "home-first");
}

TEST_F(HomeBindingTest, SaveIntoAMissingFolderFails) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  // The home is valid; only the folder to write into is absent, and saving does not create it.
  auto saved = save_home_binding(root_ / "no-such-folder", *read_home_marker(home.string()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Could not save the 0.3 home binding: ")) << saved.error();
}

TEST_F(HomeBindingTest, HomePathThatIsNotUnicodeIsNotSaved) {
  // A lone E9 byte is not valid UTF-8. The home is put together by hand and need not exist, since
  // saving judges the path's text and does not look at the folder.
  BoundOstrelHome home{.home_path = root_ / "caf\xE9",
                       .home_id = "home-0001",
                       .created_at = "t",
                       .db_path = root_ / "caf\xE9" / "memory.db"};
  auto saved = save_home_binding(app_, home);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Could not save the 0.3 home binding: ")) << saved.error();
  // The text is checked before anything is written, so not even an empty binding appears.
  EXPECT_FALSE(fs::exists(app_ / "runtime-home.v2.json"));
}

TEST_F(HomeBindingTest, DataFolderIsMadeOnFirstUseAndFoundAgain) {
  bind_to(make_home("h", marker_text("home-0001")));
  auto data = resolve_home_data_dir(app_);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(*data, app_ / "homes" / "home-0001");
  // Taken without following links, so a link to a folder would not pass as one here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(*data)));
  // This is mode 0700: the owner may read, write and enter, and nobody else has any right.
  EXPECT_EQ(fs::status(*data).permissions() & fs::perms::all, fs::perms::owner_all);

  // The file shows that the second call finds the same folder and leaves its contents alone.
  write_bytes(*data / "journal.json", "kept");
  auto again = resolve_home_data_dir(app_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_bytes(*again / "journal.json"), "kept");
}

TEST_F(HomeBindingTest, DataFolderFollowsTheMarkerEveryCall) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  bind_to(home);
  ASSERT_TRUE(resolve_home_data_dir(app_).has_value());
  // The binding stays as it is. Losing the marker after a successful call must be noticed at the
  // next one, which shows that the id is not remembered.
  fs::remove(home / ".ostrel-desktop" / "home.json");
  EXPECT_EQ(resolve_home_data_dir(app_).error(), home.string() + " is not a marked 0.3 home.");
  write_bytes(home / ".ostrel-desktop" / "home.json", marker_text("home-0002"));
  // The new id alone moves the data folder from "home-0001" to "home-0002".
  EXPECT_EQ(resolve_home_data_dir(app_).value(), app_ / "homes" / "home-0002");
}

TEST_F(HomeBindingTest, DataFolderLevelsMustBeRealFolders) {
  bind_to(make_home("h", marker_text("home-0001")));
  const fs::path homes = app_ / "homes";

  write_bytes(homes, "a file");
  EXPECT_EQ(resolve_home_data_dir(app_).error(),
            homes.string() + " is not a folder Tesselin made.");
  fs::remove(homes);

  fs::create_directory(root_ / "other-homes");
  // The target is a real folder, so accepting it would mean that the link had been followed.
  fs::create_symlink(root_ / "other-homes", homes);
  EXPECT_EQ(resolve_home_data_dir(app_).error(),
            homes.string() + " is not a folder Tesselin made.");
  fs::remove(homes);

  // With a real folder at the first level, the check now reaches the second one.
  fs::create_directory(homes);
  fs::create_directory(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", homes / "home-0001");
  EXPECT_EQ(resolve_home_data_dir(app_).error(),
            (homes / "home-0001").string() + " is not a folder Tesselin made.");
  // The refusal must also come before anything is made behind the link.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  fs::remove(homes / "home-0001");

  write_bytes(homes / "home-0001", "a file");
  EXPECT_EQ(resolve_home_data_dir(app_).error(),
            (homes / "home-0001").string() + " is not a folder Tesselin made.");
}

TEST_F(HomeBindingTest, DataFolderCreationFailureNamesThePath) {
  bind_to(make_home("h", marker_text("home-0001")));
  // Reading and entering stay allowed, so the binding is still found; only making "homes" inside
  // the folder fails.
  fs::permissions(app_, fs::perms::owner_read | fs::perms::owner_exec);
  auto data = resolve_home_data_dir(app_);
  // Given back before any check can end the test, so that TearDown can remove the folder.
  fs::permissions(app_, fs::perms::owner_all);
  if (data.has_value()) GTEST_SKIP() << "running with rights that ignore folder permissions";
  // The path must appear just once, in the sentence itself and not again in front of the system's
  // words.
  EXPECT_EQ(data.error(), "Could not create " + (app_ / "homes").string() + ": Permission denied");
}

// Both levels are missing for every thread; whichever makes a level first, the others
// must take the folder it made rather than fail on it. Several rounds widen the window.
TEST_F(HomeBindingTest, ConcurrentFirstCallsAllSucceed) {
  const fs::path home = make_home("h", marker_text("home-0001"));
  const std::string binding =
      nlohmann::json{{"schemaVersion", "2.0.0"}, {"homePath", home.string()}}.dump();
  constexpr int kThreads = 8;
  // Each round gets its own application folder; in a reused one the levels would already exist and
  // there would be nothing to race for.
  for (int round = 0; round < 20; ++round) {
    const fs::path app = root_ / ("app-" + std::to_string(round));
    fs::create_directory(app);
    write_bytes(app / "runtime-home.v2.json", binding);
    // Holds every thread until all eight have arrived, so their calls start close together.
    std::latch start(kThreads);
    // Sized before the threads start and written by index, one slot for each thread, so no lock is
    // needed.
    std::vector<std::string> answers(kThreads);
    {
      // The destructor of std::jthread joins, so the inner block ends only when every answer is
      // written and the loop below can read them.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop goes on changing it; the rest is taken by reference
        // and outlives the threads.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto data = resolve_home_data_dir(app);
          // A failure is kept as text, so the comparison after the join shows its sentence
          // together with the round.
          answers[i] = data ? data->string() : "failed: " + data.error();
        });
      }
    }
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer, (app / "homes" / "home-0001").string()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tesselin::ostrel_home
