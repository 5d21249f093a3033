/*
 * Checks how ping and pong times pair up into an average latency, and how the time since the last
 * action is measured. The ping and pong times are passed in, which makes those results exact; the
 * action test runs on the real clock and so uses bounds.
 */
#include "speech_client/transport/NetworkLatencyStat.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using transport::NetworkLatencyStat;

TEST(NetworkLatencyStatTest, OnePingOnePong) {
  NetworkLatencyStat s;
  s.insertPingEvent(1000);
  s.insertPongEvent(1040);
  EXPECT_EQ(s.getLatencyMS(), 40u);
  EXPECT_EQ(s.ItemCount(), 0u);
  // Reading the latency uses up the finished entries, so a second read finds none and gives 0.
  EXPECT_EQ(s.getLatencyMS(), 0u);
}

TEST(NetworkLatencyStatTest, PongWithTwoPendingForgetsAll) {
  NetworkLatencyStat s;
  s.insertPingEvent(1000);
  s.insertPingEvent(1100);
  s.insertPongEvent(1150);
  EXPECT_EQ(s.ItemCount(), 0u);
  EXPECT_EQ(s.getLatencyMS(), 0u);
}

TEST(NetworkLatencyStatTest, PongWithoutPingAndZeroLatency) {
  NetworkLatencyStat s;
  s.insertPongEvent(5);
  EXPECT_EQ(s.ItemCount(), 0u);
  s.insertPingEvent(2000);
  s.insertPongEvent(2000);
  EXPECT_EQ(s.getLatencyMS(), 0u);
}

TEST(NetworkLatencyStatTest, AverageOverCompletedEntries) {
  NetworkLatencyStat s;
  s.insertPingEvent(100);
  s.insertPongEvent(130);
  s.insertPingEvent(200);
  s.insertPongEvent(251);
  // The sum is 81, and integer division turns 40.5 into 40.
  EXPECT_EQ(s.getLatencyMS(), 40u);  // (30 + 51) / 2
}

TEST(NetworkLatencyStatTest, ActionGapBeforeAndAfterMark) {
  NetworkLatencyStat s;
  EXPECT_EQ(s.getLastActionTimestampGap(), std::numeric_limits<uint64_t>::max());
  s.setLastActionTimestamp(false);
  EXPECT_LT(s.getLastActionTimestampGap(), 60000u);
  const uint64_t before = s.getHeartBeatLatencyNow();
  s.setLastActionTimestamp(true);
  EXPECT_LE(s.getHeartBeatLatencyNow(), before);
}

}  // namespace
