#include "shell/external_url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ScopedEnvironment;
using platform::for_testing::TempFolder;

TEST(ExternalUrl, AcceptsHttpAndHttpsWithAHostInTheirSerializedForm) {
  struct Case {
    const char* input;
    const char* serialized;
  };
  for (const Case& c : {
           Case{"  https://x.test  ", "https://x.test/"},
           Case{"HTTPS://X", "https://x/"},
           Case{"http://example.com/a/./b/../c?q=1 2#frag ment",
                "http://example.com/a/c?q=1%202#frag%20ment"},
           Case{"https://example.com:443/", "https://example.com/"},
           Case{"http://example.com:8080", "http://example.com:8080/"},
           Case{"http:example.com", "http://example.com/"},
           Case{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
           Case{"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
           Case{"https://@example.com/", "https://example.com/"},
           Case{"http://0x7f.1/", "http://127.0.0.1/"},
           Case{"http://EXAMPLE.com/%7Efoo/\xC3\xA9", "http://example.com/%7Efoo/%C3%A9"},
           Case{"https://b\xC3\xBC"
                "cher.example/",
                "https://xn--bcher-kva.example/"},
           Case{"https://ex\tam\nple.com/", "https://example.com/"},
           Case{"https://example.com?", "https://example.com/?"},
       }) {
    auto url = normalize_external_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(*url, c.serialized) << c.input;
  }
}

TEST(ExternalUrl, RefusesEverythingElseWithOneSentence) {
  for (const char* input :
       {"ftp://x.test/", "file:///etc/passwd", "mailto:a@x.test", "http:", "http://", "https:///",
        "nonsense", "", "   ", "javascript:alert(1)", "//x.test/", "http://a b/",
        "http://x.test:65536/", "http://x.test:8a/", "http://user@/", "http://1.2.3.256/",
        "http://[::1]/", "http://x%25y/", "1http://x.test/"}) {
    auto url = normalize_external_url(input);
    ASSERT_FALSE(url) << input << " gave " << *url;
    EXPECT_EQ(url.error(), "Unsupported external URL.") << input;
  }
}

TEST(ExternalUrl, RefusesTheOtherSchemesThatParseAsWebAddresses) {
  for (const char* input : {"ws://x.test/", "wss://x.test/", "ftp:x.test", "http://[1::2]:80/"}) {
    auto url = normalize_external_url(input);
    ASSERT_FALSE(url) << input << " gave " << *url;
    EXPECT_EQ(url.error(), "Unsupported external URL.") << input;
  }
}

// A stand-in opener that writes the arguments it was given, one per line, to a file.
fs::path recording_opener(const TempFolder& temp) {
  const fs::path script = temp / "opener";
  platform::for_testing::write_text(
      script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string wait_for_file(const fs::path& path) {
  if (!platform::for_testing::eventually([&] { return fs::exists(path); })) {
    return "<opener never ran>";
  }
  return platform::for_testing::read_text(path);
}

TEST(ExternalUrl, TheOpenerGetsTheSerializedAddressAsItsOneArgument) {
  TempFolder temp;
  const fs::path opener = recording_opener(temp);
  auto opened = open_external_url("  HTTPS://X.test/a b?c=$(id)&d=`x`;e ", opener);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_file(opener.string() + ".out"), "1\nhttps://x.test/a%20b?c=$(id)&d=`x`;e\n");
}

TEST(ExternalUrl, ARefusedAddressStartsNothing) {
  TempFolder temp;
  const fs::path opener = recording_opener(temp);
  auto opened = open_external_url("file:///etc/passwd", opener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Unsupported external URL.");
  EXPECT_FALSE(fs::exists(opener.string() + ".out"));
}

TEST(ExternalUrl, TheDesktopOpenerIsTheOneOnPath) {
  TempFolder temp;
  const fs::path opener = recording_opener(temp);
  fs::create_directory(temp / "bin");
  fs::rename(opener, temp / "bin" / "xdg-open");
  ScopedEnvironment environment;
  environment.set("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
  ASSERT_EQ(find_desktop_opener(), temp / "bin" / "xdg-open");
  auto opened = open_url_with_shell("https://x.test/");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_file(temp / "bin" / "xdg-open.out"), "1\nhttps://x.test/\n");

  environment.set("PATH", (temp / "nothing-here").string());
  auto missing = open_url_with_shell("https://x.test/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open external URL: xdg-open was not found.");
}

TEST(ExternalUrl, AnOpenerThatCannotStartIsReported) {
  TempFolder temp;
  platform::for_testing::write_text(temp / "not-executable", "");
  auto opened = open_url_with_program(temp / "not-executable", "https://x.test/");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Could not open external URL: ")) << opened.error();
}

}  // namespace
}  // namespace tesselin::shell
