#include "pi_runtime/secret_redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::pi_runtime {
namespace {

TEST(SecretRedaction, KeyLikeTokensAreReplacedAndTheRestKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Error: 401 Incorrect API key provided: sk-proj-AbCdEf0123456789xyz.",
       "Error: 401 Incorrect API key provided: [redacted]."},
      {"anthropic error sk-ant-api03-abcdefgh_ijk", "anthropic error [redacted]"},
      {"Authorization: Bearer eyJhbGciOiJI.UzI1NiJ9.payload", "Authorization: Bearer [redacted]"},
      {"x-api-key: abc123", "x-api-key: [redacted]"},
      {R"({"apiKey":"plain-secret","model":"m"})", R"({"apiKey":"[redacted]","model":"m"})"},
      {"OPENROUTER_API_KEY=or-v1-123 pi", "OPENROUTER_API_KEY=[redacted] pi"},
      {"token=abc&password=hunter2", "token=[redacted]&password=[redacted]"},
      {"google AIzaSyA1234567890abcdefgh", "google [redacted]"},
      {"digest 0123456789abcdef0123456789abcdef01234567 differs", "digest [redacted] differs"},
      // Prose and ordinary values stay readable.
      {"Rate limit exceeded for model claude-sonnet-4-5",
       "Rate limit exceeded for model claude-sonnet-4-5"},
      {"Basic usage: pi --help", "Basic usage: pi --help"},
      {"max_tokens=4096 monkey: 3", "max_tokens=4096 monkey: 3"},
      {"sk-short", "sk-short"},
      {"Could not read /home/ada/.pi/agent/settings.json",
       "Could not read /home/ada/.pi/agent/settings.json"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_key_like_tokens(c.in), c.out) << c.in;
}

TEST(SecretRedaction, SecretOptionsAreKnownByTheirName) {
  for (const char* option : {"--api-key", "--api-key=x", "--openai-api-key", "--auth-token",
                             "--client-secret", "--password", "-apiKey", "--access_token"}) {
    EXPECT_TRUE(is_secret_option(option)) << option;
  }
  for (const char* other : {"--model", "--keybindings", "--thinking", "api-key", "--", "-"}) {
    EXPECT_FALSE(is_secret_option(other)) << other;
  }
}

TEST(SecretRedaction, TheStoredProviderFailureHoldsNoKey) {
  std::optional<turn_journal::TurnProviderFailureEvidence> slot;
  capture_redacted_provider_failure_line(
      slot, "  Error: 401 invalid x-api-key sk-ant-api03-SECRETSECRETSECRET  ");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->message, "Error: 401 invalid x-api-key [redacted]");
  EXPECT_FALSE(slot->truncated);
}

}  // namespace
}  // namespace tesselin::pi_runtime
