/*
 * Makes a key pair and signatures by running the minisign program, keeping its key and signature
 * files in the object's temporary folder. The constructor writes the pair, which the other methods
 * then read from there. Signing bytes goes through a temporary file and sign_file(), which returns
 * the signature's text and removes the signature file.
 */
#include "platform/testing/signing_key.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"

namespace tesselin::platform::for_testing {
namespace {

namespace fs = std::filesystem;

void minisign(std::vector<std::string> args) {
  auto program = find_program("minisign", "/usr/bin:/bin");
  if (!program) throw std::runtime_error("minisign is not installed");
  auto captured = run_and_capture(ChildSpec{.program = *program, .args = std::move(args)}, {});
  // Without a captured result there is no stderr to quote, so the message then takes the error's
  // context.
  if (!captured || !captured->exit.success()) {
    throw std::runtime_error("minisign failed: " +
                             (captured ? captured->stderr_text : captured.error().context));
  }
}

}  // namespace

SigningKey::SigningKey() {
  minisign(
      {"-G", "-W", "-p", (folder_ / "key.pub").string(), "-s", (folder_ / "key.secret").string()});
}

std::string SigningKey::public_key() const {
  const std::string file = read_text(folder_ / "key.pub");
  // The key is the file's second line: "c\nK\n" gives "K". Without a newline, npos + 1 wraps to 0
  // and the whole text is kept.
  const std::string line = file.substr(file.find('\n') + 1);
  return line.substr(0, line.find('\n'));
}

std::string SigningKey::sign_file(const fs::path& file) const {
  // Shared by all instances and atomic, so concurrent calls on one key get different signature
  // files.
  static std::atomic<int> next{0};
  const fs::path signature = folder_ / ("signature-" + std::to_string(next++) + ".minisig");
  minisign({"-S", "-s", (folder_ / "key.secret").string(), "-m", file.string(), "-x",
            signature.string(), "-t", "tesselin test"});
  std::string text = read_text(signature);
  fs::remove(signature);
  return text;
}

std::string SigningKey::sign(std::string_view bytes) const {
  static std::atomic<int> next{0};
  const fs::path file = folder_ / ("signed-" + std::to_string(next++));
  // write_text has closed the file when it returns, so minisign reads all the bytes.
  write_text(file, std::string(bytes));
  std::string text = sign_file(file);
  fs::remove(file);
  return text;
}

}  // namespace tesselin::platform::for_testing
