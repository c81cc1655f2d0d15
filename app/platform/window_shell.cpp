#include "platform/window_shell.h"

#include <nlohmann/json.hpp>

#include "support/json_convert.h"
#include "support/json_reader.h"

namespace tesselin::platform {

void CallReply::resolve_text(std::string json_text) {
  auto value = support::parse_json_strict(json_text);
  if (!value) {
    // The program wrote it: a fault of its own, never the page's to read.
    reject("The answer could not be read back.");
    return;
  }
  resolve(support::to_ordered_json(*value));
}

}  // namespace tesselin::platform
