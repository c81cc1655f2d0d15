#include "platform/work_latch.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tesselin::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkLatch, CopiesOfATokenCountOnceAndTheLastOneLetsTheWaitEnd) {
  WorkLatch latch;
  EXPECT_TRUE(latch.wait_until_idle_for(0ms));
  WorkLatch::Token first = latch.enter();
  WorkLatch::Token copy = first;
  WorkLatch::Token other = latch.enter();
  EXPECT_EQ(latch.at_work(), 2u);
  EXPECT_FALSE(latch.wait_until_idle_for(20ms));
  first.release();
  other.release();
  EXPECT_EQ(latch.at_work(), 1u);
  EXPECT_FALSE(latch.wait_until_idle_for(20ms));

  std::thread worker([token = std::move(copy)]() mutable {
    std::this_thread::sleep_for(50ms);
    token.release();
  });
  EXPECT_TRUE(latch.wait_until_idle_for(10s));
  worker.join();
}

// The exit lets the latch's owner go once the wait ends; a thread still dropping its token
// then must not touch what went with the owner.
TEST(WorkLatch, ATokenOutlivesItsLatch) {
  auto latch = std::make_unique<WorkLatch>();
  WorkLatch::Token token = latch->enter();
  latch.reset();
  EXPECT_TRUE(token.holds());
  token.release();
  EXPECT_FALSE(token.holds());
}

}  // namespace
}  // namespace tesselin::platform
