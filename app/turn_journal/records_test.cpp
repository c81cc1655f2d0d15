/*
 * Checks the exact JSON text of the turn journal and how strictly its readers take input. One
 * populated record is built up from small sample functions, and its written form is compared with
 * a golden text byte for byte. Most file reader cases then change one spot in that text, while the
 * value reader cases edit JSON parsed from it or built beside it. The samples and the golden text
 * therefore have to change together, or tests well beyond the layout one start to fail.
 */
#include "turn_journal/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/digest.h"

namespace tesselin::turn_journal {
namespace {

using nlohmann::json;

// Filled by position, so the values must follow the member order of the struct, with the
// generation sixth. Nine of the ten members are strings and a swap would still compile; the
// distinct values let the golden text reveal it.
TurnJournalAuthority sample_authority() {
  return {"0.1.0", "journey-1", "run-1",  "turn-1",     "thread-1",
          3,       "session-1", "conv-1", "user-msg-1", "assistant-msg-1"};
}

// Leaves the four output fields at their defaults, because they are not written and a round trip
// could not restore them. Both nested optionals are set so that the golden text covers each of
// their keys.
TurnTerminalEvidence sample_evidence() {
  TurnTerminalEvidence e;
  e.captured_at = "2026-01-02T03:04:09.000Z";
  e.pi_execution = TurnPiExecutionEvidence{
      "u1", "a1", "l1", 4, "Hello", false, "2026-01-02T03:04:06.000Z", "2026-01-02T03:04:08.000Z"};
  e.provider_failure = TurnProviderFailureEvidence{"rate limit", true};
  return e;
}

// Every optional of the record itself is set, so a test for absent values starts by resetting what
// it needs gone. The receipt's own cancellation intent is left empty, which makes the golden text
// show an absent value written as null.
TurnJournalRecord sample_record() {
  TurnJournalRecord r;
  r.schema_version = "0.1.0";
  r.authority = sample_authority();
  r.phase = TurnJournalPhase::terminal_durable;
  r.terminal_outcome = TurnTerminalOutcome::completed;
  r.terminal_evidence = sample_evidence();
  r.cancellation_intent = TurnCancellationIntent::none;
  r.recovery_disposition = TurnRecoveryDisposition::resume_projection;
  r.revision = 2;
  r.created_at = "2026-01-02T03:04:05.678Z";
  r.updated_at = "2026-01-02T03:04:10.000Z";
  // The digest has the length of a SHA-256 in hex but is not computed from the evidence above, so
  // the round trip also shows that parsing does not compare the two.
  r.last_receipt = TurnTransitionReceipt{"terminal-run-1-completed",
                                         TurnJournalPhase::admitted,
                                         TurnJournalPhase::terminal_durable,
                                         TurnTerminalOutcome::completed,
                                         std::string(64, 'a'),
                                         std::nullopt};
  return r;
}

// Spacing and line breaks count here: the text is compared whole, and golden_with searches it for
// literal fragments. The closing delimiter follows the last brace directly because the file form
// has no final newline.
constexpr std::string_view kGoldenDocument = R"({
  "schemaVersion": "0.1.0",
  "records": [
    {
      "schemaVersion": "0.1.0",
      "authority": {
        "schemaVersion": "0.1.0",
        "journeyId": "journey-1",
        "runId": "run-1",
        "turnId": "turn-1",
        "threadId": "thread-1",
        "generation": 3,
        "piSessionId": "session-1",
        "ostrelConversationId": "conv-1",
        "harnessUserMessageId": "user-msg-1",
        "harnessAssistantMessageId": "assistant-msg-1"
      },
      "phase": "terminal_durable",
      "terminalOutcome": "completed",
      "terminalEvidence": {
        "capturedAt": "2026-01-02T03:04:09.000Z",
        "piExecution": {
          "userEntryId": "u1",
          "assistantEntryId": "a1",
          "leafEntryId": "l1",
          "entryCount": 4,
          "assistantText": "Hello",
          "assistantTextTruncated": false,
          "startedAt": "2026-01-02T03:04:06.000Z",
          "committedAt": "2026-01-02T03:04:08.000Z"
        },
        "providerFailure": {
          "message": "rate limit",
          "truncated": true
        }
      },
      "cancellationIntent": "none",
      "recoveryDisposition": "resume_projection",
      "revision": 2,
      "createdAt": "2026-01-02T03:04:05.678Z",
      "updatedAt": "2026-01-02T03:04:10.000Z",
      "lastReceipt": {
        "receiptId": "terminal-run-1-completed",
        "expectedPhase": "admitted",
        "nextPhase": "terminal_durable",
        "terminalOutcome": "completed",
        "terminalEvidenceDigest": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "cancellationIntent": null
      }
    }
  ],
  "savedAt": "2026-01-02T03:04:11.000Z"
})";

// The inner braces make a list of one record, so tests can reach it as records[0].
TurnJournalDocument sample_document() {
  return {"0.1.0", {sample_record()}, "2026-01-02T03:04:11.000Z"};
}

// Three separate checks: the written bytes, the parsed values, and the bytes written again from
// those values. The last one would catch a reader that loses or alters something the writer puts
// out.
TEST(TurnJournalRecordsTest, FileFormMatchesTheLayoutAndRoundTripsByteForByte) {
  const std::string text = serialize_turn_journal_document(sample_document());
  EXPECT_EQ(text, kGoldenDocument);
  auto parsed = parse_turn_journal_document(text);
  ASSERT_TRUE(parsed) << parsed.error().code << " " << parsed.error().context;
  EXPECT_EQ(*parsed, sample_document());
  EXPECT_EQ(serialize_turn_journal_document(*parsed), text);
}

TEST(TurnJournalRecordsTest, AbsentValuesAndEmptyRecords) {
  // An empty record list stays on one line as [] instead of being opened over two lines.
  EXPECT_EQ(serialize_turn_journal_document({"0.1.0", {}, "t"}),
            "{\n  \"schemaVersion\": \"0.1.0\",\n  \"records\": [],\n  \"savedAt\": \"t\"\n}");

  // Clearing the optionals must leave their keys in place with null values. The brace after the
  // last null also shows that lastReceipt closes the record.
  TurnJournalRecord fresh = sample_record();
  fresh.phase = TurnJournalPhase::admitted;
  fresh.terminal_outcome.reset();
  fresh.terminal_evidence.reset();
  fresh.last_receipt.reset();
  std::string compact;
  write_turn_journal_record_compact(fresh, compact);
  EXPECT_NE(compact.find(R"("terminalOutcome":null,"terminalEvidence":null,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("lastReceipt":null})"), std::string::npos);
  // This works only because the evidence was reset: its failure message "rate limit" holds a space
  // of its own, and no other sample string does.
  EXPECT_EQ(compact.find(' '), std::string::npos);

  // The two nested optionals differ when absent: piExecution is written as null, while
  // providerFailure is left out altogether. Digests are taken over this text, so the difference
  // matters.
  TurnTerminalEvidence bare;
  bare.captured_at = "c";
  std::string evidence;
  write_turn_terminal_evidence_compact(bare, evidence);
  EXPECT_EQ(evidence, R"({"capturedAt":"c","piExecution":null})");
}

TEST(TurnJournalRecordsTest, OutputTextsAreNeverWrittenNorDigested) {
  TurnTerminalEvidence with_output = sample_evidence();
  with_output.stdout_text = "out";
  with_output.stderr_text = "err";
  with_output.stdout_truncated = true;
  std::string compact;
  write_turn_terminal_evidence_compact(with_output, compact);
  // rfind with position 0 can match only at the start, so this is a prefix test: capturedAt comes
  // first, with no output key before it.
  EXPECT_EQ(compact.rfind(R"({"capturedAt":)", 0), 0u);
  // One search covers both the value "out" and a key such as "stdout". The stderr text is covered
  // by the digest comparison that follows, since it would change the hashed bytes.
  EXPECT_EQ(compact.find("out"), std::string::npos);
  EXPECT_EQ(turn_terminal_evidence_digest(with_output),
            turn_terminal_evidence_digest(sample_evidence()));
  // Ties the digest to the exact compact bytes. A change in key order, escaping or the handling of
  // absent values would therefore give the same evidence another digest.
  EXPECT_EQ(turn_terminal_evidence_digest(sample_evidence()), support::sha256_hex(compact));

  TurnJournalDocument document = sample_document();
  document.records[0].terminal_evidence = with_output;
  auto read_back = parse_turn_journal_document(serialize_turn_journal_document(document));
  ASSERT_TRUE(read_back);
  // Equality with the plain sample holds because the fields that were not written come back as
  // empty strings and false.
  EXPECT_EQ(read_back->records[0].terminal_evidence, sample_evidence());
}

TEST(TurnJournalRecordsTest, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  TurnTerminalEvidence e = sample_evidence();
  e.provider_failure.reset();
  e.pi_execution->assistant_text = "a\nb\tc\x1f/\"\\\x7f\xc3\xa9";
  std::string compact;
  write_turn_terminal_evidence_compact(e, compact);
  // The expected text is split in two because a raw literal would keep \x7f as four characters.
  // The second, ordinary literal supplies the real bytes and the closing quote.
  EXPECT_NE(compact.find(R"("assistantText":"a\nb\tc\u001f/\"\\)"
                         "\x7f\xc3\xa9\""),
            std::string::npos)
      << compact;
}

TEST(TurnJournalRecordsTest, AuthorityWriterIsCompactAndReadsBack) {
  std::string out;
  write_turn_journal_authority(sample_authority(), out);
  // Adjacent literals join into one string, so the line breaks here are not part of the expected
  // text. The keys follow the declared member order.
  EXPECT_EQ(
      out, R"({"schemaVersion":"0.1.0","journeyId":"journey-1","runId":"run-1",)"
           R"("turnId":"turn-1","threadId":"thread-1","generation":3,)"
           R"("piSessionId":"session-1","ostrelConversationId":"conv-1",)"
           R"("harnessUserMessageId":"user-msg-1","harnessAssistantMessageId":"assistant-msg-1"})");
  auto back = read_turn_journal_authority(json::parse(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_authority());
}

// The same outcome has two spellings, "SpawnFailed" for display and "spawn_failed" in JSON, and
// they are not interchangeable.
TEST(TurnJournalRecordsTest, DisplayNamesAndSpellings) {
  EXPECT_EQ(display_name(TurnTerminalOutcome::spawn_failed), "SpawnFailed");
  EXPECT_EQ(display_name(TurnTerminalOutcome::process_died), "ProcessDied");
  EXPECT_EQ(to_json_name(TurnJournalPhase::outbox_enqueued), "outbox_enqueued");
  EXPECT_EQ(to_json_name(TurnRecoveryDisposition::resume_outbox), "resume_outbox");
}

// The golden document with one textual change applied.
std::string golden_with(std::string_view from, std::string_view to) {
  std::string text(kGoldenDocument);
  // Only the first occurrence is replaced, so a fragment must be specific enough to hit the
  // intended key. If it is not found, the test is marked failed and the text returned unchanged,
  // since replace would throw on npos.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(TurnJournalRecordsTest, FileReaderRefusals) {
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view code;
  };
  // Some codes depend on which check wins. Renaming savedAt gives an unknown key and also a
  // missing one, and the unknown key is reported. A repeated key is refused even with an equal
  // value. 1.0 and 1e3 are whole but written as floating point, so they have the wrong type, as
  // does 18446744073709551616, which is 2^64 and one past the largest 64-bit value. The last case
  // closes the document early and leaves text behind it.
  const std::vector<Case> cases = {
      {R"("savedAt")", R"("savedat")", "json_unknown_key"},
      {R"("revision": 2,)", R"("revision": 2, "Revision": 2,)", "json_unknown_key"},
      {R"("cancellationIntent": null)", R"("cancellationIntent": null, "extra": 1)",
       "json_unknown_key"},
      {R"("truncated": true)", R"("truncated": true, "stdout": "")", "json_unknown_key"},
      {R"("phase": "terminal_durable",)",
       R"("phase": "terminal_durable", "phase": "terminal_durable",)", "json_duplicate_key"},
      {R"("runId": "run-1",)", R"("runId": "run-1", "runId": "run-1",)", "json_duplicate_key"},
      {R"("phase": "terminal_durable")", R"("phase": "Terminal_durable")", "json_bad_value"},
      {R"("phase": "terminal_durable")", R"("phase": null)", "json_wrong_type"},
      {R"("phase": "terminal_durable")", R"("phase": {"terminal_durable": 1})", "json_bad_value"},
      {R"("phase": "terminal_durable")", R"("phase": {})", "json_bad_value"},
      {R"("cancellationIntent": "none")", R"("cancellationIntent": null)", "json_wrong_type"},
      {R"("revision": 2)", R"("revision": -1)", "json_wrong_type"},
      {R"("revision": 2)", R"("revision": 1.0)", "json_wrong_type"},
      {R"("revision": 2)", R"("revision": 1e3)", "json_wrong_type"},
      {R"("revision": 2)", R"("revision": "2")", "json_wrong_type"},
      {R"("revision": 2)", R"("revision": 18446744073709551616)", "json_wrong_type"},
      {R"("generation": 3)", R"("generation": null)", "json_wrong_type"},
      {R"("assistantTextTruncated": false)", R"("assistantTextTruncated": null)",
       "json_wrong_type"},
      {R"("message": "rate limit",)", R"("message": "rate limit")", "json_syntax"},
      {R"(,
          "truncated": true)",
       "", "json_missing_key"},
      {R"("savedAt": "2026-01-02T03:04:11.000Z")", R"("savedAt": "x"} x)", "json_syntax"},
  };
  // An accepted text ends the test, as there is no error to read. A wrong code is only recorded,
  // so the remaining cases still run.
  for (const Case& c : cases) {
    auto parsed = parse_turn_journal_document(golden_with(c.from, c.to));
    ASSERT_FALSE(parsed) << c.to;
    EXPECT_EQ(parsed.error().code, c.code) << c.to << " -> " << parsed.error().context;
  }
}

TEST(TurnJournalRecordsTest, FileReaderAcceptances) {
  // These are the near neighbours of the refusals: the object form of an enumerated value needs
  // null inside it, and 18446744073709551615 is 2^64 - 1, the largest revision that fits.
  // assistantTextTruncated may be left out, although null is refused for it.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"("phase": "terminal_durable")", R"("phase": {"terminal_durable": null})"},
      {R"("revision": 2)", R"("revision": 18446744073709551615)"},
      {R"("assistantTextTruncated": false,)", ""},
      {R"("capturedAt")", R"("stdout": "o", "stderr": "e", "capturedAt")"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto parsed = parse_turn_journal_document(golden_with(cases[i].first, cases[i].second));
    // The streamed parts are evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(parsed) << cases[i].second << " " << parsed.error().code << " "
                        << parsed.error().context;
  }
  // Space, tab, carriage return and newline are all the white space JSON allows; each is tried
  // before and after the document.
  EXPECT_TRUE(parse_turn_journal_document(" \t\r\n" + std::string(kGoldenDocument) + "\n \t\r"));
  // The file's evidence output keys are read, then dropped by the next write.
  auto with_output =
      parse_turn_journal_document(golden_with(R"("capturedAt")", R"("stdout": "o", "capturedAt")"));
  ASSERT_TRUE(with_output);
  EXPECT_EQ(with_output->records[0].terminal_evidence->stdout_text, "o");
  EXPECT_EQ(serialize_turn_journal_document(*with_output), kGoldenDocument);
}

// Starts from the full record and compares null with a missing key, which must give equal records.
// For the receipt, the golden text already holds the null case, so only the missing key is tried.
TEST(TurnJournalRecordsTest, OptionalKeysMissingOrNullAreAbsent) {
  const json full = json::parse(kGoldenDocument)["records"][0];
  json nulls = full;
  nulls["terminalOutcome"] = nullptr;
  nulls["terminalEvidence"] = nullptr;
  nulls["lastReceipt"] = nullptr;
  nulls["phase"] = "admitted";
  json missing = nulls;
  missing.erase("terminalOutcome");
  missing.erase("terminalEvidence");
  missing.erase("lastReceipt");
  auto a = read_turn_journal_record(nulls);
  auto b = read_turn_journal_record(missing);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->terminal_outcome || a->terminal_evidence || a->last_receipt);

  json receipt = full;
  receipt["lastReceipt"].erase("cancellationIntent");
  auto c = read_turn_journal_record(receipt);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->last_receipt->cancellation_intent);
}

TEST(TurnJournalRecordsTest, RecordAndDocumentArrayForms) {
  const json object = json::parse(kGoldenDocument)["records"][0];
  json record = json::array();
  // The keys are listed by hand because nlohmann::json iterates an object in alphabetical order,
  // while the array form depends on declared order. Nested values stay objects, so the two forms
  // can be mixed.
  for (std::string_view key : {"schemaVersion", "authority", "phase", "terminalOutcome",
                               "terminalEvidence", "cancellationIntent", "recoveryDisposition",
                               "revision", "createdAt", "updatedAt", "lastReceipt"}) {
    record.push_back(object.at(std::string(key)));
  }
  auto from_array = read_turn_journal_record(record);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, sample_record());
  // The count must be exactly eleven. Index 10 is lastReceipt, which may be missing from an object
  // but not from an array, and an extra null is refused too.
  json ten = record;
  ten.erase(10);
  json twelve = record;
  twelve.push_back(nullptr);
  EXPECT_FALSE(read_turn_journal_record(ten));
  EXPECT_FALSE(read_turn_journal_record(twelve));

  // Here the document is an array of three values and its record an array as well, this time read
  // from text.
  const std::string document = "[\"0.1.0\", [" + record.dump() + "], \"2026-01-02T03:04:11.000Z\"]";
  auto parsed = parse_turn_journal_document(document);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sample_document());
}

TEST(TurnJournalRecordsTest, EvidenceDefaultsAndArrayForms) {
  auto only_captured = read_turn_terminal_evidence(json{{"capturedAt", "c"}});
  ASSERT_TRUE(only_captured);
  TurnTerminalEvidence expected;
  expected.captured_at = "c";
  EXPECT_EQ(*only_captured, expected);
  // The output keys may be left out, but when given they need their real type: null is not a
  // string and 0 is not a boolean.
  EXPECT_FALSE(read_turn_terminal_evidence(json{{"capturedAt", "c"}, {"stdout", nullptr}}));
  EXPECT_FALSE(read_turn_terminal_evidence(json{{"capturedAt", "c"}, {"stderrTruncated", 0}}));

  // Positions follow the struct: two texts, two flags, the capture time, then piExecution. Six
  // values are enough because a trailing providerFailure may be left off; the seventh supplies it,
  // itself in array form.
  const json six = json::array({"o", "e", true, false, "c", nullptr});
  auto from_six = read_turn_terminal_evidence(six);
  ASSERT_TRUE(from_six);
  EXPECT_EQ(from_six->stdout_text, "o");
  EXPECT_TRUE(from_six->stdout_truncated);
  EXPECT_FALSE(from_six->provider_failure);
  json seven = six;
  seven.push_back(json::array({"m", false}));
  auto from_seven = read_turn_terminal_evidence(seven);
  ASSERT_TRUE(from_seven);
  EXPECT_EQ(from_seven->provider_failure, (TurnProviderFailureEvidence{"m", false}));
  // Erasing index 5 drops piExecution, which the array form requires at least as null even though
  // the object form may omit it. So six and seven are the accepted lengths, with five and eight
  // just outside.
  json five = six;
  five.erase(5);
  json eight = seven;
  eight.push_back(nullptr);
  EXPECT_FALSE(read_turn_terminal_evidence(five));
  EXPECT_FALSE(read_turn_terminal_evidence(eight));

  // A provider failure must state its truncated flag, unlike piExecution, where the flag has a
  // default.
  EXPECT_FALSE(read_turn_terminal_evidence(
      json{{"capturedAt", "c"}, {"providerFailure", json{{"message", "m"}}}}));
  // The output keys belong to the evidence itself; one level down, inside piExecution, the same
  // key is unknown.
  json pi = json::parse(kGoldenDocument)["records"][0]["terminalEvidence"];
  pi["piExecution"]["stdout"] = "";
  EXPECT_FALSE(read_turn_terminal_evidence(pi));
}

TEST(TurnJournalRecordsTest, AuthorityReader) {
  std::string out;
  write_turn_journal_authority(sample_authority(), out);
  const json object = json::parse(out);
  // The suffix in 3u makes an unsigned JSON number, the kind the parser produces for a
  // non-negative integer, so the array matches what parsed text would hold.
  const json array = json::array({"0.1.0", "journey-1", "run-1", "turn-1", "thread-1", 3u,
                                  "session-1", "conv-1", "user-msg-1", "assistant-msg-1"});
  auto from_array = read_turn_journal_authority(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, sample_authority());
  json nine = array;
  nine.erase(9);
  json eleven = array;
  eleven.push_back("x");
  EXPECT_FALSE(read_turn_journal_authority(nine));
  EXPECT_FALSE(read_turn_journal_authority(eleven));

  // Content is the store's to judge: generation 0 and empty ids decode.
  json lax = object;
  lax["generation"] = 0u;
  lax["runId"] = "";
  EXPECT_TRUE(read_turn_journal_authority(lax));

  // An authority with one additional member is refused, even when that member is an empty object.
  json run_authority = object;
  run_authority["correlation"] = json::object();
  EXPECT_EQ(read_turn_journal_authority(run_authority).error().code, "json_unknown_key");
  // The number type decides, not the value: 1.0 and 1e3 are whole but stored as floating point,
  // and a quoted number is not converted.
  for (const json& generation : {json(-1), json(1.0), json(1e3), json("3"), json(nullptr)}) {
    json bad = object;
    bad["generation"] = generation;
    EXPECT_FALSE(read_turn_journal_authority(bad)) << generation.dump();
  }
  json missing = object;
  missing.erase("harnessAssistantMessageId");
  EXPECT_EQ(read_turn_journal_authority(missing).error().code, "json_missing_key");
  // A plain string has no keys to complain about, so the error names the type that was expected.
  EXPECT_EQ(read_turn_journal_authority(json("x")).error().context, "struct TurnJournalAuthority");
}

// Two optional keys are left out, and the evidence carries output text, which requests may bring
// in although the journal does not write it.
json sample_request() {
  return json{{"expectedRevision", 1u},
              {"expectedPhase", "running"},
              {"nextPhase", "terminal_durable"},
              {"receiptId", "r-1"},
              {"terminalOutcome", "cancelled"},
              {"terminalEvidence", json{{"capturedAt", "c"}, {"stdout", "o"}}}};
}

TEST(TurnJournalRecordsTest, RequestReader) {
  auto request = read_turn_transition_request(sample_request());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->expected_revision, 1u);
  EXPECT_EQ(request->next_phase, TurnJournalPhase::terminal_durable);
  EXPECT_EQ(request->terminal_outcome, TurnTerminalOutcome::cancelled);
  // The output text survives reading, so it is available in memory until the record is written.
  EXPECT_EQ(request->terminal_evidence->stdout_text, "o");
  EXPECT_FALSE(request->cancellation_intent);

  json nulls = sample_request();
  nulls["cancellationIntent"] = nullptr;
  nulls["recoveryDisposition"] = nullptr;
  EXPECT_EQ(read_turn_transition_request(nulls).value(), *request);

  // All eight positions are present, with null for the two optional values the object form
  // omitted. The result must equal the one read from the object.
  const json array = json::array({1u, "running", "terminal_durable", "r-1", "cancelled",
                                  json{{"capturedAt", "c"}, {"stdout", "o"}}, nullptr, nullptr});
  EXPECT_EQ(read_turn_transition_request(array).value(), *request);

  struct Case {
    const char* key;
    json value;
  };
  // Each entry spoils one key of a request that is otherwise accepted, so that key must be the
  // cause of the refusal. Spellings are exact: neither other capitals nor "spawnFailed" will do
  // for "spawn_failed".
  const std::vector<Case> bad = {
      {"expectedRevision", -1},
      {"expectedRevision", 1.5},
      {"expectedRevision", 1e3},
      {"expectedRevision", "1"},
      {"expectedRevision", nullptr},
      {"nextPhase", "Running"},
      {"receiptId", 7},
      {"terminalOutcome", "spawnFailed"},
      {"cancellationIntent", "Requested"},
      {"recoveryDisposition", "resume"},
      {"terminalEvidence", "text"},
      {"extraKey", 1},
  };
  for (const Case& c : bad) {
    json value = sample_request();
    // Assignment adds the key when the sample lacks it, which is how the two omitted optionals and
    // extraKey come into play.
    value[c.key] = c.value;
    EXPECT_FALSE(read_turn_transition_request(value)) << c.key << " " << c.value.dump();
  }
  json missing = sample_request();
  missing.erase("receiptId");
  EXPECT_EQ(read_turn_transition_request(missing).error().code, "json_missing_key");
  for (const json& other : {json(nullptr), json("x"), json(3)}) {
    auto refused = read_turn_transition_request(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, "struct TurnTransitionRequest");
  }
  // For a nested value the error names the inner type, not the request. A substring search is used
  // so that the context may carry more than that name, such as a path.
  json evidence_wrong = sample_request();
  evidence_wrong["terminalEvidence"] = 5;
  EXPECT_NE(read_turn_transition_request(evidence_wrong)
                .error()
                .context.find("struct TurnTerminalEvidence"),
            std::string::npos);
}

}  // namespace
}  // namespace tesselin::turn_journal
