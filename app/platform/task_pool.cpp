#include "platform/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/panic_boundary.h"
#include "support/check.h"

namespace tesselin::platform {
namespace {

struct Worker {
  std::condition_variable wake;
  // A task given to this worker directly, by post() or at its start.
  std::function<void()> handoff;
  std::thread thread;
};

using WorkerList = std::list<std::unique_ptr<Worker>>;

// The pool whose worker the calling thread is, if any.
thread_local const void* t_pool_of_this_thread = nullptr;

void join_all(WorkerList& workers) {
  for (auto& worker : workers) worker->thread.join();
  workers.clear();
}

}  // namespace

struct TaskPool::State {
  explicit State(TaskPoolOptions options) : options(std::move(options)) {}

  void run_worker(Worker* self);
  bool on_worker_thread() const;

  const TaskPoolOptions options;
  mutable std::mutex mutex;
  // Told whenever a worker starts, goes idle, takes work or ends.
  mutable std::condition_variable workers_changed;
  // Tasks waiting for a busy worker; only used when max_threads are running.
  std::deque<std::function<void()>> queue;
  // Workers waiting for a handoff. The one that went idle last is reused first,
  // so that in a quiet spell the others stay idle long enough to retire.
  std::vector<Worker*> idle;
  WorkerList live;
  // Workers that have ended but not yet been joined.
  WorkerList ended;
  bool stopping = false;
};

bool TaskPool::State::on_worker_thread() const { return t_pool_of_this_thread == this; }

void TaskPool::State::run_worker(Worker* self) {
  set_current_thread_name(options.thread_name);
  t_pool_of_this_thread = this;

  std::unique_lock lock(mutex);
  std::function<void()> task = std::exchange(self->handoff, nullptr);
  for (;;) {
    if (task) {
      lock.unlock();
      run_guarded("task", task);
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
    if (!queue.empty()) {
      task = std::move(queue.front());
      queue.pop_front();
      continue;
    }
    if (stopping) break;

    idle.push_back(self);
    workers_changed.notify_all();
    bool woken = self->wake.wait_for(lock, options.idle_timeout,
                                     [&] { return self->handoff != nullptr || stopping; });
    if (self->handoff) {
      // post() took this worker off the idle list when it handed the task over.
      task = std::exchange(self->handoff, nullptr);
      workers_changed.notify_all();
      continue;
    }
    idle.erase(std::find(idle.begin(), idle.end(), self));
    if (!woken) break;  // idle for too long
  }

  // The workers that ended before this one are joined here, outside the lock,
  // so that a pool that shrank holds at most one finished thread unjoined.
  WorkerList earlier;
  earlier.swap(ended);
  auto it = std::find_if(live.begin(), live.end(), [&](const auto& w) { return w.get() == self; });
  ended.splice(ended.end(), live, it);
  workers_changed.notify_all();
  lock.unlock();
  join_all(earlier);
}

TaskPool::TaskPool(TaskPoolOptions options) : state_(std::make_unique<State>(std::move(options))) {
  TESSELIN_CHECK(state_->options.max_threads > 0);
}

TaskPool::~TaskPool() { shutdown(); }

support::Status TaskPool::post(std::function<void()> task) {
  State& s = *state_;
  WorkerList to_join;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return support::fail("task_pool_shut_down", s.options.thread_name);
    to_join.swap(s.ended);

    if (!s.idle.empty()) {
      Worker* worker = s.idle.back();
      s.idle.pop_back();
      worker->handoff = std::move(task);
      worker->wake.notify_one();
    } else if (s.live.size() < s.options.max_threads) {
      s.live.push_back(std::make_unique<Worker>());
      Worker* worker = s.live.back().get();
      // Given before the thread starts, so that a failed start loses nothing.
      worker->handoff = std::move(task);
      try {
        worker->thread = std::thread([&s, worker] { s.run_worker(worker); });
        s.workers_changed.notify_all();
      } catch (const std::system_error& e) {
        task = std::move(worker->handoff);
        s.live.pop_back();
        if (s.live.empty()) return support::fail("thread_start_failed", e.what());
        s.queue.push_back(std::move(task));
      }
    } else {
      s.queue.push_back(std::move(task));
    }
  }
  join_all(to_join);
  return {};
}

void TaskPool::shutdown() {
  State& s = *state_;
  TESSELIN_CHECK(!s.on_worker_thread());
  WorkerList to_join;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    for (Worker* worker : s.idle) worker->wake.notify_one();
    s.workers_changed.wait(lock, [&] { return s.live.empty(); });
    to_join.swap(s.ended);
  }
  join_all(to_join);
}

bool TaskPool::abandon_within(std::chrono::milliseconds grace) {
  State& s = *state_;
  TESSELIN_CHECK(!s.on_worker_thread());
  std::deque<std::function<void()>> dropped;
  WorkerList to_join;
  bool ended = false;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    dropped.swap(s.queue);
    for (Worker* worker : s.idle) worker->wake.notify_one();
    ended = s.workers_changed.wait_for(lock, grace, [&] { return s.live.empty(); });
    to_join.swap(s.ended);
  }
  // Outside the lock: a dropped task's captures may answer its caller as they go.
  dropped.clear();
  join_all(to_join);
  return ended;
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.size();
}

bool TaskPool::wait_for_threads_for_testing(std::size_t threads, std::size_t idle,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->workers_changed.wait_for(
      lock, timeout, [&] { return state_->live.size() == threads && state_->idle.size() == idle; });
}

}  // namespace tesselin::platform
