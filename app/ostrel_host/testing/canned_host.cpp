/*
 * Gives tests a Node child whose replies come from a file the test writes. The constructor puts
 * the script and an empty answer table in a temporary folder, and config() names that script as
 * the host to start. The child appends each request line to one file and looks up its answer in
 * another, so the test can change answers or read requests while the child runs. The free
 * functions mark a folder as a home and save its binding.
 */
#include "ostrel_host/testing/canned_host.h"

#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/platform_names.h"

namespace tesselin::ostrel_host::for_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::write_text;

namespace {

// A request is logged before it is answered, so one that makes the child exit or hang still shows
// in the log. byInterface is resolved first, and the answer inside it then goes through the same
// choices as a plain one. With {"raw": "3.0"}, request 7 gets {"id":7,"ok":true,"result":3.0};
// JSON.stringify would have written 3.
constexpr std::string_view kScript = R"js(
import fs from 'node:fs';
import readline from 'node:readline';
const here = (name) => new URL(name, import.meta.url);
const unanswered = { error: { name: 'CannedError', reason: 'unanswered' } };
process.stdout.write('{"type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":[]}\n');
for await (const line of readline.createInterface({ input: process.stdin })) {
  fs.appendFileSync(here('requests.jsonl'), line + '\n');
  const { id, method, params } = JSON.parse(line);
  const answers = JSON.parse(fs.readFileSync(here('answers.json'), 'utf8'));
  let answer = answers[method] ?? unanswered;
  if ('byInterface' in answer) {
    answer = answer.byInterface[params?.request?.interface] ?? unanswered;
  }
  if (answer.exit) process.exit(1);
  if (answer.hang) continue;
  const text = 'line' in answer ? answer.line
    : 'raw' in answer ? `{"id":${id},"ok":true,"result":${answer.raw}}`
    : 'result' in answer ? JSON.stringify({ id, ok: true, result: answer.result })
    : JSON.stringify({ id, ok: false, error: { message: method, ...answer.error } });
  process.stdout.write(text + '\n');
}
)js";

}  // namespace

CannedHost::CannedHost() {
  write_text(folder_ / "host.mjs", std::string(kScript));
  // The script reads answers.json for every request, so the file has to exist before a test sets
  // its first answer.
  answer(json::object());
}

void CannedHost::answer(const json& answers) {
  write_text(folder_ / "answers.json", answers.dump());
}

void CannedHost::answer_results(const json& results) {
  json answers = json::object();
  // {"ping": 1} becomes {"ping": {"result": 1}}.
  for (const auto& [method, result] : results.items()) answers[method] = {{"result", result}};
  answer(answers);
}

std::vector<json> CannedHost::requests() const {
  std::vector<json> all;
  // The child creates the log with its first request, so no file means no requests.
  if (!fs::exists(folder_ / "requests.jsonl")) return all;
  std::istringstream lines(read_text(folder_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) all.push_back(json::parse(line));
  return all;
}

json CannedHost::last_params() const {
  const auto all = requests();
  return all.empty() ? json() : all.back()["params"];
}

void CannedHost::forget_requests() { fs::remove(folder_ / "requests.jsonl"); }

OstrelHostConfig CannedHost::config(std::chrono::milliseconds request_deadline) const {
  const ostrel_home::HostRuntime runtime{folder_.path(),
                                         laid_out_host_runtime() / platform::kRuntimeNodeExecutable,
                                         folder_ / "host.mjs"};
  // The callback holds its own copy of the paths, but the script they name must still exist when a
  // host is started.
  auto config = ostrel_host_config(
      [runtime] { return support::Result<ostrel_home::HostRuntime, std::string>(runtime); });
  config.default_request_deadline = request_deadline;
  return config;
}

void bind_home(const fs::path& app_data, const fs::path& home) {
  auto marker = ostrel_home::read_home_marker(home.string());
  // A failed assertion returns from this function only; a caller that must stop too has to check
  // for the failure itself.
  ASSERT_TRUE(marker.has_value()) << marker.error();
  auto saved = ostrel_home::save_home_binding(app_data, *marker);
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

void bind_fixture_home(const fs::path& app_data, const fs::path& home) {
  fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
  write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
             R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
  // The marker has to be written by now, because bind_home reads the home's identity back from it.
  bind_home(app_data, home);
}

}  // namespace tesselin::ostrel_host::for_testing
