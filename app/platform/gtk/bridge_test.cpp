/*
 * Tests the bridge from both ends: the C++ functions on plain text, and the injected script inside
 * a real JavaScriptCore context. The script tests share a fixture that builds a small fake page,
 * loads the bridge script into it and offers run() to evaluate code and read back text. Script
 * globals such as posted and results live in the context, so one run() can set up what a later one
 * inspects. The fixture makes a new context for each test, so nothing carries over.
 */
#include "platform/gtk/bridge.h"

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tesselin::platform::gtk {
namespace {

// The cases cover what is dropped (path, query, fragment, user information), what is kept (the
// port), the lower-casing, and the forms that have no origin and give "null".
TEST(PageOriginTest, IsSchemeAndHostOfTheUri) {
  const struct {
    const char* uri;
    const char* origin;
  } cases[] = {
      {"tesselin://localhost/index.html", "tesselin://localhost"},
      {"tesselin://localhost", "tesselin://localhost"},
      {"TESSELIN://LocalHost/a?b#c", "tesselin://localhost"},
      {"tesselin://localhost?x", "tesselin://localhost"},
      {"tesselin://user@localhost/", "tesselin://localhost"},
      {"tesselin://localhost.evil.example/", "tesselin://localhost.evil.example"},
      {"http://localhost:8080/x", "http://localhost:8080"},
      {"about:blank", "null"},
      {"data:text/html,<p>", "null"},
      {"tesselin:///index.html", "null"},
      {"", "null"},
      {"://localhost/", "null"},
      {"1x://localhost/", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_origin(c.uri), c.origin) << c.uri;
}

// A call with neither args nor bytes is valid too and reads as an empty object of arguments.
TEST(PageMessageTest, ReadsArgumentsOrBytes) {
  auto call = parse_page_message(R"({"command":"greet","args":{"name":"Ada"}})");
  ASSERT_TRUE(call) << call.error().context;
  EXPECT_EQ(call->command, "greet");
  EXPECT_EQ(call->args, nlohmann::json({{"name", "Ada"}}));
  EXPECT_FALSE(call->bytes_payload);

  call = parse_page_message(R"({"command":"plain"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, nlohmann::json::object());

  call = parse_page_message(R"({"command":"upload","bytes":"AAEC/w=="})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->bytes_payload);
  // The explicit length is needed because the data starts with a NUL byte, at which a plain C
  // string would end.
  EXPECT_EQ(call->bytes, std::string("\x00\x01\x02\xff", 4));
}

// Covers text that is not JSON, values of the wrong type, missing, unknown, repeated and
// conflicting members, base64 without its padding ("AA") and text after the object.
TEST(PageMessageTest, RefusesWhatTheScriptNeverSends) {
  for (const char* text :
       {"", "[]", "\"greet\"", "{}", R"({"command":7})", R"({"command":"a","args":[]})",
        R"({"command":"a","args":{},"bytes":""})", R"({"command":"a","bytes":"AA"})",
        R"({"command":"a","extra":1})", R"({"command":"a","command":"b"})",
        R"({"command":"a"} trailing)"}) {
    auto call = parse_page_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error().code, "malformed_page_call") << text;
  }
}

TEST(EmitScriptTest, WritesNameAndPayloadAsScriptSafeJson) {
  EXPECT_EQ(emit_script("tick", nlohmann::json{{"n", 1}}),
            R"(window.__TESSELIN_IPC__.__emit("tick", {"n":1});)");
  // The payload holds both separators as raw UTF-8 and must come out with them escaped, while
  // "</script>" passes unchanged.
  EXPECT_EQ(emit_script("a\"b", nlohmann::json("x\xE2\x80\xA8y\xE2\x80\xA9z</script>")),
            R"(window.__TESSELIN_IPC__.__emit("a\"b", "x\u2028y\u2029z</script>");)");
}

// Runs the injected script in a bare JavaScriptCore context, with a stand-in for the
// message handler that records what is posted and answers from a table.
class BridgeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    // Prepares the page the script expects: a window, btoa where the context has none, a
    // setTimeout that does nothing, and a message handler. The handler records each text in
    // posted, then resolves with the entry in answers or rejects when the command has none.
    run(R"(
      var window = globalThis;
      var posted = [];
      var answers = {};
      globalThis.btoa = globalThis.btoa || function (s) {
        var t = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', o = '';
        for (var i = 0; i < s.length; i += 3) {
          var n = (s.charCodeAt(i) << 16) | ((s.charCodeAt(i + 1) || 0) << 8) |
                  (s.charCodeAt(i + 2) || 0);
          o += t[(n >> 18) & 63] + t[(n >> 12) & 63] +
               (i + 1 < s.length ? t[(n >> 6) & 63] : '=') + (i + 2 < s.length ? t[n & 63] : '=');
        }
        return o;
      };
      globalThis.setTimeout = function () {};
      window.webkit = {messageHandlers: {tesselin: {postMessage: function (text) {
        posted.push(text);
        var command = JSON.parse(text).command;
        if (command in answers) return Promise.resolve(answers[command]);
        return Promise.reject('Command ' + command + ' not found');
      }}}};
    )");
    // Loaded after the fake page is complete, so the script finds the message handler and btoa in
    // place.
    run(bridge_script());
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates a script and returns its value as text, or an empty string for undefined. An
  // exception is reported as a test failure instead of being returned.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context_);
    std::string text;
    if (exception != nullptr) {
      ADD_FAILURE() << jsc_exception_get_message(exception);
      // Cleared so that the next run() does not report the same exception again.
      jsc_context_clear_exception(context_);
    } else if (!jsc_value_is_undefined(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars;
      g_free(chars);
    }
    g_object_unref(value);
    return text;
  }

  JSCContext* context_ = nullptr;
};

// Calls cover an object argument, binary data, no argument and a command that is not a string.
TEST_F(BridgeScriptTest, InvokePostsJsonTextAndSettlesWithTheAnswer) {
  run(R"(
    answers.greet = '{"hello":"Ada"}';
    var results = [];
    const ipc = window.__TESSELIN_IPC__;
    ipc.invoke('greet', {name: 'Ada'}).then(v => results.push(['ok', v.hello]));
    ipc.invoke('bytes', new Uint8Array([0, 1, 2, 255])).catch(e => results.push(['err', e.message]));
    ipc.invoke('plain');
    ipc.invoke(7).catch(e => results.push(['type', e instanceof Error]));
  )");
  // Three texts for four calls: invoke(7) is turned down inside the script and posts nothing.
  EXPECT_EQ(run("JSON.stringify(posted)"),
            R"(["{\"command\":\"greet\",\"args\":{\"name\":\"Ada\"}}",)"
            R"("{\"command\":\"bytes\",\"bytes\":\"AAEC/w==\"}","{\"command\":\"plain\"}"])");
  // Read in a run of its own, after the promise callbacks have had their turn. The bad call
  // settles first although it was made last, as it does not wait for the handler.
  EXPECT_EQ(run("JSON.stringify(results)"),
            R"([["type",true],["ok","Ada"],["err","Command bytes not found"]])");
}

// The second listener throws, and the one registered after it must still get the event.
TEST_F(BridgeScriptTest, EventsReachTheirListenersUntilUnlistened) {
  run(R"(
    var seen = [];
    const ipc = window.__TESSELIN_IPC__;
    const a = ipc.listen('tick', p => seen.push('a' + p.n));
    ipc.listen('tick', p => { throw new Error('a broken listener'); });
    ipc.listen('tock', p => seen.push('tock'));
    ipc.listen('tick', p => seen.push('c' + p.n));
  )");
  run(emit_script("tick", nlohmann::json{{"n", 1}}));
  run("window.__TESSELIN_IPC__.unlisten(a);");
  run(emit_script("tick", nlohmann::json{{"n", 2}}));
  // The first tick reaches a and c, the second just c, since a was removed in between; the tock
  // listener hears neither.
  EXPECT_EQ(run("seen.join(',')"), "a1,c1,c2");
}

// Each attempt has its own try block, so the test accepts both a silent refusal and a thrown
// error.
TEST_F(BridgeScriptTest, TheObjectCannotBeReplacedAndHidesEmit) {
  run(R"(
    const original = window.__TESSELIN_IPC__;
    try { window.__TESSELIN_IPC__ = {}; } catch (e) {}
    try { original.invoke = null; } catch (e) {}
    try { delete window.__TESSELIN_IPC__; } catch (e) {}
  )");
  EXPECT_EQ(run("String(window.__TESSELIN_IPC__ === original)"), "true");
  EXPECT_EQ(run("typeof window.__TESSELIN_IPC__.invoke"), "function");
  // __emit is missing from the keys although emit_script() calls it: it exists but is not
  // enumerable.
  EXPECT_EQ(run("Object.keys(window.__TESSELIN_IPC__).join(',')"), "invoke,listen,unlisten");
  // A second injection (a second document start in the same realm) keeps the first.
  run(bridge_script());
  EXPECT_EQ(run("String(window.__TESSELIN_IPC__ === original)"), "true");
}

}  // namespace
}  // namespace tesselin::platform::gtk
