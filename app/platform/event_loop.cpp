/*
 * Runs posted tasks in order on whichever thread calls run_pending or run_until. The mutex guards
 * the queue and the quit flag, and is released before a task runs, so a task may itself post or
 * quit.
 */
#include "platform/event_loop.h"

#include <utility>

#include "platform/panic_boundary.h"

namespace tesselin::platform {

void QueueEventLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  arrived_.notify_one();
}

std::size_t QueueEventLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole queue at once fixes the batch: tasks posted meanwhile land in the emptied
    // queue.
    batch.swap(queue_);
  }
  for (auto& task : batch) {
    run_guarded("event loop", task);
    // Frees the task's captures before the next one runs.
    task = nullptr;
  }
  return batch.size();
}

bool QueueEventLoop::run_until(const std::function<bool()>& done,
                               std::chrono::steady_clock::time_point deadline) {
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (done()) return true;
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return quit_ || !queue_.empty(); };
      if (forever) {
        arrived_.wait(lock, ready);
      } else if (std::chrono::steady_clock::now() >= deadline ||
                 !arrived_.wait_until(lock, deadline, ready)) {
        return false;
      }
      // Quit wins over queued tasks, which stay for run_pending.
      if (quit_) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded("event loop", task);
  }
}

void QueueEventLoop::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  arrived_.notify_all();
}

}  // namespace tesselin::platform
