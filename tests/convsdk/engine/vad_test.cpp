/*
 * Checks how convsdk::Vad is created, used and destroyed, with a scoped fake in place of a real
 * detector. While a ScopedFakeVad lives, Create gets its detector from it; with none in scope
 * Create is expected to return nullptr. The fake's probe scripts answers and records calls, so a
 * test sets its fields before the call they affect and reads them after.
 */
#include "convsdk/engine/vad.h"

#include <gtest/gtest.h>

#include "support/audio_doubles.h"
#include "support/conv_log_collector.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ScopedFakeVad;

TEST(VadTest, WithoutDetectorCreateFailsWithItsLogLines) {
  ConvLogCollector logs;
  EXPECT_EQ(nullptr, convsdk::Vad::Create("cfg", "/ws", false, "default"));
  EXPECT_TRUE(logs.Contains("vad create [begin]"));
  EXPECT_TRUE(logs.Contains("fail to initialize"));
  EXPECT_FALSE(logs.Contains("vad create [done]"));
}

TEST(VadTest, DestroyOfNothingSucceeds) {
  EXPECT_EQ(convsdk::kVadSuccess, convsdk::Vad::Destroy(nullptr));
  convsdk::Vad* none = nullptr;
  EXPECT_EQ(convsdk::kVadSuccess, convsdk::Vad::Destroy(&none));
}

TEST(VadTest, InstalledFactoryIsUsedAndRemoved) {
  ConvLogCollector logs;
  {
    ScopedFakeVad fake;
    convsdk::Vad* vad = convsdk::Vad::Create("/ws/ol_cei.json", "/ws", true, "default");
    ASSERT_NE(nullptr, vad);
    EXPECT_TRUE(logs.Contains("vad create [done]"));
    EXPECT_EQ("/ws/ol_cei.json", fake.probe->cfg_path);
    EXPECT_TRUE(fake.probe->timeout_callbacks);
    // Destroy must pass the detector's own release result through, so a value unlike success is
    // used; the handle is nulled all the same.
    fake.probe->release_result = 42;
    EXPECT_EQ(42, convsdk::Vad::Destroy(&vad));
    EXPECT_EQ(nullptr, vad);

    fake.probe->fail_create = true;
    EXPECT_EQ(nullptr, convsdk::Vad::Create("c", "w", false, "n"));
  }
  // The fake's scope has ended, so Create fails again as it does without a factory.
  EXPECT_EQ(nullptr, convsdk::Vad::Create("c", "w", false, "n"));
}

TEST(VadTest, ConvenienceFormsReleaseTheirResults) {
  ScopedFakeVad fake;
  fake.probe->script.push_back({1, testing_support::FakeVadReport::kDetected, 1, 0, false});
  convsdk::Vad* vad = convsdk::Vad::Create("c", "w", false, "n");
  ASSERT_NE(nullptr, vad);
  ASSERT_EQ(convsdk::kVadSuccess, vad->Start("round"));
  short samples[320] = {};
  EXPECT_EQ(convsdk::kVadSuccess, vad->UpdateData(samples, 320));
  // This form of UpdateData has no parameter to hand results out, so it must release them itself,
  // exactly once.
  EXPECT_EQ(1, fake.probe->journal.Count("ResultRelease:1"));
  convsdk::VksVadResultWithDoa* results = nullptr;
  EXPECT_EQ(convsdk::kVadSuccess, vad->FinishDetection(&results));
  EXPECT_EQ(nullptr, results);
  EXPECT_EQ(1, fake.probe->journal.Count("Finish"));
  convsdk::Vad::Destroy(&vad);
}

}  // namespace
