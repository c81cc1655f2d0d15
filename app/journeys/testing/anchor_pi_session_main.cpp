// Anchors one Pi session file to a folder, for tests that run the real Pi around it:
// anchor_pi_session <session file> <folder> prints {"changed": bool} or {"error": text}.
#include <iostream>

#include <nlohmann/json.hpp>

#include "journeys/pi_session_anchoring.h"
#include "support/json_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: anchor_pi_session <session file> <folder>\n";
    return 2;
  }
  auto anchored = tesselin::journeys::anchor_pi_session_to_journey_folder(argv[1], argv[2]);
  nlohmann::json answer = nlohmann::json::object();
  if (anchored) {
    answer["changed"] = *anchored;
  } else {
    answer["error"] = anchored.error();
  }
  std::cout << tesselin::support::write_json_compact(answer) << "\n";
  return anchored ? 0 : 1;
}
