/*
 * Pins the hash, the stripe numbers and the counter's start to fixed values, so a change in how
 * Journeys map to locks shows up.
 */
#include "turn_journal/persistence_stripes.h"

#include <gtest/gtest.h>

namespace tesselin::turn_journal {
namespace {

TEST(ProjectionStripes, Fnv1aMatchesPublishedVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ProjectionStripes, IndexHashesTheIdThenEightLittleEndianBytes) {
  // Worked out independently: fnv1a64(id + number as 8 little-endian bytes) % 32.
  EXPECT_EQ(projection_stripe_index("journey-1"), 17u);
  // Only the low five bits count modulo 32. The prime is 19 modulo 32 and 19^8 is 1, so eight
  // rounds keep those bits apart from the number's own: 17 xor 7 is 22.
  EXPECT_EQ(projection_stripe_index("journey-1", 7), 22u);
  EXPECT_EQ(projection_stripe_index("travel"), 25u);
  EXPECT_EQ(projection_stripe_index("travel", 7), 30u);
  EXPECT_EQ(projection_stripe_index(""), 5u);
}

TEST(ProjectionStripes, StartsUnlockedWithTheCounterAtOne) {
  JourneyProjectionPersistenceState state;
  for (auto& stripe : state.stripes) {
    auto guard = stripe.try_lock();
    EXPECT_TRUE(guard.has_value());
  }
  EXPECT_EQ(state.next_publish_sequence(), 1u);
  EXPECT_EQ(state.next_publish_sequence(), 2u);
  EXPECT_EQ(&state.stripe_for("travel"), &state.stripes[25]);
}

}  // namespace
}  // namespace tesselin::turn_journal
