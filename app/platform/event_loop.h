// EventLoop: where replies go to run on the thread that owns the window and its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tesselin::platform {

// The thread that runs synchronous commands and every window event. Work done
// elsewhere hands its results back through post().
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Thread-safe. Runs task on the loop thread, after every task posted before
  // it, under run_guarded.
  virtual void post(std::function<void()> task) = 0;
};

// A loop that is a queue: for the headless program and for tests. The thread
// that calls run_pending or run_until is the loop thread.
class QueueEventLoop final : public EventLoop {
 public:
  QueueEventLoop() = default;
  QueueEventLoop(const QueueEventLoop&) = delete;
  QueueEventLoop& operator=(const QueueEventLoop&) = delete;

  void post(std::function<void()> task) override;

  // Runs the tasks that were queued when called and answers how many ran; tasks
  // they post wait for the next call. Runs even after quit().
  std::size_t run_pending();

  // Runs tasks as they arrive until done() holds (true), or the deadline passes
  // or quit() has been called (false). done() is asked first and after each task.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::steady_clock::time_point deadline =
                     std::chrono::steady_clock::time_point::max());

  // Thread-safe. Makes run_until return, now and from then on.
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace tesselin::platform
