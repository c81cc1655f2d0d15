// Test helper: the TLS file server of tests/fixtures/https_test_server.mjs, run as a child
// with an authority of its own, and its routes set from the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::platform::for_testing {

class HttpsTestServer {
 public:
  // Starts the server (Node from the host runtime's package) and waits for its first line;
  // throws when it does not start. The certificate also names each of `hosts`.
  explicit HttpsTestServer(const std::vector<std::string>& hosts = {});
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string origin() const;
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  // A folder beside the server's own files, for files the routes serve.
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Replaces every route: `routes_json` is the fixture's {"/path": route, …} text.
  void set_routes(const std::string& routes_json) const;
  // The path of each request so far, in order.
  std::vector<std::string> requested_paths() const;

 private:
  TempFolder folder_{"tesselin-https"};
  Child child_;
  int port_ = 0;
};

}  // namespace tesselin::platform::for_testing
