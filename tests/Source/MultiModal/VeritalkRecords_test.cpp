/*
 * Pins down the small record types passed to the host: constructor argument order, equality,
 * copying and which of them lack a default constructor. The static_asserts are checked when the
 * file is compiled, the rest when the test runs.
 */
#include "Source/MultiModal/VeritalkRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace {

// Values without defaults: every field is given.
static_assert(!std::is_default_constructible_v<OLVideoConfig>);
static_assert(!std::is_default_constructible_v<AudioFrame>);
static_assert(std::is_copy_assignable_v<AudioFrame>);

// The values within a record mostly differ, so swapped arguments show up.
TEST(VeritalkRecordsTest, FieldsInConstructorOrder) {
  OLVoiceChatMessage m(ResponsetMessageType::responding, std::string("hello"), true);
  EXPECT_EQ(m.type, ResponsetMessageType::responding);
  EXPECT_EQ(m.text, std::optional<std::string>("hello"));
  EXPECT_TRUE(m.isFinished);
  OLVoiceChatMessage changed = m;
  changed.text = std::nullopt;
  changed.isFinished = false;
  EXPECT_NE(changed, m);
  EXPECT_EQ(m.text, std::optional<std::string>("hello"));  // copies are independent

  const int16_t samples[4] = {1, 2, 3, 4};
  const AudioFrame f(samples, 4, 2, 1, 16000);
  // The frame keeps the caller's pointer instead of copying the samples, so the buffer must
  // outlive it.
  EXPECT_EQ(f.dataPtr(), samples);
  EXPECT_EQ(f.numOfSamples(), 4);
  EXPECT_EQ(f.bytesPerSample(), 2);
  EXPECT_EQ(f.numOfChannels(), 1);
  EXPECT_EQ(f.samplesPerSec(), 16000);
  EXPECT_EQ(AudioFrame(nullptr, 0, 0, 0, 0).dataPtr(), nullptr);

  OLVideoConfig c(15, 640, 480, 800);
  EXPECT_EQ(c, OLVideoConfig(15, 640, 480, 800));
  c.bitrate = 1200;
  EXPECT_EQ(c.fps, 15);
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.bitrate, 1200);

  const OLChatPerformace p(120, 45, -1);
  EXPECT_EQ(p.llmCost(), 120);
  EXPECT_EQ(p.ttsCost(), 45);
  EXPECT_EQ(p.avatarCost(), -1);
  // Differs in the last figure only, so equality has to include avatarCost.
  EXPECT_NE(p, OLChatPerformace(120, 45, 0));
}

}  // namespace
