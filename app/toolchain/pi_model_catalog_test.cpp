/*
 * Checks the catalog from single cells up to real child processes: count parsing, whole tables,
 * the row limit, the merge with its JSON form, and listings that fail, hang or cannot start.
 * Errors are compared as full sentences except where the text depends on the platform. The process
 * cases run /bin/sh, so they need a POSIX system.
 */
#include "toolchain/pi_model_catalog.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::toolchain {
namespace {

using namespace std::chrono_literals;

TEST(PiModelCatalogTest, CountsReadPisRoundedFormsAndRefuseAnythingElse) {
  // A case without a count is a cell that must be refused with the one count sentence.
  const struct {
    std::string_view cell;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"200K", 200000},
      {"1.5M", 1500000},
      {"8192", 8192},
      {"2e3", 2000},
      {"0.0005K", 0},
      {"+5", 5},
      {"-0", 0},
      {"4.1K", 4100},
      {"1e30M", UINT64_MAX},
      {"128k", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1e400", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0x10", std::nullopt},
      {"1 K", std::nullopt},
      {"1KK", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto count = parse_catalog_count(c.cell);
    if (c.count) {
      // 12345 is none of the expected counts, so a cell refused by mistake shows up as a plain
      // mismatch.
      EXPECT_EQ(count.value_or(12345), *c.count) << c.cell;
    } else {
      EXPECT_EQ(count.error(), "Pi model catalog count is invalid.") << c.cell;
    }
  }
}

// What Pi 1.10.0 prints: padded columns joined by two spaces, trailing blanks, rounded counts.
constexpr std::string_view kRealTable =
    "provider               model                                   context  max-out  thinking  "
    "images\n"
    "cloudflare-workers-ai  @cf/google/gemma-4-26b-a4b-it           256K     16.4K    yes       "
    "yes   \n"
    "fixture                canned                                  128K     4.1K     no        no "
    "   \n"
    "openrouter             ~anthropic/claude-haiku-latest          1M       128K     yes       "
    "yes   \n"
    "openrouter             qwen/qwen3:free                         131.1K   1.0M     no        no "
    "   \n";

// Four rows go in and three come out: the "@cf/..." model is dropped, while names with "~", ":" or
// "/" in the model stay. The rounded cells are scaled as printed, "131.1K" to 131100 and "1.0M" to
// 1000000.
TEST(PiModelCatalogTest, TheRealTableIsReadAndNamesTheSettingsCannotHoldAreLeftOut) {
  const auto rows = read_pi_model_table(kRealTable);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows,
            (std::vector<PiModelRow>{
                {"fixture", "canned", 128000, 4100, false, false, true},
                {"openrouter", "~anthropic/claude-haiku-latest", 1000000, 128000, true, true, true},
                {"openrouter", "qwen/qwen3:free", 131100, 1000000, false, false, true},
            }));
}

TEST(PiModelCatalogTest, TableFaultsHaveTheirSentences) {
  const std::string header = "provider  model  context  max-out  thinking  images\n";
  // Blank lines may stand before the "No models available." notice but not before the header,
  // where the first line would then be empty. Blanks in front of the header's own words do no
  // harm. A model name with a space in it makes seven fields and so fails the whole table.
  const struct {
    std::string text;
    std::string expected;  // "" for an empty list
  } cases[] = {
      {"\n  \nNo models available. Use /login ...\nprovider x", ""},
      {header, ""},
      {header + "\n   \n", ""},
      {"", "Pi model catalog is empty."},
      {"\n" + header, "Pi model catalog header is invalid."},
      {"  " + header, ""},
      {"prov  model  context\n", "Pi model catalog header is invalid."},
      {header + "p  m  1K  1K  yes  yes  extra\n", "Pi model catalog row is invalid."},
      {header + "p  my model  1K  1K  yes  yes\n", "Pi model catalog row is invalid."},
      {header + "p  m  128k  1K  yes  yes\n", "Pi model catalog count is invalid."},
      {header + "p  m  1K  1K  maybe  yes\n", "Pi model catalog capability is invalid."},
      {std::string("provider model thinking\n\xff"),
       "Pi local model catalog returned invalid text."},
  };
  for (const auto& c : cases) {
    const auto rows = read_pi_model_table(c.text);
    if (c.expected.empty()) {
      ASSERT_TRUE(rows) << c.text << ": " << rows.error();
      EXPECT_TRUE(rows->empty()) << c.text;
    } else {
      EXPECT_EQ(rows.error(), c.expected) << c.text;
    }
  }
  // A "/" is allowed in a model name but not in a provider's.
  const auto rows =
      read_pi_model_table(header + "p/q  m  1K  1K  no  no\np  a/b  1K  1K  no  no\r\n");
  // The "p/q" row is dropped without an error, and the "\r\n" ending of the other row does not
  // spoil its last cell.
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].model, "a/b");
}

TEST(PiModelCatalogTest, AtMostFiveThousandRowsAreRead) {
  std::string text = "provider  model  context  max-out  thinking  images\n";
  // The header line is not counted, so these rows fill the limit exactly.
  for (int i = 0; i < 5000; ++i) text += "p  m" + std::to_string(i) + "  1K  1K  no  no\n";
  EXPECT_EQ(read_pi_model_table(text)->size(), 5000U);
  // Row 5001 turns the whole read into an error instead of a shortened list.
  text += "p  last  1K  1K  no  no\n";
  EXPECT_EQ(read_pi_model_table(text).error(), "Pi model catalog exceeds the row limit.");
}

TEST(PiModelCatalogTest, TheMergeMarksWhatTheApplicationsRunsCannotReach) {
  // Every input row is marked available, so a false in the result can only come from the merge.
  const auto row = [](std::string provider, std::string model) {
    return PiModelRow{std::move(provider), std::move(model), 1, 2, false, true, true};
  };
  // The second table lacks "m2", which must become unavailable. The repeated "m1" of the first
  // table stays twice, and the repeated "c1" of the second is added once.
  auto merged = merge_pi_model_catalogs({row("p", "m1"), row("p", "m2"), row("p", "m1")},
                                        {row("p", "m1"), row("q", "c1"), row("q", "c1")});
  // Comparing the written text also fixes the order of the JSON members, which the rows alone
  // would not show.
  EXPECT_EQ(
      support::write_json_compact(pi_model_rows_to_json(merged)),
      R"([{"provider":"p","model":"m1","contextWindow":1,"maxOutput":2,"thinking":false,"images":true,"available":true},)"
      R"({"provider":"p","model":"m2","contextWindow":1,"maxOutput":2,"thinking":false,"images":true,"available":false},)"
      R"({"provider":"p","model":"m1","contextWindow":1,"maxOutput":2,"thinking":false,"images":true,"available":true},)"
      R"({"provider":"q","model":"c1","contextWindow":1,"maxOutput":2,"thinking":false,"images":true,"available":true}])");
}

TEST(PiModelCatalogTest, AListingThatFailsOrHangsEndsTheCatalog) {
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  // The printed header alone would read as an empty catalog, so the error must come from the exit
  // code.
  spec.args = {"-c", "echo 'provider model thinking'; exit 3"};
  EXPECT_EQ(read_pi_model_catalog(spec).error(), "Pi local model catalog inspection failed.");
  // With exec the shell becomes the sleep itself, so no separate child is left holding the output
  // pipe.
  spec.args = {"-c", "echo 'provider model thinking'; exec sleep 30"};
  PiModelCatalogLimits limits;
  // The deadline is far shorter than the 30 seconds of sleep, so it is what ends the run.
  limits.deadline = 200ms;
  EXPECT_EQ(read_pi_model_catalog(spec, limits).error(),
            "Pi local model catalog inspection failed.");
  // A program that cannot be started takes the other error path. Only the start of the sentence is
  // compared, because the rest comes from the platform layer.
  spec.program = "/no/such/pi";
  EXPECT_TRUE(read_pi_model_catalog(spec).error().starts_with(
      "Could not inspect the local Pi model catalog: "));
}

}  // namespace
}  // namespace tesselin::toolchain
