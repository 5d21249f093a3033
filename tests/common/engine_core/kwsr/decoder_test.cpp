/*
 * Checks the threshold status that a decoder takes from its base class, through a small subclass
 * that does not override it. The frame counter and frame shift belong to the subclass, so those
 * checks only show that calls through the base pointer arrive there.
 */
#include "common/engine_core/kwsr/decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The smallest decoder: reports one detection per call when given a list.
class OneHitDecoder : public quor::Decoder {
 public:
  void BeginUtterance() override { frame_ = -1; }
  void ProcessFrames(const quor::ynnFloatRuntimeMatrix&, int num_frames,
                     std::vector<quor::KwsrDetection*>* detections) override {
    // Counting from -1 makes frame_ the index of the last frame seen: a first batch of 10 frames
    // leaves it at 9.
    frame_ += num_frames;
    if (detections != nullptr) detections->push_back(new quor::KwsrDetection);
  }
  void ProcessDetectionsDcdPath(std::vector<quor::KwsrDetection*>*, bool) override {}
  int CurFrame() const override { return frame_; }
  void EndUtterance() override {}
  float GetKeywordEndTimeOffset(int) const override { return 0.0f; }
  float GetFrameShiftSec() const override { return shift_; }
  std::string GetAsrResult() override { return ""; }
  std::vector<quor::KwsWordAlignment> GetAlignResult() override { return {}; }
  void LastProcessFrames() override {}
  void SetFrameShiftSec(float seconds) override { shift_ = seconds; }

 private:
  int frame_ = -1;
  float shift_ = 0.0f;
};

TEST(DecoderTest, BaseThresholdStateIsNormal) {
  std::unique_ptr<quor::Decoder> decoder(new OneHitDecoder);
  decoder->BeginUtterance();
  EXPECT_EQ(decoder->CurFrame(), -1);
  decoder->SetFrameShiftSec(0.01f);
  EXPECT_EQ(decoder->GetFrameShiftSec(), 0.01f);
  EXPECT_EQ(decoder->GetThresholdStatus(), 0);
  decoder->ClearThresholdStatusLow();
  EXPECT_EQ(decoder->GetThresholdStatus(), 0);
  // A const object without an initializer compiles only while the type takes care of its own
  // initialization.
  const quor::KwsWordAlignment word;
  EXPECT_EQ(word.start, 0.0f);
  EXPECT_EQ(word.score, 0.0f);
  EXPECT_TRUE(word.word.empty());
}

}  // namespace
