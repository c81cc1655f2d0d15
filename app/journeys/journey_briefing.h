// A Journey's briefing: read through the companion host ("readJourney"), written through
// the companion's command line with the text on its standard input and confirmed by
// reading it back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"
#include "ostrel_host/host_calls.h"
#include "platform/child_process.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kBriefingAnswerInvalid =
    "Ostrel answered without this Journey's content.";
inline constexpr std::string_view kBriefingEmpty = "A briefing cannot be empty.";
inline constexpr std::string_view kBriefingChanged =
    "The briefing changed after Tesselin read it, so nothing was written.";
inline constexpr std::string_view kBriefingNotHeld =
    "Ostrel does not hold the briefing Tesselin wrote.";
inline constexpr std::string_view kBriefingHyphenId =
    "Tesselin cannot write the briefing of a Journey whose id starts with a hyphen.";

struct JourneyBriefing {
  std::string id;
  std::string name;
  std::string content;
  std::string updated_at;
};

// The host's answer checked: `id` a non-empty text equal to the Journey asked for (another
// Journey's briefing is never shown as this one's), `name`, `content` and `updatedAt` texts.
support::Result<JourneyBriefing, std::string> read_journey_briefing_answer(
    const nlohmann::json& answer, std::string_view journey_id);

// "readJourney" {"request": {"journeyId"}} for the bound home, its answer checked. The id
// is checked first; the host's refusals become their sentences.
support::Result<JourneyBriefing, std::string> read_journey_briefing(
    const ostrel_host::HostAccess& host, std::string_view journey_id);

// {content, id, name, updatedAt} and, for a write, `written`.
nlohmann::ordered_json briefing_to_json(const JourneyBriefing& briefing,
                                        std::optional<bool> written = std::nullopt);

// The command line that writes a briefing: the runtime's Node running its command-line
// script with "identity set journey <id>", in the home's folder, with exactly the home's
// variables (OSTREL_HOME, OSTREL_USER, DB_PATH, an empty configuration folder as
// XDG_CONFIG_HOME) and standard input piped.
platform::ChildSpec briefing_tool_child(const ostrel_home::HostRuntime& runtime,
                                        const ostrel_home::BoundOstrelHome& home,
                                        std::string_view journey_id);

struct BriefingToolLimits {
  // How long the tool may run; then its process group is killed.
  std::chrono::milliseconds time_limit{60'000};
  std::chrono::milliseconds poll_interval{20};
  // How long its output readers may go on once it ended or was killed (a grandchild that
  // escaped the group may hold a pipe); then they are stopped and joined.
  std::chrono::milliseconds reader_grace{2'000};
};

// Runs the tool with `content` on its standard input; nothing when it exited with 0, else
// the sentence of its failure: the first non-blank line of the last 16 KiB of its standard
// error without any leading "Error: ", or its exit status, or the time limit's sentence.
std::optional<std::string> run_briefing_tool(const platform::ChildSpec& tool,
                                             std::string_view content,
                                             const BriefingToolLimits& limits);

struct BriefingWriteServices {
  // Reads the briefing afresh through the host (the caller takes the command lock for it).
  std::function<support::Result<JourneyBriefing, std::string>()> reread;
  // The tool's child, its runtime checked against the pin receipt just before each run;
  // the failure is the sentence for the user.
  std::function<support::Result<platform::ChildSpec, std::string>()> tool;
};

// Writes `content` unless it is blank, the briefing changed since `expected_updated_at`, or
// it already holds exactly this text (then `written` false and nothing runs). The read-back
// decides: the text found there is success, whatever the tool's exit.
support::Result<nlohmann::ordered_json, std::string> write_journey_briefing_with_cli(
    const BriefingWriteServices& services, std::string_view content,
    std::string_view expected_updated_at, const BriefingToolLimits& limits = {});

}  // namespace tesselin::journeys
