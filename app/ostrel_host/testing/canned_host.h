// A host child that answers from a file, for the answers the real runtime never gives, and a
// bound fixture home for it to be asked about.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_client.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host::for_testing {

// A real Node child speaking the real protocol. It logs each request line it reads and
// answers each method with what "answers.json" holds for it, read afresh for every request:
//   {"result": x}       answers x;
//   {"raw": "text"}     answers the JSON text as written (so 3.0 stays a fraction);
//   {"error": e}        refuses with e, whose "message" is the method unless e has one;
//   {"line": "text"}    writes the text as the whole reply line;
//   {"exit": true}      leaves without a reply;
//   {"hang": true}      never replies;
//   {"byInterface": {"tesselin": answer, ...}}
//                       the answer for the request's params.request.interface.
// Anything left unanswered is refused with {"name": "CannedError", "reason": "unanswered"}.
class CannedHost {
 public:
  // Answers nothing yet.
  CannedHost();

  // Replaces every answer.
  void answer(const nlohmann::json& answers);
  // Replaces every answer: each method of `results` answers its value.
  void answer_results(const nlohmann::json& results);

  // The request lines the host has read, parsed, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The params of the last request; null before the first.
  nlohmann::json last_params() const;
  // Starts the log again from nothing.
  void forget_requests();

  // Production settings, except that the host is this one and requests wait at most
  // `request_deadline` unless their method has a deadline of its own.
  OstrelHostConfig config(
      std::chrono::milliseconds request_deadline = std::chrono::seconds(15)) const;

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  platform::for_testing::TempFolder folder_{"ostrel-canned-host"};
};

// Saves the binding of `app_data` to the marked home at `home`; a failure fails the test.
void bind_home(const std::filesystem::path& app_data, const std::filesystem::path& home);

// Marks `home` as home "home-0001" without a database, as a canned host needs no more, and
// binds it under `app_data`; a failure fails the test.
void bind_fixture_home(const std::filesystem::path& app_data, const std::filesystem::path& home);

}  // namespace tesselin::ostrel_host::for_testing
