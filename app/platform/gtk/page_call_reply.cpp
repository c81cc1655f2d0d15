/*
 * Turns one script-message reply into a CallReply whose outcomes all meet in answer(). The first
 * outcome claims the reply on the caller's own thread; a task posted to the loop queue then makes
 * the WebKit and JSC calls that deliver it. Destruction takes the same path.
 */
#include "platform/gtk/page_call_reply.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "platform/gtk/bridge.h"
#include "support/json_writer.h"

namespace tesselin::platform::gtk {
namespace {

class GtkCallReply final : public CallReply {
 public:
  GtkCallReply(WebKitScriptMessageReply* reply, JSCContext* context,
               std::shared_ptr<LoopQueue> queue)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        queue_(std::move(queue)) {}
  GtkCallReply(const GtkCallReply&) = delete;
  GtkCallReply& operator=(const GtkCallReply&) = delete;
  ~GtkCallReply() override { answer(std::nullopt, std::string(kNoAnswer)); }

  void resolve(nlohmann::ordered_json value) override {
    // Only saves writing JSON for a reply already answered; the exchange in answer() is what
    // decides between callers.
    if (answered_.load()) return;
    resolve_text(support::write_json_compact(value));
  }
  void resolve_text(std::string json_text) override {
    // The limit counts bytes of JSON text: exactly kPageMessageMaxBytes still passes, one more
    // turns the answer into an error.
    if (json_text.size() > kPageMessageMaxBytes) {
      answer(std::nullopt, std::string(kPageAnswerTooLong));
      return;
    }
    answer(std::move(json_text), {});
  }
  void reject(std::string error) override { answer(std::nullopt, std::move(error)); }

 private:
  void answer(std::optional<std::string> value, std::string error) {
    // One caller gets past the exchange, and it alone then takes reply_ and context_, so they need
    // no lock.
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to(queue_, [reply, context, value = std::move(value), error = std::move(error)] {
      if (value) {
        JSCValue* text = jsc_value_new_string(context, value->c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      // Gives back the two references taken in the constructor, after their last use.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<LoopQueue> queue_;
};

}  // namespace

std::shared_ptr<CallReply> make_page_call_reply(WebKitScriptMessageReply* reply,
                                                JSCContext* context,
                                                std::shared_ptr<LoopQueue> queue) {
  return std::make_shared<GtkCallReply>(reply, context, std::move(queue));
}

}  // namespace tesselin::platform::gtk
