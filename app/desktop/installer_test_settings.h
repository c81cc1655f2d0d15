// What a build for the tests hands the installer runs from its own environment; nothing in
// any other build.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tesselin::desktop {

struct InstallerTestSettings {
  // Every OSTREL_INSTALLER_TEST_* variable, as NAME=value: the package server of the test,
  // the installer's own shortened stall limit, the hold that lets a test kill a run mid-way.
  std::vector<std::string> environment;
  // TESSELIN_TEST_INSTALLER_IDLE_MS: the program's limit on a run that reports nothing.
  std::optional<std::chrono::milliseconds> idle;
};

InstallerTestSettings installer_test_settings();

}  // namespace tesselin::desktop
