/*
 * Checks the command table, the argument reader, dialog titles and the dispatcher against a
 * headless shell and fresh managed states. The argument and title tests walk rows of input and
 * compare the exact text, since that text is what the page receives. The dispatcher tests bring
 * small tables of their own and a RecordingReply, which turns an answer given on a pool thread
 * into a future the test can wait for.
 */
#include "desktop/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include "desktop/managed_states.h"
#include "platform/panic_boundary.h"
#include "platform/testing/headless_window_shell.h"

namespace tesselin::desktop {
namespace {

using platform::for_testing::Answer;

// An insert whose `second` is false means the name was already there, so a duplicate row fails and
// is named. Duplicates matter because find_command stops at the first match and the later row
// would never run.
TEST(CommandTable, NamesEachCommandOnceWithItsImplementation) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_FALSE(spec.name.empty());
    EXPECT_NE(spec.run, nullptr) << spec.name;
  }
}

// Echoes the name the arguments were built with, which shows which spec reached the
// implementation.
CommandOutcome answer_name(CommandContext&, const CommandArgs& args) {
  return std::string(args.command());
}

// The shortest and one of the longest names, registered as a test table would hold them.
constexpr CommandSpec kEdgeTable[] = {
    {"install_pi", CommandMode::task, &answer_name},
    {"load_dedicated_journey_conversation_metadata", CommandMode::task, &answer_name},
    {"desktop_close_quits_app", CommandMode::sync, &answer_name},
};

// The near misses differ from a registered name by one byte: one missing, one added, a space at
// either end, or a capital. A lookup that matched prefixes, trimmed or ignored case would fail at
// least one of them.
TEST(FindCommand, MatchesExactlyByteForByte) {
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"install_pi", true},
      {"load_dedicated_journey_conversation_metadata", true},
      {"desktop_close_quits_app", true},
      {"install_pi ", false},
      {"Install_pi", false},
      {" install_pi", false},
      {"install_p", false},                                      // 9 bytes
      {"load_dedicated_journey_conversation_metadatas", false},  // 45 bytes
      {"Load_dedicated_journey_conversation_metadata", false},
      {"desktop_close_quits_ap", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_command(kEdgeTable, c.name) != nullptr, c.found) << '"' << c.name << '"';
  }
  // Registered names only.
  EXPECT_EQ(find_command(command_table(), "no_such_command_here"), nullptr);
  // Proves first that the row exists in the real table. Without this, the two misses below would
  // also pass if the command had been removed.
  ASSERT_NE(find_command(command_table(), "desktop_close_quits_app"), nullptr);
  EXPECT_EQ(find_command(command_table(), "desktop_close_quits_app "), nullptr);
  EXPECT_EQ(find_command(command_table(), "Desktop_close_quits_app"), nullptr);
  // Two spaces are expected: one belongs to the name, the other to the sentence.
  EXPECT_EQ(command_not_found_text("install_pi "), "Command install_pi  not found");
}

// One row of input and its result. `expected` serves both outcomes, and a successful dump lists
// its keys in sorted order because nlohmann::json keeps them so, whatever order they were set in.
struct ArgCase {
  std::string label;
  nlohmann::json args;
  bool bytes = false;
  std::string expected;  // the answer's dump, or the rejection text
};

// Reads "journeyId" (text), "relativePath" (text), "limit" (optional u64), "basePath"
// (optional text), and answers what it read.
CommandOutcome read_arguments(CommandContext&, const CommandArgs& args) {
  // Reading stops at the first failure, so the order of these reads decides which error is seen.
  // With no keys at all, `journeyId` is named although `relativePath` is missing too.
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(journey.error());
  auto relative = args.required<std::string>("relativePath");
  if (!relative) return command_failure(relative.error());
  // Two layers come back. The outer one fails on a value of the wrong kind, such as -1 or 1.5; the
  // inner one is empty when the key is absent or null, which is no error.
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) return command_failure(limit.error());
  auto base = args.optional<std::string>("basePath");
  if (!base) return command_failure(base.error());
  nlohmann::json answer = {{"journeyId", *journey}, {"relativePath", *relative}};
  // `*limit` is the inner optional and `**limit` the number. An empty one is written as null, so
  // the key appears in the answer either way.
  answer["limit"] = *limit ? nlohmann::json(**limit) : nlohmann::json(nullptr);
  answer["basePath"] = *base ? nlohmann::json(**base) : nlohmann::json(nullptr);
  return answer;
}

TEST(CommandArgs, ProduceTheBridgeTexts) {
  const ArgCase cases[] = {
      {"neither key: the first declared one is named", nlohmann::json::object(), false,
       "command open_journey_document missing required key journeyId"},
      {"second key missing",
       {{"journeyId", "j"}},
       false,
       "command open_journey_document missing required key relativePath"},
      {"integer for a text",
       {{"journeyId", 5}},
       false,
       "invalid args `journeyId` for command `open_journey_document`: invalid type: integer "
       "`5`, expected a string"},
      {"null for a required text",
       {{"journeyId", nullptr}},
       false,
       "invalid args `journeyId` for command `open_journey_document`: invalid type: null, "
       "expected a string"},
      {"object for a text",
       {{"journeyId", {{"a", 1}}}},
       false,
       "invalid args `journeyId` for command `open_journey_document`: invalid type: map, "
       "expected a string"},
      {"array for a text",
       {{"journeyId", {1, 2}}},
       false,
       "invalid args `journeyId` for command `open_journey_document`: invalid type: sequence, "
       "expected a string"},
      {"boolean for a text",
       {{"journeyId", true}},
       false,
       "invalid args `journeyId` for command `open_journey_document`: invalid type: boolean "
       "`true`, expected a string"},
      {"negative for an unsigned",
       {{"journeyId", "j"}, {"relativePath", "r"}, {"limit", -1}},
       false,
       "invalid args `limit` for command `open_journey_document`: invalid value: integer `-1`, "
       "expected u64"},
      {"fraction for an unsigned",
       {{"journeyId", "j"}, {"relativePath", "r"}, {"limit", 1.5}},
       false,
       "invalid args `limit` for command `open_journey_document`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"string for an optional text's neighbour",
       {{"journeyId", "j"}, {"relativePath", "r"}, {"basePath", 7}},
       false,
       "invalid args `basePath` for command `open_journey_document`: invalid type: integer "
       "`7`, expected a string"},
      {"bytes payload", nlohmann::json::object(), true,
       "command open_journey_document expected a value for key journeyId but the IPC call used "
       "a bytes payload"},
      {"null optional is absent, undeclared keys ignored",
       {{"journeyId", "j"}, {"relativePath", "r"}, {"basePath", nullptr}, {"other", 1}},
       false,
       R"({"basePath":null,"journeyId":"j","limit":null,"relativePath":"r"})"},
      {"every key given",
       {{"journeyId", "j"}, {"relativePath", "r"}, {"basePath", "/b"}, {"limit", 3}},
       false,
       R"({"basePath":"/b","journeyId":"j","limit":3,"relativePath":"r"})"},
  };
  platform::for_testing::HeadlessWindowShell shell;
  ManagedStates states;
  CommandContext context{shell, states};
  for (const auto& c : cases) {
    // The command name here only feeds the error texts. read_arguments is called directly, so
    // neither the table nor the dispatcher takes part.
    const CommandArgs args("open_journey_document", c.args, c.bytes);
    auto outcome = read_arguments(context, args);
    EXPECT_EQ(outcome ? outcome->dump() : outcome.error(), c.expected) << c.label;
  }
}

// The page sends the title in the language it is read in; what a title bar cannot show falls
// back to the command's own title, and only a title of the wrong kind is refused.
TEST(DialogTitle, KeepsThePagesTitleWhenATitleBarCanShowIt) {
  // Built from the constant, so the two length rows follow the limit if it changes: exactly that
  // many bytes is kept, and one more "a" falls back.
  const std::string longest(kDialogTitleMaxBytes, 'a');
  struct TitleCase {
    const char* label;
    nlohmann::json args;
    std::string expected;
  };
  // The rows with \xc2\x85 and \xc2\xa0 mark a border. They are U+0085, one of the C1 controls
  // that end at U+009F, and U+00A0, the first character after them; both share the lead byte, so a
  // check on that byte alone would get one of them wrong.
  const TitleCase cases[] = {
      {"no arguments at all", nullptr, "Attach files"},
      {"no title", {{"journeyId", "j"}}, "Attach files"},
      {"null title", {{"title", nullptr}}, "Attach files"},
      {"the page's title", {{"title", "Anexar arquivos"}}, "Anexar arquivos"},
      {"accented letters",
       {{"title", "Escolher a imagem da persona ção"}},
       "Escolher a imagem da persona ção"},
      {"exactly the longest", {{"title", longest}}, longest},
      {"one byte longer", {{"title", longest + "a"}}, "Attach files"},
      {"empty", {{"title", ""}}, "Attach files"},
      {"blank", {{"title", "   "}}, "Attach files"},
      {"a line break", {{"title", "Attach\nfiles"}}, "Attach files"},
      {"a tab", {{"title", "Attach\tfiles"}}, "Attach files"},
      {"DEL", {{"title", "Attach\x7f"}}, "Attach files"},
      {"bytes that are not UTF-8", {{"title", "Anexar \xff"}}, "Attach files"},
      {"a C1 control", {{"title", "Attach\xc2\x85 files"}}, "Attach files"},
      {"a no-break space is not a control",
       {{"title", "Attach\xc2\xa0 files"}},
       "Attach\xc2\xa0 files"},
      {"integer",
       {{"title", 5}},
       "invalid args `title` for command `choose_file_attachments`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    const CommandArgs args("choose_file_attachments", c.args, false);
    auto title = dialog_title(args, "Attach files");
    // A fallback counts as success and yields "Attach files"; the error side is reached only by
    // the row that sends the integer 5.
    EXPECT_EQ(title ? *title : title.error(), c.expected) << c.label;
  }
}

// Holds a single answer. A promise can be set once, and a second resolve or reject throws
// std::future_error, so answering twice does not pass as a normal reply.
class RecordingReply final : public platform::CallReply {
 public:
  void resolve(nlohmann::ordered_json value) override {
    promise_.set_value(
        Answer{.ok = true, .value = std::move(value), .error = {}, .text = std::nullopt});
  }
  void reject(std::string error) override {
    promise_.set_value(
        Answer{.ok = false, .value = nullptr, .error = std::move(error), .text = std::nullopt});
  }
  // Call it once for each reply, since a promise gives out its future a single time.
  std::future<Answer> answer() { return promise_.get_future(); }

 private:
  std::promise<Answer> promise_;
};

CommandOutcome panics(CommandContext&, const CommandArgs&) {
  throw std::runtime_error("the command broke");
}

constexpr CommandSpec kPanicTable[] = {
    {"panicking_sync_command", CommandMode::sync, &panics},
    {"panicking_task_command", CommandMode::task, &panics},
    {"answering_task_command", CommandMode::task, &answer_name},
};

TEST(CommandDispatcher, APanicIsRecordedAndTheCallRejected) {
  // The second command panics on a pool thread, so the hook may run away from the test's own
  // thread and needs the lock to add to the list.
  std::mutex mutex;
  std::vector<platform::PanicInfo> panics_seen;
  // The hook refers to the mutex and the list on this stack frame, so the previous hook has to be
  // put back before they go.
  auto previous = platform::set_panic_hook([&](const platform::PanicInfo& info) {
    std::lock_guard lock(mutex);
    panics_seen.push_back(info);
  });
  platform::for_testing::HeadlessWindowShell shell;
  ManagedStates states;
  platform::TaskPool pool;
  CommandDispatcher dispatcher(CommandContext{shell, states}, pool, kPanicTable);

  for (const std::string name : {"panicking_sync_command", "panicking_task_command"}) {
    auto reply = std::make_shared<RecordingReply>();
    auto answer = reply->answer();
    platform::PageCall call;
    call.command = name;
    ASSERT_TRUE(dispatcher.dispatch(call, reply));
    // The sync command has answered before dispatch returns, so the wait matters for the task. The
    // limit turns a lost reply into a failure, where get() alone would wait for ever.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    const Answer got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, kCommandFaultText);
  }
  pool.shutdown();
  platform::set_panic_hook(previous);
  // Read without the lock: both answers have arrived, and run_command reports a panic before it
  // rejects. The order is fixed too, because the loop waits for the sync command's answer before
  // it sends the task command.
  ASSERT_EQ(panics_seen.size(), 2u);
  EXPECT_EQ(panics_seen[0].message, "the command broke");
  EXPECT_EQ(panics_seen[0].boundary, "command panicking_sync_command");
  EXPECT_EQ(panics_seen[1].boundary, "command panicking_task_command");
}

TEST(CommandDispatcher, TaskCommandsAnswerFromThePoolAndUnknownNamesAreLeftToTheCaller) {
  platform::for_testing::HeadlessWindowShell shell;
  ManagedStates states;
  platform::TaskPool pool;
  CommandDispatcher dispatcher(CommandContext{shell, states}, pool, kPanicTable);
  auto reply = std::make_shared<RecordingReply>();
  auto answer = reply->answer();
  platform::PageCall call;
  call.command = "answering_task_command";
  ASSERT_TRUE(dispatcher.dispatch(call, reply));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get().value, "answering_task_command");

  // A new reply is needed, because the first one has already been answered.
  auto unanswered = std::make_shared<RecordingReply>();
  auto never = unanswered->answer();
  // One byte short of a registered name. The earlier dispatch took a copy of the call, so the rest
  // of it is still intact.
  call.command = "answering_task_comman";
  EXPECT_FALSE(dispatcher.dispatch(call, unanswered));
  // A wait of zero only looks: timeout means nothing has been set. No later answer can follow,
  // because dispatch returns false before it runs or posts anything.
  EXPECT_EQ(never.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  pool.shutdown();
}

}  // namespace
}  // namespace tesselin::desktop
