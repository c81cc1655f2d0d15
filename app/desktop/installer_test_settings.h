// What a build for the tests hands the installer runs from its own environment; nothing in
// any other build.
#pragma once

#include <string_view>

#include "toolchain/installer_run.h"

namespace tesselin::desktop {

// In a build for the tests only: the script that `script_variable` names runs in place of the
// runtime's installer, the installer gets every OSTREL_INSTALLER_TEST_* variable as NAME=value
// (the package server of the test, its own shortened stall limit, the hold that lets a test
// kill a run mid-way), and TESSELIN_TEST_INSTALLER_IDLE_MS becomes the program's limit on a
// run that reports nothing.
void apply_installer_test_settings(toolchain::InstallerOptions& options,
                                   std::string_view script_variable);

}  // namespace tesselin::desktop
