// Prints what the back end answers to the page, as the program is built: the names of
// the command table and the shell operations the page is granted, and the limits the page
// keeps a copy of, one JSON object.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/command_table.h"
#include "desktop/plugin_commands.h"
#include "shell/identifiers.h"

int main() {
  nlohmann::json commands = nlohmann::json::array();
  for (const auto& spec : tesselin::desktop::command_table()) {
    commands.push_back(std::string(spec.name));
  }
  nlohmann::json plugin_commands = nlohmann::json::array();
  for (const auto& operation : tesselin::desktop::plugin_operations()) {
    plugin_commands.push_back(std::string(operation.name));
  }
  const nlohmann::json limits{{"threadIdMaxBytes", tesselin::shell::kThreadIdMaxBytes}};
  std::cout << nlohmann::json{{"commands", commands},
                              {"pluginCommands", plugin_commands},
                              {"limits", limits}}
                   .dump()
            << '\n';
  return 0;
}
