/*
 * Pins the constants of the three channels and the outcome of the identity check, including the
 * exact refusal sentence. The paths are plain text to the check, so none of them has to exist.
 */
#include "shell/runtime_channel.h"

#include <gtest/gtest.h>

namespace tesselin::shell {
namespace {

// Stands for the identifier a build is configured with; the development channel adds ".dev" to it,
// the other two leave it unchanged.
constexpr std::string_view kBase = "io.example.tesselin";

TEST(RuntimeChannel, Constants) {
  EXPECT_EQ(runtime_channel_name(RuntimeChannel::user), "user");
  EXPECT_EQ(runtime_channel_name(RuntimeChannel::development), "development");
  EXPECT_EQ(runtime_channel_name(RuntimeChannel::evaluation), "evaluation");
  EXPECT_EQ(runtime_channel_product_name(RuntimeChannel::user), "Tesselin for Ostrel");
  EXPECT_EQ(runtime_channel_product_name(RuntimeChannel::development), "Tesselin for Ostrel Dev");
  EXPECT_EQ(runtime_channel_product_name(RuntimeChannel::evaluation), "Tesselin for Ostrel Eval");
  EXPECT_EQ(runtime_channel_identifier(RuntimeChannel::user, kBase), kBase);
  EXPECT_EQ(runtime_channel_identifier(RuntimeChannel::development, kBase),
            "io.example.tesselin.dev");
  EXPECT_EQ(runtime_channel_identifier(RuntimeChannel::evaluation, kBase), kBase);
}

// Each row is one start-up: the bundle identifier and folder it reports, and the refusal it should
// get. The two development rows that fail get one half right each, since a match on one side must
// not make up for the other.
TEST(RuntimeChannel, IdentityCheck) {
  const std::string user_refusal =
      "Runtime channel user requires bundle identifier and app data root io.example.tesselin.";
  const std::string dev_refusal =
      "Runtime channel development requires bundle identifier and app data root "
      "io.example.tesselin.dev.";
  struct Case {
    RuntimeChannel channel;
    std::string bundle;
    std::string folder;
    // No value means the check must succeed.
    std::optional<std::string> expected;
  };
  // A trailing slash is accepted, but "/.." at the end is not resolved: the last component is ".."
  // itself, so the row is refused.
  const Case cases[] = {
      {RuntimeChannel::user, "io.example.tesselin", "/home/a/.local/share/io.example.tesselin",
       std::nullopt},
      {RuntimeChannel::user, "io.example.tesselin", "/data/io.example.tesselin/", std::nullopt},
      {RuntimeChannel::evaluation, "io.example.tesselin", "/d/io.example.tesselin", std::nullopt},
      {RuntimeChannel::development, "io.example.tesselin.dev", "/d/io.example.tesselin.dev",
       std::nullopt},
      // Letter case counts, in the identifier and in the folder.
      {RuntimeChannel::user, "io.example.Tesselin", "/d/io.example.tesselin", user_refusal},
      {RuntimeChannel::user, "io.example.tesselin", "/d/io.example.Tesselin", user_refusal},
      {RuntimeChannel::user, "io.example.tesselin", "/d/other", user_refusal},
      {RuntimeChannel::user, "io.example.tesselin", "/", user_refusal},
      {RuntimeChannel::user, "io.example.tesselin", "", user_refusal},
      {RuntimeChannel::user, "io.example.tesselin", "/d/io.example.tesselin/..", user_refusal},
      {RuntimeChannel::development, "io.example.tesselin", "/d/io.example.tesselin.dev",
       dev_refusal},
      {RuntimeChannel::development, "io.example.tesselin.dev", "/d/io.example.tesselin",
       dev_refusal},
  };
  for (const auto& c : cases) {
    const auto checked = check_runtime_channel_identity(c.channel, kBase, c.bundle, c.folder);
    // Turns success into nullopt and failure into its sentence, so one comparison covers both
    // outcomes.
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.expected)
        << c.bundle << " " << c.folder;
  }
}

}  // namespace
}  // namespace tesselin::shell
