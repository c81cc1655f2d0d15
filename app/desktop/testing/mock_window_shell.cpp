#include "desktop/testing/mock_window_shell.h"

namespace tesselin::desktop::for_testing {

// Out of line, so each test file does not instantiate the mock's machinery again.
MockWindowShell::MockWindowShell() = default;
MockWindowShell::~MockWindowShell() = default;

}  // namespace tesselin::desktop::for_testing
