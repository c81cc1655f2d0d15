// WorkLatch: counts threads at work on something the exit must not tear down under them, so
// the exit can wait for them within a bound (and end the process at once when they do not
// end in time), as it does for the task pool's commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace tesselin::platform {

class WorkLatch {
  struct State;

 public:
  // Held by a thread for as long as it works. Copies share one count, so a token may ride
  // in a copyable function object; the count drops when the last copy goes. A token keeps
  // the latch's count alive by itself: the latch's owner may be gone when it is dropped.
  class Token {
   public:
    Token() = default;
    bool holds() const { return entry_ != nullptr; }
    // Drops this copy's share now.
    void release() { entry_.reset(); }

   private:
    friend class WorkLatch;
    struct Entry;
    explicit Token(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  WorkLatch();
  WorkLatch(const WorkLatch&) = delete;
  WorkLatch& operator=(const WorkLatch&) = delete;
  ~WorkLatch();

  Token enter();
  std::size_t at_work() const;
  // True once nothing is at work; false when the time ran out first.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) const;
  bool wait_until_idle_for(std::chrono::milliseconds timeout) const {
    return wait_until_idle(std::chrono::steady_clock::now() + timeout);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tesselin::platform
