/*
 * Each test lays out a program folder, a data folder and a bound home on disk, calls the binding
 * functions against them, and compares the resolved paths, error sentences or status JSON exactly.
 * The fixture's constructor builds a setup that resolves; a test then removes or adds one thing
 * and asks again, which works because every call reads the folders and environment afresh. The
 * receipt is kept in memory as pin_, so an edit to it counts only after write_pin(). The last test
 * needs no folders, since it compares just a record with a channel.
 */
#include "runtime_binding/runtime_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "support/digest.h"
#include "support/json_writer.h"

namespace tesselin::runtime_binding {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

constexpr std::string_view kIdentifier = "io.example.tesselin-test";
// Its first twelve characters, 0123456789ab, are written out by hand in the install folder names
// below, so those names do not follow a change made here.
const std::string kLockDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Both written to host.mjs and hashed into the receipt; sharing one constant keeps the file and
// its digest in agreement.
constexpr std::string_view kHostScript = "// host\n";
constexpr std::string_view kUnbound =
    "Tesselin is unbound. Choose an Ostrel home made for Tesselin.";

// A program folder with its host runtime, an application data folder under XDG_DATA_HOME,
// the pinned Pi installed in it and a home bound to it: the layout of a working setup,
// which each test then breaks in one place.
class RuntimeBindingTest : public ::testing::Test {
 public:
  // The variables are set before any step that might look up a folder through them. A fatal
  // failure inside bind_home ends only that call, but GoogleTest then skips the test body, so no
  // test runs on a half-built setup.
  RuntimeBindingTest() {
    environment_.set("HOME", (root() / "user").string());
    environment_.set("XDG_DATA_HOME", (root() / "xdg").string());
    fs::create_directories(runtime() / "node" / "bin");
    write_text(runtime() / "node" / "bin" / "node", "node");
    write_text(runtime() / "host.mjs", std::string(kHostScript));
    // The double braces matter to the JSON library: {{"sha256", x}} is an object with one key,
    // while {"sha256", x} would become an array of two strings.
    pin_ = {{"platform", "linux-x64"},
            {"host", {{"sha256", support::sha256_hex(kHostScript)}}},
            {"pi",
             {{"package", "@earendil-works/pi-coding-agent"},
              {"version", "1.10.0"},
              {"lockfileSha256", kLockDigest}}}};
    write_pin();
    // The binding is saved into this folder, so it is made before bind_home runs.
    fs::create_directories(data());
    install_pi();
    bind_home("ana-home");
  }

  // Canonical because the temporary folder may itself be reached through a link, while resolved
  // paths such as the Pi script come back canonical; without this the comparisons could fail on
  // such a machine.
  fs::path root() const { return fs::canonical(temp_.path()); }
  fs::path program() const { return root() / "program"; }
  fs::path runtime() const { return program() / "ostrel-host"; }
  // The data folder's name is the bundle identifier itself, which is the pairing that the identity
  // check in the last fixture tests relies on.
  fs::path data() const { return root() / "xdg" / std::string(kIdentifier); }
  fs::path home(const std::string& name) const { return root() / "places" / name; }
  RuntimeBindingPlace place() const { return {std::string(kIdentifier), program()}; }

  // Tests that change pin_ must call this afterwards, and runtime() must exist by then.
  void write_pin() { write_text(runtime() / "pin-receipt.json", pin_.dump()); }

  // Writes an install that agrees with pin_ in package, version and lockfile digest. The receipt's
  // "bin" is relative to the package folder, not to the install folder, so dist/cli.js leads to
  // the path kept in pi_cli_.
  void install_pi() {
    const fs::path install = data() / "pi" / "pi-1.10.0-0123456789ab";
    const fs::path package = install / "node_modules" / "@earendil-works" / "pi-coding-agent";
    fs::create_directories(package / "dist");
    write_text(package / "dist" / "cli.js", "// pi");
    write_text(install / "install-receipt.json",
               nlohmann::json{{"package", "@earendil-works/pi-coding-agent"},
                              {"version", "1.10.0"},
                              {"lockfileSha256", kLockDigest},
                              {"bin", "dist/cli.js"}}
                   .dump());
    pi_cli_ = package / "dist" / "cli.js";
  }

  // Goes through the real marker reader and binding writer, so the stored file has whatever form
  // they give it. Calling it again replaces the binding: the last home named is the bound one. It
  // returns void because ASSERT_TRUE leaves the function with a plain return.
  void bind_home(const std::string& name) {
    fs::create_directories(home(name) / ".ostrel-desktop");
    write_text(home(name) / ".ostrel-desktop" / "home.json",
               nlohmann::json{{"line", "0.3"}, {"homeId", "home-0001"}, {"createdAt", "2024-05-01"}}
                   .dump());
    auto marked = ostrel_home::read_home_marker(home(name).string());
    ASSERT_TRUE(marked) << marked.error();
    auto saved = ostrel_home::save_home_binding(data(), *marked);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The status is compared as compact text, so the order of the fields and the absence of an
  // optional one are checked along with the values.
  std::string status_json() {
    return support::write_json_compact(
        inspection_to_json(read_runtime_home_status(shell::RuntimeChannel::user, data(), place())));
  }

  // Ends in a comma with the object still open; the caller appends the remaining fields and the
  // closing brace.
  std::string expected_prefix() const {
    return R"({"channel":"user","productName":"Tesselin for Ostrel","bundleIdentifier":")" +
           std::string(kIdentifier) + R"(","appDataRoot":")" + data().string() + R"(",)";
  }

  ScopedEnvironment environment_;
  TempFolder temp_{"tesselin-binding"};
  nlohmann::json pin_;
  fs::path pi_cli_;
};

// Checks one setup twice, first through the resolved binding and then through the status, and
// finally adds a command shim to show that a later call picks it up.
TEST_F(RuntimeBindingTest, AWorkingSetupResolvesAndIsValidated) {
  auto resolved = resolve_runtime_binding(place());
  ASSERT_TRUE(resolved) << resolved.error().message;
  const RuntimeChannelBinding& binding = resolved->binding;
  EXPECT_EQ(binding.ostrel_home, home("ana-home"));
  EXPECT_EQ(binding.home_id, "home-0001");
  // No memory.db is ever written here, so the path is derived from the home and the file need not
  // exist.
  EXPECT_EQ(binding.db_path, home("ana-home") / "memory.db");
  EXPECT_EQ(binding.pi_cli, pi_cli_);
  EXPECT_EQ(binding.node, runtime() / "node" / "bin" / "node");
  EXPECT_EQ(binding.node_bin, runtime() / "node" / "bin");
  EXPECT_EQ(binding.home_dir, root() / "user");
  EXPECT_EQ(binding.ostrel_cli_bin, std::nullopt);
  EXPECT_EQ(binding.product_name, "Tesselin for Ostrel");
  EXPECT_EQ(binding.bundle_identifier, kIdentifier);
  // The receipt has no "anthropic" entry at this point and nothing of that kind is installed, yet
  // the binding still resolves: the provider is optional where Pi is not.
  EXPECT_EQ(resolved->anthropic.kind, toolchain::AnthropicProviderStatus::Kind::not_installed);

  EXPECT_EQ(status_json(), expected_prefix() + R"("ostrelHome":")" + home("ana-home").string() +
                               R"(","ostrelUser":"ana-home","dbPath":")" +
                               (home("ana-home") / "memory.db").string() +
                               R"(","status":"validated","piInstalled":true,)"
                               R"("anthropicInstalled":false})");

  // The shim folder appears as soon as the (pinned) shim does: nothing is cached.
  fs::create_directories(runtime() / "bin");
  write_text(runtime() / "bin" / "ostrel", "#!/bin/sh\n");
  // The digest must cover the very bytes written above. Indexing creates the "files" object on
  // first use, as the constructor left it out.
  pin_["files"]["bin/ostrel"] = support::sha256_hex("#!/bin/sh\n");
  write_pin();
  auto again = resolve_runtime_binding(place());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->binding.ostrel_cli_bin, runtime() / "bin");
}

// A bridge in the user's own Pi folder is reported only when the settings list it, its extension
// file exists and no provider of this program is installed. The steps take away one condition at a
// time.
TEST_F(RuntimeBindingTest, AGlobalClaudeBridgeIsReportedWhileOursIsNotInstalled) {
  const fs::path agent = root() / "user" / ".pi" / "agent";
  const fs::path bridge = agent / "npm" / "node_modules" / "pi-claude-bridge";
  fs::create_directories(bridge);
  write_text(bridge / "package.json", R"({"pi":{"extensions":["index.ts"]}})");
  write_text(bridge / "index.ts", "export default () => {};");
  // Built just like the bridge, so nothing but the package name can explain a different answer.
  const fs::path other = agent / "npm" / "node_modules" / "other";
  fs::create_directories(other);
  write_text(other / "package.json", R"({"pi":{"extensions":["index.ts"]}})");
  write_text(other / "index.ts", "export default () => {};");
  // Stops right after the colon of "anthropicInstalled", so each check below supplies the value
  // and whatever follows it.
  const std::string validated =
      expected_prefix() + R"("ostrelHome":")" + home("ana-home").string() +
      R"(","ostrelUser":"ana-home","dbPath":")" + (home("ana-home") / "memory.db").string() +
      R"(","status":"validated","piInstalled":true,)"
      R"("anthropicInstalled":)";

  write_text(agent / "settings.json", R"({"packages":["npm:other","npm:pi-claude-bridge"]})");
  // The flag is written only when it holds; the later cases expect the field to be absent rather
  // than false.
  EXPECT_EQ(status_json(), validated + R"(false,"claudeBridgeBorrowed":true})");

  // Other packages, or the bridge named but not installed, borrow nothing.
  write_text(agent / "settings.json", R"({"packages":["npm:other"]})");
  EXPECT_EQ(status_json(), validated + "false}");
  const std::string both = R"({"packages":["npm:other","npm:pi-claude-bridge"]})";
  write_text(agent / "settings.json", both);
  // package.json still names index.ts, so this shows that the listed extension file must be
  // present and not merely declared.
  fs::remove(bridge / "index.ts");
  EXPECT_EQ(status_json(), validated + "false}");

  // With our own provider installed the question is not asked.
  write_text(bridge / "index.ts", "export default () => {};");
  pin_["anthropic"] = {
      {"sourceSha256", kLockDigest}, {"lockfileSha256", kLockDigest}, {"claudeCode", "2.1.358"}};
  write_pin();
  // The name carries the start of the source digest and then of the lockfile digest. Both are
  // kLockDigest here, hence 0123456789ab twice.
  const fs::path provider = data() / "anthropic" / "anthropic-0123456789ab-0123456789ab";
  fs::create_directories(provider / "provider" / "src");
  write_text(provider / "provider" / "src" / "index.ts", "export default () => {};");
  // Unlike Pi's "bin", this "entry" is relative to the install folder: provider/src/index.ts is
  // the file written just above.
  write_text(provider / "install-receipt.json", nlohmann::json{{"kind", "anthropic"},
                                                               {"sourceSha256", kLockDigest},
                                                               {"lockfileSha256", kLockDigest},
                                                               {"entry", "provider/src/index.ts"}}
                                                    .dump());
  EXPECT_EQ(status_json(), validated + "true}");
}

// The two calls answer differently on purpose: resolving fails because nothing could be run, while
// the status stays "validated" because the home itself is good. With Pi missing, the
// "anthropicInstalled" field is left out altogether.
TEST_F(RuntimeBindingTest, ABoundHomeWithoutPiIsValidatedWithPiMissing) {
  fs::remove_all(data() / "pi");
  auto resolved = resolve_runtime_binding(place());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind, BindingFailure::pi_not_installed);
  EXPECT_EQ(resolved.error().message,
            "Pi is not installed for Tesselin yet. Install it from the setup screen.");
  EXPECT_EQ(status_json(), expected_prefix() + R"("ostrelHome":")" + home("ana-home").string() +
                               R"(","ostrelUser":"ana-home","dbPath":")" +
                               (home("ana-home") / "memory.db").string() +
                               R"(","status":"validated","piInstalled":false})");
}

TEST_F(RuntimeBindingTest, FailuresBecomeTheStatusByTheirKind) {
  struct Case {
    const char* what;
    // A plain function pointer, which the lambdas below convert to because they capture nothing;
    // the fixture comes in as the argument, and its members are public so that they can reach
    // them.
    void (*breakage)(RuntimeBindingTest&);
    std::string status;
    std::string message;
  };
  // The sentence names the platform needed, not the one in the receipt: with "win-x64" pinned it
  // still says linux-x64, so the case expects to run on such a machine.
  const std::string other_machine =
      "This Tesselin carries an Ostrel host runtime for another machine (linux-x64 needed). "
      "Reinstall the app.";
  for (const Case& c : {
           // The home and its marker stay in place; losing the saved choice alone makes the setup
           // unbound.
           Case{"no binding", [](auto& t) { fs::remove(t.data() / "runtime-home.v2.json"); },
                "unbound", std::string(kUnbound)},
           Case{"runtime for another machine",
                [](auto& t) {
                  t.pin_["platform"] = "win-x64";
                  t.write_pin();
                },
                "invalid", other_machine},
           Case{"no runtime", [](auto& t) { fs::remove_all(t.runtime()); }, "invalid",
                "Tesselin is missing its Ostrel host runtime. Reinstall the app."},
       }) {
    RuntimeBindingTest& self = *this;
    c.breakage(self);
    EXPECT_EQ(status_json(), expected_prefix() + R"("status":")" + c.status + R"(","message":")" +
                                 c.message + R"("})")
        << c.what;
    // An empty record passes on the user channel when the setup works, so this refusal can come
    // only from the failed binding, and it carries the same sentence as the status.
    auto record = check_record_runtime_channel(nlohmann::json::object(), place());
    ASSERT_FALSE(record.has_value()) << c.what;
    EXPECT_EQ(record.error(), c.message) << c.what;
    // Put the working setup back for the next case.
    fs::create_directories(runtime() / "node" / "bin");
    write_text(runtime() / "node" / "bin" / "node", "node");
    write_text(runtime() / "host.mjs", std::string(kHostScript));
    pin_["platform"] = "linux-x64";
    write_pin();
    bind_home("ana-home");
  }
}

// The home's name puts the word "unbound" into the error sentence, so a status chosen by searching
// the message would come out wrong; it has to follow the kind of failure.
TEST_F(RuntimeBindingTest, AHomeNamedUnboundThatIsBrokenIsInvalidNotUnbound) {
  bind_home("unbound-home");
  // Removed after the binding was saved, so a binding exists but leads to a folder that no longer
  // carries a home marker.
  fs::remove(home("unbound-home") / ".ostrel-desktop" / "home.json");
  const auto inspection = read_runtime_home_status(shell::RuntimeChannel::user, data(), place());
  EXPECT_EQ(inspection.status, "invalid");
  ASSERT_TRUE(inspection.message);
  EXPECT_NE(inspection.message->find("unbound-home"), std::string::npos) << *inspection.message;
  // The home and the Pi answer are left empty instead of being filled with the path that failed.
  EXPECT_EQ(inspection.ostrel_home, std::nullopt);
  EXPECT_EQ(inspection.pi_installed, std::nullopt);
}

TEST_F(RuntimeBindingTest, WithoutAHomeFolderNothingIsRead) {
  // An empty HOME counts as no home folder, and USERPROFILE is removed so that it cannot stand in.
  // The binding on disk is still intact, so the error comes from the missing home folder alone.
  environment_.set("HOME", "");
  environment_.unset("USERPROFILE");
  auto resolved = resolve_runtime_binding(place());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind, BindingFailure::no_home_folder);
  EXPECT_EQ(resolved.error().message,
            "Could not resolve your home folder for the Tesselin runtime channel.");
  EXPECT_EQ(read_runtime_home_status(shell::RuntimeChannel::user, data(), place()).status,
            "invalid");
}

TEST_F(RuntimeBindingTest, TheCommandChecksTheIdentityFirst) {
  auto inspected = inspect_runtime_channel(kIdentifier, data(), place());
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected->status, "validated");

  const std::string refusal = "Runtime channel user requires bundle identifier and app data root " +
                              std::string(kIdentifier) + ".";
  // Differs from the real identifier only in its capital T, so the comparison is case-sensitive.
  auto other_identifier = inspect_runtime_channel("io.example.Tesselin-test", data(), place());
  ASSERT_FALSE(other_identifier);
  EXPECT_EQ(other_identifier.error(), refusal);
  // The right identifier does not make up for another data folder: both must match, and either
  // mismatch gives the same sentence.
  auto other_folder = inspect_runtime_channel(kIdentifier, root() / "xdg" / "elsewhere", place());
  ASSERT_FALSE(other_folder);
  EXPECT_EQ(other_folder.error(), refusal);
}

TEST_F(RuntimeBindingTest, RecordsOfThisChannelPass) {
  EXPECT_TRUE(check_record_runtime_channel(nlohmann::json{{"runtimeChannel", "user"}}, place())
                  .has_value());
  // The setup resolves here, so the record's own channel decides, and the refusal names first the
  // build that made it and then this one.
  EXPECT_EQ(check_record_runtime_channel(nlohmann::json{{"runtimeChannel", "development"}}, place())
                .error(),
            "This conversation belongs to another Tesselin build: it was made by the development "
            "build, and this is the user build.");
}

// A record without a usable name, whether the key is missing, the value is a number or the record
// is an array, counts as made by the user build. It therefore passes on the user channel and is
// refused on the development one. The evaluation channel accepts a "user" record too.
TEST(RecordChannel, ComparesTheStoredNameExactly) {
  using shell::RuntimeChannel;
  // The stored name is quoted as it stands, so "User" is refused on the user channel with its
  // capital letter kept in the sentence.
  const auto sentence = [](const std::string& stored, const std::string& current) {
    return "This conversation belongs to another Tesselin build: it was made by the " + stored +
           " build, and this is the " + current + " build.";
  };
  struct Case {
    nlohmann::json record;
    RuntimeChannel channel;
    std::optional<std::string> refusal;
  };
  for (const Case& c : {
           Case{nlohmann::json::object(), RuntimeChannel::user, std::nullopt},
           Case{{{"runtimeChannel", "user"}}, RuntimeChannel::user, std::nullopt},
           Case{{{"runtimeChannel", 7}}, RuntimeChannel::user, std::nullopt},
           Case{nlohmann::json::array({"development"}), RuntimeChannel::user, std::nullopt},
           Case{{{"runtimeChannel", "user"}}, RuntimeChannel::evaluation, std::nullopt},
           Case{{{"runtimeChannel", "development"}},
                RuntimeChannel::user,
                sentence("development", "user")},
           Case{{{"runtimeChannel", "User"}}, RuntimeChannel::user, sentence("User", "user")},
           Case{nlohmann::json::object(), RuntimeChannel::development,
                sentence("user", "development")},
           Case{{{"runtimeChannel", "development"}}, RuntimeChannel::development, std::nullopt},
       }) {
    const auto checked = check_record_channel_name(c.record, c.channel);
    // Success becomes an empty optional and a refusal its sentence, so one comparison covers both
    // outcomes.
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.refusal)
        << c.record.dump();
  }
}

}  // namespace
}  // namespace tesselin::runtime_binding
