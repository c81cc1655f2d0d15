// Work posted to the GTK main thread from any thread, run there in the order it was posted.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/event_loop.h"

namespace tesselin::platform::gtk {

// Whatever may answer from another thread (a reply, an event) holds the queue, so a late
// answer after the shell is gone finds a queue and not freed memory; it then simply
// never runs.
struct LoopQueue;

std::shared_ptr<LoopQueue> make_loop_queue();

// Runs `task` on the main thread, after everything posted before it, even when posted
// from the main thread itself.
void post_to(const std::shared_ptr<LoopQueue>& queue, std::function<void()> task);

class GtkEventLoop final : public EventLoop {
 public:
  explicit GtkEventLoop(std::shared_ptr<LoopQueue> queue) : queue_(std::move(queue)) {}
  void post(std::function<void()> task) override { post_to(queue_, std::move(task)); }

 private:
  std::shared_ptr<LoopQueue> queue_;
};

}  // namespace tesselin::platform::gtk
