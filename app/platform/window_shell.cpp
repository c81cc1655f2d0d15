#include "platform/window_shell.h"

#include <nlohmann/json.hpp>

namespace tesselin::platform {

void CallReply::resolve_text(std::string json_text) {
  // Read back in the order it was written, as the page would read it.
  auto value = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (value.is_discarded()) {
    // The program wrote it: a fault of its own, never the page's to read.
    reject("The answer could not be read back.");
    return;
  }
  resolve(std::move(value));
}

}  // namespace tesselin::platform
