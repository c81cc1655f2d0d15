/*
 * Runs a table of prompts through the parser and compares the request and the source label of each
 * with the expected pair. The rows cover the choice between markers, the known headers, the skill
 * line, and texts that only resemble an envelope. Each prompt is built from a shared header and
 * files block where it needs one, so a row shows just what sets it apart.
 */
#include "transcripts/prompt_envelope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

TEST(PromptEnvelope, RequestAndSource) {
  // Starts with the LF that the files marker itself needs, so placed right after a request marker
  // it leaves an empty section.
  const std::string files =
      "\nFiles explicitly selected by the user\n```json\n[{\"path\":\"a.txt\"}]\n```\n";
  // Ends without an LF: a row adds the two that open a marker, or just one to make the marker fail
  // to match.
  const std::string tesselin = "[Tesselin Journey authority]\nJourney: j-1\nContext line.";
  struct Case {
    std::string name;
    std::string prompt;
    std::string request;
    std::string source;
  };
  // A section runs to the end of the prompt unless a files block cuts it, which is why an intent
  // placed first keeps the later request marker and its text in the expected value. The white
  // space row ends in the UTF-8 bytes of U+3000, which trimming ASCII alone would leave behind.
  const std::vector<Case> cases = {
      {"request with files", tesselin + "\n\nUser request:\n  Fix the build.\n" + files,
       "Fix the build.", "tesselin"},
      {"intent after the request wins",
       tesselin + "\n\nUser request:\nthe request\n\nExplicit Navigator intent:\nthe intent",
       "the intent", "tesselin"},
      {"intent before the request still wins",
       tesselin + "\n\nExplicit Navigator intent:\nthe intent\n\nUser request:\nthe request",
       "the intent\n\nUser request:\nthe request", "tesselin"},
      {"the later request marker", tesselin + "\n\nUser request:\nfirst\n\nUser request:\nsecond",
       "second", "tesselin"},
      {"other headers", "[Ostrel Desktop Journey authority]\n\nUser request:\nhi", "hi",
       "ostrel_desktop"},
      {"harness header", "[Tesselin Harness Journey authority]\n\nUser request:\nhi", "hi",
       "tesselin_harness"},
      {"empty section", tesselin + "\n\nUser request:\n" + files, "", "tesselin"},
      {"known header without a marker", tesselin + "\nUser request: hi",
       tesselin + "\nUser request: hi", "unknown"},
      {"skill line then envelope", "/skill:review\n" + tesselin + "\n\nUser request:\nhi", "hi",
       "tesselin"},
      {"skill line then plain text", "/skill:review\n  plain words ",
       "/skill:review\n  plain words", "raw"},
      {"skill line alone", "/skill:review [Tesselin Journey authority]",
       "/skill:review [Tesselin Journey authority]", "raw"},
      {"header after a space", " " + tesselin + "\n\nUser request:\nhi",
       tesselin + "\n\nUser request:\nhi", "raw"},
      {"header after a blank line", "\n" + tesselin + "\n\nUser request:\nhi",
       tesselin + "\n\nUser request:\nhi", "raw"},
      {"look-alike header", "[Other Journey authority]\r\n\n\nUser request:\nhi",
       "[Other Journey authority]\r\n\n\nUser request:\nhi", "unknown"},
      {"header not alone on its line", "[Other Journey authority] and more",
       "[Other Journey authority] and more", "raw"},
      {"white space only", " \n\t\xE3\x80\x80", "", "raw"},
      {"empty", "", "", "raw"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) {
    const PromptEnvelope envelope = parse_prompt_envelope(c.prompt);
    EXPECT_EQ(envelope.request, c.request) << c.name;
    EXPECT_EQ(envelope.source, c.source) << c.name;
  }
}

}  // namespace
}  // namespace tesselin::transcripts
