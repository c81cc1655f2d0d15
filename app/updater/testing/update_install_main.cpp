// A child for the install test that needs a full disk: it installs one release into an
// install folder and prints "ok" or the error's code, then what the install folder holds
// ("current -> <target>" and the names in versions/), so the test can run it on a small
// file system of its own. A full disk also prints what the install said it needed
// ("needed=<bytes>").
//
//   update_install <install root> <running version> <manifest file> <key> <ca file>

#include <filesystem>
#include <iostream>
#include <set>

#include "platform/files.h"
#include "platform/platform_names.h"
#include "platform/release_files.h"
#include "updater/release_install.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace tesselin;
  if (argc != 6) {
    std::cerr << "usage: update_install <root> <running version> <manifest> <key> <ca>\n";
    return 2;
  }
  const fs::path root = argv[1];
  auto layout = updater::locate_install(root / "versions" / argv[2]);
  auto text = platform::read_file_bounded(argv[3], updater::kUpdateManifestMaxBytes);
  if (!layout || !text) {
    std::cerr << "no install or no manifest\n";
    return 2;
  }
  auto manifest = updater::parse_update_manifest(*text);
  if (!manifest) {
    std::cout << manifest.error().code << "\n";
    return 1;
  }
  updater::InstallRequest request{.manifest = *manifest,
                                  .running_version = argv[2],
                                  .target = std::string(platform::kRuntimePlatform),
                                  .public_key = argv[4],
                                  .authorities = {.pem = {}, .file = fs::path(argv[5])}};
  auto installed = updater::install_update(*layout, request);
  std::cout << (installed ? "ok" : installed.error().code) << "\n";
  if (!installed) {
    std::cerr << installed.error().context << "\n";
    const std::string& context = installed.error().context;
    if (installed.error().code == "update_no_space") {
      std::cout << context.substr(0, context.find(' ')) << "\n";
    }
  }
  auto current = platform::read_link(layout->current_link);
  std::cout << "current -> " << (current ? current->string() : "?") << "\n";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(layout->versions)) {
    names.insert(entry.path().filename().string());
  }
  for (const auto& name : names) std::cout << name << "\n";
  return installed ? 0 : 1;
}
