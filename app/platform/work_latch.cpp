#include "platform/work_latch.h"

#include <condition_variable>
#include <mutex>

namespace tesselin::platform {

struct WorkLatch::State {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t at_work = 0;
};

struct WorkLatch::Token::Entry {
  explicit Entry(std::shared_ptr<State> latch) : state(std::move(latch)) {
    std::lock_guard lock(state->mutex);
    ++state->at_work;
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    // The notification is made under the lock: a waiter that wakes and lets the latch go
    // cannot take the state away from under it, since the entry holds the state itself.
    std::lock_guard lock(state->mutex);
    if (--state->at_work == 0) state->idle.notify_all();
  }
  std::shared_ptr<State> state;
};

WorkLatch::WorkLatch() : state_(std::make_shared<State>()) {}
WorkLatch::~WorkLatch() = default;

WorkLatch::Token WorkLatch::enter() { return Token(std::make_shared<Token::Entry>(state_)); }

std::size_t WorkLatch::at_work() const {
  std::lock_guard lock(state_->mutex);
  return state_->at_work;
}

bool WorkLatch::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_until(lock, deadline, [&] { return state_->at_work == 0; });
}

}  // namespace tesselin::platform
