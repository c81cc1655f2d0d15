// The program's version: compiled into each executable on its own, from the version its
// build is given.
#include "desktop/app_config.h"

#ifndef TESSELIN_VERSION
#error "the build gives the program its version (TESSELIN_VERSION)"
#endif

namespace tesselin::desktop {

std::string_view app_version() { return TESSELIN_VERSION; }

}  // namespace tesselin::desktop
