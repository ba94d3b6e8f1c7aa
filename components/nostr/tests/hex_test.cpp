/*
 * Checks hex round trips: decoding accepts either case, encoding writes lowercase, and odd lengths
 * or non-hex digits fail.
 */
#include <gtest/gtest.h>

#include "nostr/hex.hpp"

TEST(Hex, RoundTripAndStrictness) {
  auto bytes = nostr::from_hex("00FFa1");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(nostr::to_hex(*bytes), "00ffa1");
  EXPECT_FALSE(nostr::from_hex("abc"));
  EXPECT_FALSE(nostr::from_hex("zz"));
  EXPECT_TRUE(nostr::is_hex(""));
  EXPECT_FALSE(nostr::is_hex("0g"));
}
