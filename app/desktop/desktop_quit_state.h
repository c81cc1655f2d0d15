// The quit flag: raised while a quit waits for the page's confirmation.
#pragma once

#include <atomic>

namespace tesselin::desktop {

// Written only with sequentially consistent exchanges, read with loads.
struct DesktopQuitState {
  std::atomic<bool> quit_requested{false};
};

}  // namespace tesselin::desktop
