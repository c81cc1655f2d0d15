/*
 * Checks the mapping from host errors to delivery codes with a table of plain error values, so no
 * host or home is needed.
 */
#include "ostrel_host/append_delivery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::ostrel_host {
namespace {

TEST(AppendHostFailure, EachHostErrorBecomesTheDeliveryCodeWithItsDiagnostic) {
  struct Case {
    OstrelHostError error;
    std::string code;
    std::string diagnostic;  // empty: the debug rendering of the whole error
  };
  // Rejected appears three times because its name decides the code: the two names about the home's
  // state give the unavailable code, and another name gives the process failure. TimedOut has two
  // fields, and only the second, the tail, becomes the diagnostic.
  const std::vector<Case> cases = {
      {host_error::HomeNotMarked{"marker gone"}, "ostrel_append_home_unavailable", "marker gone"},
      {host_error::Rejected{"DatabaseNotCurrentError", "database_not_current", "Update."},
       "ostrel_append_home_unavailable", "DatabaseNotCurrentError: database_not_current"},
      {host_error::Rejected{"HomeNotMarkedError", "not_marked", "x"},
       "ostrel_append_home_unavailable", "HomeNotMarkedError: not_marked"},
      {host_error::TimedOut{"appendConversationMessages", "slow tail"}, "ostrel_append_timed_out",
       "slow tail"},
      {host_error::HostExited{"exit tail"}, "ostrel_append_process_failed", "exit tail"},
      {host_error::Rejected{"CoreCallRejectedError", "no_database", "gone"},
       "ostrel_append_process_failed", ""},
      {host_error::Unavailable{3}, "ostrel_append_process_failed", ""},
      {host_error::SpawnFailed{"no node"}, "ostrel_append_process_failed", ""},
      {host_error::HandshakeRefused{"bad ready"}, "ostrel_append_process_failed", ""},
      {host_error::Protocol{"cut"}, "ostrel_append_process_failed", ""},
  };
  for (const Case& c : cases) {
    // An empty diagnostic stands for the rendering, which is computed here so that the table does
    // not repeat its wording.
    const std::string expected =
        c.diagnostic.empty() ? debug_ostrel_host_error(c.error) : c.diagnostic;
    SCOPED_TRACE(expected);
    EXPECT_EQ(append_host_failure(c.error), (AppendHostFailure{c.code, expected}));
  }
  // The rendering names the kind and its fields.
  EXPECT_NE(
      append_host_failure(host_error::Rejected{"CoreCallRejectedError", "no_database", "gone"})
          .diagnostic.find("no_database"),
      std::string::npos);
}

}  // namespace
}  // namespace tesselin::ostrel_host
