#include "platform/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace tesselin::platform {

void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tesselin::platform
