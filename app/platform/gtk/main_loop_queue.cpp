#include "platform/gtk/main_loop_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

#include "platform/panic_boundary.h"

namespace tesselin::platform::gtk {

struct LoopQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

namespace {

gboolean drain_queue(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<LoopQueue>*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue->mutex);
    tasks.swap(queue->tasks);
    queue->scheduled = false;
  }
  for (auto& task : tasks) run_guarded("task", task);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<LoopQueue> make_loop_queue() { return std::make_shared<LoopQueue>(); }

// One idle source drains everything queued when it runs, so tasks keep their order
// even when posted from the loop thread itself (g_main_context_invoke would run those
// at once, ahead of earlier ones).
void post_to(const std::shared_ptr<LoopQueue>& queue, std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    schedule = !queue->scheduled;
    queue->scheduled = true;
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<LoopQueue>(queue),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
  }
}

}  // namespace tesselin::platform::gtk
