// Runs keyring operations against the session bus's Secret Service, one line out per
// operation, for the tests that start a real one around it:
//   secret_service_tool SCHEMA check | lookup NAME | store NAME SECRET | clear NAME ...
// Lines: "ok", "none", "value SECRET", or "unavailable" when the keyring refused.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/secret_service.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto keyring = tesselin::platform::secret_service_keyring(argv[1]);
  for (int at = 2; at < argc; ++at) {
    const std::string_view op = argv[at];
    std::string line;
    if (op == "check") {
      auto usable = keyring->check_usable();
      line = usable ? "ok" : "unavailable";
    } else if (op == "lookup" && at + 1 < argc) {
      auto found = keyring->lookup(argv[++at]);
      line = !found ? "unavailable" : *found ? "value " + **found : "none";
    } else if (op == "store" && at + 2 < argc) {
      const std::string name = argv[++at];
      auto stored = keyring->store(name, "test secret", argv[++at]);
      line = stored ? "ok" : "unavailable";
    } else if (op == "clear" && at + 1 < argc) {
      auto cleared = keyring->clear(argv[++at]);
      line = cleared ? "ok" : "unavailable";
    } else {
      return 2;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
