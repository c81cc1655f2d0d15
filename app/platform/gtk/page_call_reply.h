// The answer to one call of the page, given from any thread and delivered on the main one.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/gtk/main_loop_queue.h"
#include "platform/window_shell.h"

namespace tesselin::platform::gtk {

// Answers `reply` exactly once: with the first resolve or reject, or, when the reply is
// dropped unanswered, with kNoAnswer. Holds the reply and its context until then.
std::shared_ptr<CallReply> make_page_call_reply(WebKitScriptMessageReply* reply,
                                                JSCContext* context,
                                                std::shared_ptr<LoopQueue> queue);

}  // namespace tesselin::platform::gtk
