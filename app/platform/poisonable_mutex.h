// PoisonableMutex: a lock that remembers a panic unwinding through a holder of it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "support/result.h"

namespace tesselin::platform {

// The error of lock(): a holder of the lock was unwound by an exception, so the
// data it guards may be half-way through a change.
struct Poisoned {
  friend bool operator==(const Poisoned&, const Poisoned&) = default;
};

enum class TryLockError {
  would_block,  // another thread holds the lock
  poisoned,     // as lock() answering Poisoned
};

// A mutex that owns the data it guards. A guard released while an exception
// unwinds through it poisons the mutex; from then on lock() refuses, so code
// that cannot trust the data answers "unavailable" rather than reading it.
// Code that can carry on with whatever state was left calls lock_taking_over().
//
// T defaults to std::monostate for a lock that guards no data of its own.
template <class T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_at_entry_ = other.exceptions_at_entry_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

    // Releases the lock before the guard goes out of scope.
    void unlock() noexcept { release(); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) noexcept
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

    void release() noexcept {
      if (owner_ == nullptr) return;
      // Counting, rather than asking whether any exception is in flight, keeps a
      // guard that lives entirely inside a destructor run by an unrelated unwind
      // from poisoning the lock when it is released normally.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit PoisonableMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free; refuses a poisoned lock (and releases it again).
  support::Result<Guard, Poisoned> lock() {
    mutex_.lock();
    if (is_poisoned()) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }

  // Blocks until the lock is free and hands it over even when poisoned; the
  // poison stays set for everyone else.
  Guard lock_taking_over() {
    mutex_.lock();
    return Guard(this);
  }

  // Does not block.
  support::Result<Guard, TryLockError> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(TryLockError::would_block);
    if (is_poisoned()) {
      mutex_.unlock();
      return std::unexpected(TryLockError::poisoned);
    }
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // For an owner that has repaired the data (or thrown it away) and can vouch for it.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tesselin::platform
