#include "shell/external_url.h"

#include <utility>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/platform_names.h"
#include "support/unicode.h"
#include "support/url.h"

namespace tesselin::shell {

support::Result<std::string, std::string> normalize_external_url(std::string_view text) {
  auto url = support::parse_url(support::trim_white_space(text));
  // Nothing we open is addressed by an IPv6 literal, so such hosts are refused too.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.starts_with('[')) {
    return std::unexpected(std::string(kUnsupportedExternalUrl));
  }
  return std::move(url->href);
}

std::optional<std::filesystem::path> find_desktop_opener() {
  return platform::find_program(platform::kDesktopOpener, platform::env_var("PATH").value_or(""));
}

support::Result<void, std::string> start_desktop_opener(const std::filesystem::path& opener,
                                                        std::string_view argument) {
  platform::ChildSpec child;
  child.program = opener;
  child.args.emplace_back(argument);
  // The opener needs the session's display, bus and desktop settings.
  for (const auto& [name, value] : platform::environment_snapshot()) {
    child.environment.push_back(name + "=" + value);
  }
  child.stdout_mode = platform::StreamMode::null;
  child.stderr_mode = platform::StreamMode::null;
  auto started = platform::spawn_detached(child);
  if (!started) {
    const auto& error = started.error();
    return std::unexpected(error.context.empty() ? error.code : error.context);
  }
  return {};
}

support::Result<void, std::string> open_url_with_program(const std::filesystem::path& opener,
                                                         std::string_view url) {
  auto started = start_desktop_opener(opener, url);
  if (!started) return std::unexpected("Could not open external URL: " + started.error());
  return {};
}

support::Result<void, std::string> open_url_with_shell(std::string_view url) {
  auto opener = find_desktop_opener();
  if (!opener) {
    return std::unexpected("Could not open external URL: " + std::string(platform::kDesktopOpener) +
                           " was not found.");
  }
  return open_url_with_program(*opener, url);
}

support::Result<void, std::string> open_external_url(
    std::string_view text, const std::optional<std::filesystem::path>& opener) {
  auto url = normalize_external_url(text);
  if (!url) return std::unexpected(std::move(url).error());
  return opener ? open_url_with_program(*opener, *url) : open_url_with_shell(*url);
}

}  // namespace tesselin::shell
