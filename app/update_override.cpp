// Whether the data folder's "update-settings.json" may name another update server, key and
// authorities: compiled into each executable on its own, so a build for the tests can make
// the same program both ways.
#include "desktop/app_config.h"

#ifndef TESSELIN_UPDATE_SETTINGS_FILE
#error "the build says whether the update settings file is read (TESSELIN_UPDATE_SETTINGS_FILE)"
#endif

namespace tesselin::desktop {

bool update_settings_file_allowed() { return TESSELIN_UPDATE_SETTINGS_FILE != 0; }

}  // namespace tesselin::desktop
