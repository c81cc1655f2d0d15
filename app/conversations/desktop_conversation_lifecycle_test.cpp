#include "conversations/desktop_conversation_lifecycle.h"

#include <string>

#include <gtest/gtest.h>

namespace tesselin::conversations {
namespace {

TEST(DesktopConversationLifecycleTest, NamesAreCutAtCharactersNotBytes) {
  const std::string journey(39, 'j');
  // 36 characters of the Journey name, then the whole short title.
  EXPECT_EQ(creation_pi_session_name(journey, "Garden plans"),
            std::string(36, 'j') + " \u00b7 Garden plans \u00b7 Tesselin");
  // A cut that ends just after a blank keeps it; a two-byte character is never split.
  EXPECT_EQ(creation_pi_session_name(std::string(35, 'a') + " tail", "T"),
            std::string(35, 'a') + "  \u00b7 T \u00b7 Tesselin");
  const std::string accented = std::string(35, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(creation_pi_session_name(accented, "T"),
            std::string(35, 'a') + "\u00e9 \u00b7 T \u00b7 Tesselin");
}

TEST(DesktopConversationLifecycleTest, IdsTakeTheirStemFromTheJourneyIdsStart) {
  const std::string long_id(70, 'x');
  const CreationIds ids = creation_ids(long_id, 42);
  EXPECT_EQ(ids.conversation_id, "desktop-conversation-" + std::string(64, 'x') + "-42");
  EXPECT_EQ(ids.thread_id, "desktop-thread-" + std::string(64, 'x') + "-42");
  EXPECT_EQ(ids.pi_session_id, "desktop-" + std::string(64, 'x') + "-42");
  EXPECT_EQ(reset_pi_session_id(std::string(60, 'h'), 3, 7),
            "desktop-" + std::string(52, 'h') + "-g3-7");
  EXPECT_EQ(reset_pi_session_id("harbor", 3, 0), "desktop-harbor-g3-0");
}

}  // namespace
}  // namespace tesselin::conversations
