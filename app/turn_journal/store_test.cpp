/*
 * Exercises the journal store against real files in a temporary folder, from reading a missing or
 * broken file to making room, admitting, transitioning and locking. Most tests seed a file by
 * serializing hand-built records, run one store call, then load the file again and compare
 * records, error codes or raw bytes. Time comes from a clock that the tests move by hand, so
 * stamps and ties are exact. The retirement choice is also checked directly on vectors, without a
 * file, and one test runs two writer threads over a shared lock state.
 */
#include "turn_journal/store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Time stands still here until a test moves it, so two admissions in a row share one millisecond
// and a saved stamp can be compared as literal text.
class StepClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_.load()));
  }
  void advance(std::int64_t ms) { millis_ += ms; }

 private:
  // The start is 2025-01-01T00:00:00.000Z in milliseconds since the Unix epoch, the stamp that the
  // savedAt checks expect. It is atomic because the concurrency test hands one clock to two
  // threads.
  std::atomic<std::int64_t> millis_{1'735'689'600'000};
};

// The turn, user and assistant ids derive from the run id, so two calls with the same arguments
// give equal authorities. The idempotent admission relies on that, and a conflict needs a field
// changed by hand.
TurnJournalAuthority authority(const std::string& run, const std::string& thread = "thread-1") {
  return TurnJournalAuthority{
      "0.1.0", "travel",    run,           "turn-" + run, thread,
      1,       "session-1", "companion-1", "user-" + run, "assistant-" + run};
}

// A record as the journal would hold it; `created` orders it.
TurnJournalRecord record(const std::string& run, TurnJournalPhase phase, int created,
                         std::optional<TurnTerminalOutcome> outcome = std::nullopt,
                         const std::string& thread = "thread-1") {
  TurnJournalRecord r;
  r.schema_version = "0.1.0";
  r.authority = authority(run, thread);
  r.phase = phase;
  // An interrupted record counts as ended only when the caller passes an outcome; without one it
  // carries neither outcome nor evidence. Admitted and running records get neither, even if an
  // outcome is passed.
  const bool terminal = phase != TurnJournalPhase::admitted && phase != TurnJournalPhase::running &&
                        (phase != TurnJournalPhase::interrupted || outcome);
  if (terminal) {
    // Cancelled is the default because a completed outcome changes what may be retired: the tests
    // below expect completed records short of settled to stay, so those pass completed explicitly.
    r.terminal_outcome = outcome.value_or(TurnTerminalOutcome::cancelled);
    TurnTerminalEvidence evidence;
    evidence.captured_at = "2025-01-01T00:00:00.000Z";
    r.terminal_evidence = evidence;
  }
  r.revision = 2;
  auto two = [](int n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); };
  // `created` is a count of seconds after midnight: 90 gives 00:01:30. It must stay below 3600, as
  // the hour is fixed and the minutes have two digits.
  const std::string stamp =
      "2025-01-01T00:" + two(created / 60) + ":" + two(created % 60) + ".000Z";
  r.created_at = r.updated_at = stamp;
  return r;
}

// The savedAt here is an hour ahead of the test clock, so a save that stamps the time itself can
// be told from one that keeps the given value.
TurnJournalDocument document(std::vector<TurnJournalRecord> records) {
  return TurnJournalDocument{"0.1.0", std::move(records), "2025-01-01T01:00:00.000Z"};
}

bool has_run(const TurnJournalDocument& d, const std::string& run) {
  for (const auto& r : d.records) {
    if (r.authority.run_id == run) return true;
  }
  return false;
}

class TurnJournalStore : public ::testing::Test {
 protected:
  // Writes the bytes directly, past the store's own save, so nothing is retired or stamped and the
  // seeded file holds exactly the records given.
  void write(const TurnJournalDocument& d) {
    fs::create_directories(path.parent_path());
    write_text(path, serialize_turn_journal_document(d));
  }
  // A failed load marks the test as failed but still returns an empty document, so the caller's
  // later checks run. The message reads the error only when the check fails, since a good result
  // has none to show.
  TurnJournalDocument load_ok() {
    auto d = load_turn_journal(path, clock);
    EXPECT_TRUE(d.has_value()) << d.error().code << " " << d.error().context;
    return d.value_or(TurnJournalDocument{});
  }
  std::string load_code() {
    auto d = load_turn_journal(path, clock);
    return d ? "ok" : d.error().code;
  }

  TempFolder tmp;
  // Built from `tmp`, so it must be declared after it: members are initialized in declaration
  // order. The parent folder does not exist yet, and tests that write the file themselves create
  // it first.
  fs::path path = tmp / "turn-journal" / "travel.json";
  StepClock clock;
};

TEST_F(TurnJournalStore, MissingFileIsTheEmptyJournalAndWritesNothing) {
  auto d = load_ok();
  EXPECT_EQ(d.schema_version, "0.1.0");
  EXPECT_TRUE(d.records.empty());
  EXPECT_EQ(d.saved_at, "2025-01-01T00:00:00.000Z");
  // Even the folder must be absent, which is stricter than checking for the file.
  EXPECT_FALSE(fs::exists(tmp / "turn-journal"));
}

TEST_F(TurnJournalStore, EntriesThatAreNotAPlainBoundedFileAreInvalid) {
  // Makes a folder where the file belongs, and with it the parent that the link and the padded
  // file need later. The remove that follows takes away just the empty inner folder.
  fs::create_directories(path);
  EXPECT_EQ(load_code(), "turn_journal_invalid") << "folder";
  fs::remove(path);

  // The link's target is a valid journal, so a refusal can come only from the entry being a link
  // and not from what it holds.
  write_text(tmp / "elsewhere.json", serialize_turn_journal_document(document({})));
  fs::create_symlink(tmp / "elsewhere.json", path);
  EXPECT_EQ(load_code(), "turn_journal_invalid") << "link";
  fs::remove(path);

  // White space after the document is allowed, so padding reaches the bound exactly.
  std::string text =
      serialize_turn_journal_document(document({record("run-1", TurnJournalPhase::running, 1)}));
  text.resize(kTurnJournalMaxBytes, ' ');
  write_text(path, text);
  EXPECT_EQ(load_ok().records.size(), 1u);
  write_text(path, text + " ");
  EXPECT_EQ(load_code(), "turn_journal_invalid") << "one byte over";
}

TEST_F(TurnJournalStore, BrokenContentsAreRefusedWithTheirCodes) {
  const std::string valid =
      serialize_turn_journal_document(document({record("run-1", TurnJournalPhase::running, 1)}));
  // Starts each case from a fresh copy of the one-record document, so a refusal is due to the one
  // change made. Serializing must not validate, or the broken text could not be produced.
  auto with = [&](auto change) {
    TurnJournalDocument d = document({record("run-1", TurnJournalPhase::running, 1)});
    change(d);
    return serialize_turn_journal_document(d);
  };
  std::string unknown_record_key = valid;
  // The first "phase" key lies inside the record, so this adds the unknown key at record level.
  // The next one goes right after the opening brace, at document level.
  unknown_record_key.insert(unknown_record_key.find("\"phase\""), "\"extra\": 1, ");
  std::string unknown_document_key = valid;
  unknown_document_key.insert(1, "\"extra\": 1,");

  const std::pair<std::string, const char*> cases[] = {
      {with([](auto& d) { d.records.push_back(record("run-1", TurnJournalPhase::settled, 2)); }),
       "turn_journal_invalid"},
      {with([](auto& d) { d.records[0].terminal_outcome = TurnTerminalOutcome::completed; }),
       "turn_journal_invalid"},
      {with([](auto& d) {
         d.records[0] = record("run-1", TurnJournalPhase::settled, 1);
         d.records[0].terminal_evidence->captured_at = " ";
       }),
       "turn_journal_invalid"},
      {with([](auto& d) { d.records[0].revision = 0; }), "turn_journal_invalid"},
      {with([](auto& d) { d.records[0].schema_version = "0.2.0"; }), "turn_journal_invalid"},
      {with([](auto& d) { d.schema_version = "0.2.0"; }), "turn_journal_invalid"},
      {with([](auto& d) {
         // Adds 64 records to the one already there, making 65, one over the bound. Run ids stay
         // distinct, so the count is the rule being broken and not a duplicate.
         for (int i = 2; i <= 65; ++i) {
           d.records.push_back(record("run-" + std::to_string(i), TurnJournalPhase::running, i));
         }
       }),
       "turn_journal_invalid"},
      {with([](auto& d) { d.records[0].authority.generation = 0; }),
       "turn_journal_authority_invalid"},
      {unknown_record_key, "turn_journal_invalid"},
      {unknown_document_key, "turn_journal_invalid"},
      {"{", "turn_journal_invalid"},
      {valid, "ok"},
  };
  fs::create_directories(path.parent_path());
  // The unchanged text closes the list and must load, which shows that the other cases fail
  // through their changes and not through a fault in the base document.
  for (const auto& [text, code] : cases) {
    write_text(path, text);
    EXPECT_EQ(load_code(), code) << text.substr(0, 400);
  }
}

TEST_F(TurnJournalStore, AdmissionIsIdempotentAndRefusesAConflictingAuthority) {
  auto first = admit_turn(path, authority("run-1"), clock);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->phase, TurnJournalPhase::admitted);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->recovery_disposition, TurnRecoveryDisposition::resume_execution);
  const std::string bytes = read_text(path);

  // Moves time on so that a needless second save would stamp another savedAt and show up in the
  // byte comparison.
  clock.advance(5);
  auto again = admit_turn(path, authority("run-1"), clock);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read_text(path), bytes);

  TurnJournalAuthority other = authority("run-1");
  other.turn_id = "turn-other";
  EXPECT_EQ(admit_turn(path, other, clock).error().code, "turn_journal_authority_conflict");

  TurnJournalAuthority broken = authority("run-2");
  broken.generation = 0;
  EXPECT_EQ(admit_turn(path, broken, clock).error().code, "turn_journal_authority_invalid");
  EXPECT_EQ(load_ok().records.size(), 1u);
}

TEST_F(TurnJournalStore, SameMillisecondAdmissionsAreOrderedByRunId) {
  // run-b goes in first and the clock does not move, so finding run-a in front shows that the run
  // id breaks the tie, not the order of admission.
  ASSERT_TRUE(admit_turn(path, authority("run-b"), clock));
  ASSERT_TRUE(admit_turn(path, authority("run-a", "thread-2"), clock));
  auto d = load_ok();
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records[0].authority.run_id, "run-a");
  EXPECT_EQ(d.records[1].authority.run_id, "run-b");
}

TEST_F(TurnJournalStore, SixtyFifthAdmissionRetiresTheOldestSettledRecord) {
  std::vector<TurnJournalRecord> records;
  for (int i = 0; i < 62; ++i) {
    records.push_back(record("done-" + std::to_string(i), TurnJournalPhase::terminal_durable,
                             i + 10, TurnTerminalOutcome::completed));
  }
  // These two bring the file to 64 records, so the new run would be the 65th. Both are younger
  // than the 62 completed ones (80 and 90 seconds against 10 to 71), so one of them going shows
  // that phase counts before age.
  records.push_back(record("settled-late", TurnJournalPhase::settled, 90));
  records.push_back(record("settled-early", TurnJournalPhase::settled, 80));
  write(document(records));
  ASSERT_TRUE(admit_turn(path, authority("run-new"), clock));
  auto d = load_ok();
  EXPECT_EQ(d.records.size(), 64u);
  EXPECT_FALSE(has_run(d, "settled-early"));
  EXPECT_TRUE(has_run(d, "settled-late"));
  EXPECT_TRUE(has_run(d, "run-new"));
}

TEST_F(TurnJournalStore, AnUnfinishedTurnOfTheSameThreadMakesRoom) {
  std::vector<TurnJournalRecord> records;
  for (int i = 0; i < 62; ++i) {
    records.push_back(record("done-" + std::to_string(i), TurnJournalPhase::projected, i + 10,
                             TurnTerminalOutcome::completed));
  }
  // The running turn is a second older than the admitted one but belongs to thread-2. The new run
  // is on thread-1, so only older-run may give way.
  records.push_back(record("other-thread", TurnJournalPhase::running, 1, {}, "thread-2"));
  records.push_back(record("older-run", TurnJournalPhase::admitted, 2));
  write(document(records));
  ASSERT_TRUE(admit_turn(path, authority("run-new"), clock));
  auto d = load_ok();
  EXPECT_FALSE(has_run(d, "older-run"));
  EXPECT_TRUE(has_run(d, "other-thread"));
}

TEST_F(TurnJournalStore, FullWhenNothingMayBeRetiredAndTheFileIsUntouched) {
  std::vector<TurnJournalRecord> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back(record("done-" + std::to_string(i), TurnJournalPhase::terminal_durable,
                             i + 10, TurnTerminalOutcome::completed));
  }
  // The busy runs sit on thread-2 to thread-5, none on the new run's thread-1, and the other 60
  // are completed but not settled. All 64 must stay, so the admission has to fail.
  for (int i = 0; i < 4; ++i) {
    records.push_back(record("busy-" + std::to_string(i), TurnJournalPhase::running, i, {},
                             "thread-" + std::to_string(i + 2)));
  }
  write(document(records));
  const std::string before = read_text(path);
  auto admitted = admit_turn(path, authority("run-new"), clock);
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error().code, "turn_journal_full");
  EXPECT_EQ(read_text(path), before);
}

TEST(TurnJournalRetirement, PicksByRankThenAgeAndProtectsTheWrittenRun) {
  using P = TurnJournalPhase;
  const auto completed = TurnTerminalOutcome::completed;
  const TurnAdmissionContext same_thread{"travel", "thread-1"};
  // Ages run against the expected ranks: the admitted record is almost the oldest yet goes last.
  // The two settled ones share second 6 and are listed b before a, so the run id must decide. The
  // completed one is the oldest of all and is still never picked.
  std::vector<TurnJournalRecord> records = {
      record("admitted", P::admitted, 1),       record("durable", P::terminal_durable, 2),
      record("projected", P::projected, 3),     record("enqueued", P::outbox_enqueued, 4),
      record("interrupted", P::interrupted, 5), record("settled-b", P::settled, 6),
      record("settled-a", P::settled, 6),       record("kept", P::projected, 0, completed),
  };
  const char* order[] = {"settled-a", "settled-b", "interrupted", "enqueued",
                         "projected", "durable",   "admitted"};
  // Removes each pick before asking again, so every round shows the next choice among those left.
  // After seven rounds just the completed record remains, and the answer must be none.
  for (const char* expected : order) {
    auto picked = pick_retirable_turn_record(records, "none", &same_thread);
    ASSERT_TRUE(picked.has_value()) << expected;
    EXPECT_EQ(records[*picked].authority.run_id, expected);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(*picked));
  }
  EXPECT_EQ(pick_retirable_turn_record(records, "none", &same_thread), std::nullopt);

  // A transition has no admission context and never retires unfinished turns; the run
  // being written is never retired.
  std::vector<TurnJournalRecord> unfinished = {
      record("a", P::admitted, 1), record("b", P::running, 2), record("c", P::settled, 3)};
  EXPECT_EQ(pick_retirable_turn_record(unfinished, "c", nullptr), std::nullopt);
  // Exact ties keep the earlier record.
  std::vector<TurnJournalRecord> twins = {record("x", P::settled, 1), record("x", P::settled, 1)};
  EXPECT_EQ(pick_retirable_turn_record(twins, "none", nullptr), 0u);
}

TEST_F(TurnJournalStore, OversizedJournalRetiresTheOldestUntilItFits) {
  // Control characters are written as six-byte escapes, so each record is about 384 KiB.
  std::vector<TurnJournalRecord> records;
  for (int i = 0; i < 24; ++i) {
    TurnJournalRecord r = record("big-" + std::to_string(i), TurnJournalPhase::settled, i);
    TurnPiExecutionEvidence pi;
    pi.user_entry_id = pi.assistant_entry_id = pi.leaf_entry_id = "entry-1";
    pi.entry_count = 1;
    // 65,536 characters at six bytes each are 393,216 bytes. Twenty-four such texts come to
    // 9,437,184, over the bound of 8,388,608, while 24 records are far below the count bound, so
    // size alone forces the retiring.
    pi.assistant_text.assign(65'536, '\x01');
    pi.started_at = pi.committed_at = "2025-01-01T00:00:00.000Z";
    r.terminal_evidence->pi_execution = pi;
    records.push_back(std::move(r));
  }
  TurnJournalDocument d = document(records);
  ASSERT_GT(serialize_turn_journal_document(d).size(), kTurnJournalMaxBytes);
  // Names the oldest record as the one being written. By age it would go first, so its survival
  // and the loss of big-1 show the protection at work.
  ASSERT_TRUE(persist_turn_journal(path, d, "big-0", std::nullopt, clock));
  EXPECT_LE(fs::file_size(path), kTurnJournalMaxBytes);
  const auto kept = load_ok();
  ASSERT_LT(kept.records.size(), 24u);
  // At most 21 texts of this size fit the byte bound, so at least three records must go. The floor
  // of 20 leaves one record of slack while still catching a save that retires far too many.
  EXPECT_GE(kept.records.size(), 20u);
  EXPECT_TRUE(has_run(kept, "big-0")) << "the run being written stays";
  EXPECT_FALSE(has_run(kept, "big-1"));
  EXPECT_TRUE(has_run(kept, "big-23"));
  EXPECT_EQ(kept.saved_at, "2025-01-01T00:00:00.000Z");
}

TEST_F(TurnJournalStore, AStaleTemporaryFileIsRemovedByTheNextWrite) {
  fs::create_directories(path.parent_path());
  // Leaves what an interrupted save might: a partial temporary file beside the journal. The next
  // save uses the same name, so it must cope with the leftover and let none of it reach the
  // journal.
  write_text(tmp / "turn-journal" / "travel.json.tmp", "half a journal");
  ASSERT_TRUE(admit_turn(path, authority("run-1"), clock));
  EXPECT_FALSE(fs::exists(tmp / "turn-journal" / "travel.json.tmp"));
  EXPECT_EQ(load_ok().records.size(), 1u);
}

TEST_F(TurnJournalStore, ConcurrentTransitionsOfOneJourneyLoseNothing) {
  JourneyProjectionPersistenceState state;
  constexpr int kRunsPerThread = 8;
  // Each thread has its own run prefix, conversation thread and result vector, so what they share
  // is the journal file, the stripe and the clock. Sixteen runs stay below 64, so no record is
  // retired and a missing one means a lost write.
  auto work = [&](const std::string& prefix, std::vector<std::uint64_t>& revisions) {
    for (int i = 0; i < kRunsPerThread; ++i) {
      const TurnJournalAuthority a = authority(prefix + std::to_string(i), prefix);
      {
        // Admission expects its caller to hold the stripe, while the transitions below take it
        // themselves. The inner block releases the guard before they start.
        auto guard = lock_turn_journal_stripe(state, "travel");
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(admit_turn(path, a, clock));
      }
      TurnTransitionRequest start{1,
                                  TurnJournalPhase::admitted,
                                  TurnJournalPhase::running,
                                  "running-" + a.run_id,
                                  {},
                                  {},
                                  {},
                                  {}};
      TurnTransitionRequest stop{2,
                                 TurnJournalPhase::running,
                                 TurnJournalPhase::interrupted,
                                 "stop-" + a.run_id,
                                 {},
                                 {},
                                 {},
                                 {}};
      // Order matters: admission leaves revision 1, the start names 1 and yields 2, and the stop
      // names 2 and yields 3.
      for (const auto& request : {start, stop}) {
        auto moved = transition_turn_journal_record_at(state, path, a, request, clock);
        ASSERT_TRUE(moved.has_value()) << moved.error().code << " " << moved.error().context;
        revisions.push_back(moved->revision);
      }
    }
  };
  std::vector<std::uint64_t> left, right;
  std::thread a([&] { work("left-", left); });
  std::thread b([&] { work("right-", right); });
  a.join();
  b.join();
  for (const auto* revisions : {&left, &right}) {
    // A failed assertion inside the worker ends just that worker, so the count of 16 is checked
    // before the pairs are read.
    ASSERT_EQ(revisions->size(), 2u * kRunsPerThread);
    for (std::size_t i = 0; i < revisions->size(); i += 2) {
      // Revisions count per record: every run sees 2 then 3, however the two threads' writes
      // interleave.
      EXPECT_EQ((*revisions)[i], 2u);
      EXPECT_EQ((*revisions)[i + 1], 3u);
    }
  }
  const auto d = load_ok();
  ASSERT_EQ(d.records.size(), 2u * kRunsPerThread);
  for (const auto& r : d.records) {
    EXPECT_EQ(r.phase, TurnJournalPhase::interrupted) << r.authority.run_id;
    EXPECT_EQ(r.revision, 3u);
  }
}

TEST_F(TurnJournalStore, APoisonedStripeMakesTheJournalUnavailable) {
  JourneyProjectionPersistenceState state;
  try {
    auto guard = state.stripe_for("travel").lock();
    // The exception unwinds through the live guard, and that is what poisons the stripe. Catching
    // it afterwards does not heal the lock, so both the transition and a plain lock attempt must
    // report it.
    throw std::runtime_error("a panic while writing");
  } catch (const std::runtime_error&) {
  }
  TurnTransitionRequest start{
      1, TurnJournalPhase::admitted, TurnJournalPhase::running, "running-run-1", {}, {}, {}, {}};
  auto moved = transition_turn_journal_record_at(state, path, authority("run-1"), start, clock);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code, "turn_journal_unavailable");
  EXPECT_EQ(lock_turn_journal_stripe(state, "travel").error().code, "turn_journal_unavailable");
}

TEST_F(TurnJournalStore, PathChecksTheJourneyIdBeforeTheHome) {
  // This call has two faults, a bad id and a root with no home data folder set up. Getting the
  // id's code shows which is checked first; the second call keeps the root and uses a good id to
  // reach the other error.
  auto bad = turn_journal_path(tmp.path(), "../escape");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "journey_id_invalid");
  EXPECT_FALSE(bad.error().context.empty());
  auto unbound = turn_journal_path(tmp.path(), "travel");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().code, "turn_journal_unavailable");
}

}  // namespace
}  // namespace tesselin::turn_journal
