// TaskPool: runs tasks on threads it starts on demand and retires when idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace tesselin::platform {

struct TaskPoolOptions {
  // Tasks may wait minutes on one lock; the pool grows rather than letting them
  // hold up tasks that take none, up to this many threads, then queues.
  std::size_t max_threads = 512;
  // An idle worker waits this long for a task, then ends.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // For panic reports and the operating system's thread list.
  std::string thread_name = "task";
};

// Each task runs under run_guarded: a task that panics is reported and its
// worker goes on. Thread-safe.
class TaskPool {
 public:
  explicit TaskPool(TaskPoolOptions options = {});
  ~TaskPool();  // shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands the task to an idle worker, or else to a new one while fewer than
  // max_threads exist, or else queues it. Refused once shutdown has begun, or
  // when no thread could be started and none exists to take the queue.
  support::Status post(std::function<void()> task);

  // Refuses new tasks, runs every task already accepted, and joins the workers.
  // Must not be called from a task of this pool. Idempotent.
  void shutdown();

  // The exit's shutdown: refuses new tasks, drops the queued ones unrun, and waits at
  // most `grace` for the running ones. Answers whether they all ended; when not, their
  // workers still run, and the pool must not be destroyed while they do (the process is
  // to end instead). Must not be called from a task of this pool.
  bool abandon_within(std::chrono::milliseconds grace);

  // Workers alive now, busy or idle.
  std::size_t thread_count() const;

  // Waits until exactly `threads` workers are alive, `idle` of them waiting for
  // work; false if that did not happen within timeout.
  bool wait_for_threads_for_testing(std::size_t threads, std::size_t idle,
                                    std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesselin::platform
