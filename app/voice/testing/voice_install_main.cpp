// A child for the install test that needs a full disk: it installs the component into an
// application data folder and prints "ok" or what crosses to the page for the failure,
// then the component's state, so the test can run it on a small file system of its own.
//
//   voice_install <app data folder> <manifest url> <public key> <ca file>

#include <iostream>

#include "support/time.h"
#include "voice/voice_component.h"
#include "voice/voice_install.h"

int main(int argc, char** argv) {
  using namespace tesselin;
  if (argc != 5) {
    std::cerr << "usage: voice_install <app data> <manifest url> <key> <ca>\n";
    return 2;
  }
  voice::VoiceServerSettings settings;
  settings.manifest_url = argv[2];
  settings.public_key = argv[3];
  settings.authorities.file = std::filesystem::path(argv[4]);
  auto installed = voice::install_voice_component(argv[1], settings, std::nullopt,
                                                  support::SystemClock::instance(),
                                                  [](const voice::VoiceInstallProgress&) {});
  std::cout << (installed ? "ok" : voice::voice_error_text(installed.error(), settings)) << "\n";
  if (!installed) std::cerr << installed.error().context << "\n";
  std::cout << voice::build_voice_status(argv[1], voice::kVoicePlatform, voice::kVoiceArchitecture,
                                         "")
                   .state
            << "\n";
  return installed ? 0 : 1;
}
