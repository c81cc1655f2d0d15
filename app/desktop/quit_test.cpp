/*
 * Checks the rebuilt application menu and the stopping of Pi children. The menu cases are put
 * together with small item makers and compared as lists of texts, in which the own quit item is
 * marked so that its place can be seen. The child cases start real processes, enter them in a
 * registry under its lock, call stop_all_pi_children and then look at how each process ended, so
 * they need /bin/sleep on the machine.
 */
#include "desktop/quit.h"

#include "pi_runtime/pi_rpc_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace tesselin::desktop {
namespace {

using platform::Menu;
using platform::MenuItem;

MenuItem item(MenuItem::Kind kind, std::string text, std::vector<MenuItem> items = {}) {
  MenuItem made;
  made.kind = kind;
  made.text = std::move(text);
  made.items = std::move(items);
  return made;
}
MenuItem predefined(std::string text) { return item(MenuItem::Kind::predefined, std::move(text)); }
MenuItem submenu(std::string text, std::vector<MenuItem> items) {
  return item(MenuItem::Kind::submenu, std::move(text), std::move(items));
}

// The texts of a submenu's items, with our own quit item written as "<own:text>".
std::vector<std::string> texts(const MenuItem& menu) {
  std::vector<std::string> out;
  for (const auto& entry : menu.items) {
    // Both the kind and the id must fit, so a predefined quit item left in the menu shows as plain
    // text and fails the comparison.
    if (entry.kind == MenuItem::Kind::normal && entry.id == kQuitMenuItemId) {
      EXPECT_TRUE(entry.enabled);
      EXPECT_EQ(entry.accelerator, "CmdOrCtrl+Q");
      out.push_back("<own:" + entry.text + ">");
    } else {
      out.push_back(entry.text);
    }
  }
  return out;
}

// The quit item stands in the middle on purpose: About, Quit, Hide must become About, Hide, own
// item, which tells appending at the end from replacing in place.
TEST(AppMenu, ReplacesTheFirstQuitItemAtTheEndOfItsSubmenu) {
  const Menu menu = {
      submenu("Tesselin",
              {predefined("About"), predefined("Quit Tesselin for Ostrel"), predefined("Hide")}),
      submenu("Window", {predefined("Quit Other")}),
  };
  auto built = build_app_menu(menu);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ(texts((*built)[0]),
            (std::vector<std::string>{"About", "Hide", "<own:Quit Tesselin for Ostrel>"}));
  // The search stops at the first match.
  EXPECT_EQ(texts((*built)[1]), (std::vector<std::string>{"Quit Other"}));
}

// Each case misses one condition: "Quit" lacks the space, "&Exit" the word, "quit Tesselin" the
// capital, and the normal item has the right text but the wrong kind. All must come back with the
// same counts and texts and without the own id.
TEST(AppMenu, LeavesMenusWithoutAMatchingPredefinedItemAlone) {
  MenuItem normal_quit = item(MenuItem::Kind::normal, "Quit Tesselin");
  const Menu cases[] = {
      {submenu("File", {predefined("Quit")})},
      {submenu("File", {predefined("&Exit")})},
      {submenu("File", {predefined("quit Tesselin")})},
      {submenu("File", {normal_quit})},
      // Nested submenus are not searched, and a top-level predefined item is not either.
      {submenu("File", {submenu("More", {predefined("Quit Tesselin")})})},
      {predefined("Quit Tesselin")},
      {},
  };
  for (const auto& menu : cases) {
    auto built = build_app_menu(menu);
    ASSERT_TRUE(built.has_value());
    // Must stop the test on a mismatch, because the loop indexes the built menu by the size of the
    // input.
    ASSERT_EQ(built->size(), menu.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ((*built)[i].items.size(), menu[i].items.size());
      for (std::size_t j = 0; j < menu[i].items.size(); ++j) {
        EXPECT_EQ((*built)[i].items[j].text, menu[i].items[j].text);
        EXPECT_NE((*built)[i].items[j].id, kQuitMenuItemId);
      }
    }
  }
  // Five bytes is enough: "Quit " itself.
  auto shortest = build_app_menu({submenu("File", {predefined("Quit ")})});
  ASSERT_TRUE(shortest.has_value());
  EXPECT_EQ(texts((*shortest)[0]), (std::vector<std::string>{"<own:Quit >"}));
}

// A real child that waits to be stopped.
std::shared_ptr<pi_runtime::PiChildHandle> sleeping_child() {
  platform::ChildSpec spec;
  spec.program = "/bin/sleep";
  // Thirty seconds outlast both waits used below, 10 seconds and 200 milliseconds, so a child that
  // ends within one of them did not simply finish sleeping.
  spec.args = {"30"};
  spec.stdout_mode = platform::StreamMode::null;
  spec.stderr_mode = platform::StreamMode::null;
  auto child = platform::spawn_child(spec);
  // Throws because GoogleTest's ASSERT macros work only in functions that return void.
  if (!child) throw std::runtime_error("could not start /bin/sleep: " + child.error().context);
  return std::make_shared<pi_runtime::PiChildHandle>(std::move(*child), false, nullptr, nullptr,
                                                     false);
}

// Enters the child as a running invocation. The key is made from the journey and the thread, and
// the thread is the same for all, so each child needs a journey of its own or it would replace the
// earlier entry. The registry's lock is let go on return, before the code under test takes it.
void add_running(pi_runtime::PiProcessState& state, std::string journey,
                 std::shared_ptr<pi_runtime::PiChildHandle> child) {
  auto registry = state.registry.lock();
  ASSERT_TRUE(registry.has_value());
  pi_runtime::PiInvocationEntry entry;
  entry.authority.journey_id = journey;
  entry.authority.thread_id = "thread";
  entry.authority.run_id = "run-" + journey;
  entry.lease_phase = pi_runtime::PiLeasePhase::running;
  entry.child = std::move(child);
  (*registry)->invocations[pi_runtime::pi_invocation_key(journey, "thread")] = std::move(entry);
}

// Answers nothing when the child's lock cannot be had as well as when no exit status came in time.
// The lock is held for the whole wait, so call this only after the stop was asked for.
std::optional<platform::ExitStatus> wait_child(pi_runtime::PiChildHandle& child,
                                               std::chrono::milliseconds timeout) {
  auto guard = child.state.lock();
  if (!guard) return std::nullopt;
  return (*guard)->process.wait_for(timeout);
}

TEST(StopAllPiChildren, AsksEveryRunningChildToTerminateOnce) {
  pi_runtime::PiProcessState state;
  std::vector<std::shared_ptr<pi_runtime::PiChildHandle>> children;
  for (const std::string journey : {"a", "b", "c"}) {
    children.push_back(sleeping_child());
    add_running(state, journey, children.back());
  }
  EXPECT_EQ(stop_all_pi_children(state), 3u);
  for (auto& child : children) {
    const auto status = wait_child(*child, std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    // Ended by a signal, as opposed to a normal exit of the sleep.
    EXPECT_TRUE(status->signaled);
  }
  // The registry itself is not touched, and its lock is free again.
  auto registry = state.registry.try_lock();
  // try_lock does not wait, so a lock left held shows as a failure here and not as a hang.
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*registry)->invocations.size(), 3u);
}

TEST(StopAllPiChildren, APoisonedRegistryStopsNothing) {
  pi_runtime::PiProcessState state;
  auto child = sleeping_child();
  add_running(state, "a", child);
  try {
    // The guard looks unused but must be alive when the exception leaves the block: being unwound
    // while it holds the lock is what poisons the registry.
    auto registry = state.registry.lock();
    throw std::runtime_error("a panic while the registry was held");
  } catch (const std::runtime_error&) {
  }
  // Makes sure the setup worked; with a healthy registry the child would be stopped and the count
  // below would be 1.
  ASSERT_TRUE(state.registry.is_poisoned());
  EXPECT_EQ(stop_all_pi_children(state), 0u);
  // No exit status after 200 milliseconds means the child is still asleep, so it was not asked to
  // end.
  EXPECT_FALSE(wait_child(*child, std::chrono::milliseconds(200)).has_value());
  // The child is ended by its owner going away.
}

}  // namespace
}  // namespace tesselin::desktop
