/*
 * Checks the conversions between engine values and the session's public types, along with the
 * texts used in logs and descriptions. Each test is a table of inputs and expected results, with
 * no session, engine or thread involved. Values outside the known codes are included because they
 * have fixed fallbacks that callers rely on.
 */
#include "Source/MultiModal/OLRTCManagerTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Source/MultiModal/RTCAuthInfo.h"

namespace {

TEST(OLRTCManagerTablesTest, NumbersAreWrittenShortestWithAFractionForWholeValues) {
  // Whole values gain ".0", but a text in exponent form such as 1e-05 gets no fraction added.
  struct Case {
    double value;
    const char* text;
  } doubles[] = {{5.0, "5.0"}, {0.0, "0.0"}, {-0.5, "-0.5"}, {2.5, "2.5"}, {-1.0, "-1.0"}, {1e-5, "1e-05"}};
  for (const Case& c : doubles) EXPECT_EQ(olrtc::NumberText(c.value), c.text);
  // The shortest text is chosen for the float itself; the same value widened to double would need
  // more digits to be exact.
  EXPECT_EQ(olrtc::NumberText(128.0f / 255.0f), "0.5019608");
  EXPECT_EQ(olrtc::NumberText(1.0f), "1.0");
  EXPECT_EQ(olrtc::NumberText(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(olrtc::OptionalText(std::nullopt), "nil");
  EXPECT_EQ(olrtc::OptionalText(-4), "-4");
}

TEST(OLRTCManagerTablesTest, ConnectionStatusAndDeviceExceptionTables) {
  // The array index is the engine's code, so the order of the entries matters: 4 and 5 are both
  // failed, and 6 falls back to inited.
  const RTCConnectionStatus statuses[] = {RTCConnectionStatus::inited,     RTCConnectionStatus::disconnected,
                                          RTCConnectionStatus::connecting, RTCConnectionStatus::connected,
                                          RTCConnectionStatus::failed,     RTCConnectionStatus::failed,
                                          RTCConnectionStatus::inited};
  for (int32_t s = 0; s < 7; ++s) EXPECT_EQ(olrtc::ConnectionStatusFromSdk(s), statuses[s]) << s;
  EXPECT_EQ(olrtc::ConnectionStatusFromSdk(std::numeric_limits<int32_t>::min()), RTCConnectionStatus::inited);

  EXPECT_EQ(olrtc::DeviceExceptionKey(3), std::optional<std::string>("PremissionFailed.micAuthFail"));
  EXPECT_EQ(olrtc::DeviceExceptionKey(11), std::optional<std::string>("PremissionFailed.cameraAuthFail"));
  for (int32_t t : {1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13}) {
    EXPECT_EQ(olrtc::DeviceExceptionKey(t),
              std::optional<std::string>("RTCLocalDeviceException.VekRtcLocalDeviceExceptionType"))
        << t;
  }
  // Outside 1 to 13 there is no key at all, which is how a caller can tell that no error should be
  // raised.
  for (int32_t t : {0, 14, 15, -1, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(olrtc::DeviceExceptionKey(t), std::nullopt) << t;
  }
}

TEST(OLRTCManagerTablesTest, VolumesTakeTheLoudestOfEachSide) {
  using V = std::vector<platform::rtc::UserVolumeInfo>;
  // Each side takes its maximum, not a sum or the last entry: 10, 30 and 20 give 30/255 for the
  // player, and with no "0" entry the mic stays at 0.
  struct Case {
    std::optional<V> speakers;
    float player;
    float mic;
  } cases[] = {
      {V{{"0", 128}}, 0.0f, 128.0f / 255.0f},
      {V{}, 0.0f, 0.0f},
      {std::nullopt, 0.0f, 0.0f},
      {V{{"a", 255}, {"0", 255}}, 1.0f, 1.0f},
      {V{{"a", 10}, {"b", 30}, {"c", 20}}, 30.0f / 255.0f, 0.0f},
      {V{{"00", 50}, {"", 60}}, 60.0f / 255.0f, 0.0f},  // only the text "0" is the local user
      {V{{"a", 300}}, 300.0f / 255.0f, 0.0f},           // not clamped
  };
  for (const Case& c : cases) {
    auto v = olrtc::VolumesOf(c.speakers);
    EXPECT_EQ(v.player, c.player);
    EXPECT_EQ(v.mic, c.mic);
  }
}

TEST(OLRTCManagerTablesTest, EncoderConfigurationAndItsDescription) {
  auto landscape = olrtc::EncoderConfigurationOf(OLVideoConfig(24, 1280, 720, 1500));
  EXPECT_EQ(landscape.width, 1280.0);
  EXPECT_EQ(landscape.height, 720.0);
  EXPECT_EQ(landscape.frameRate, 24);
  EXPECT_EQ(landscape.bitrate, 1500);
  // The orientation is set only when the width is greater than the height. The portrait and square
  // sizes below both leave it empty.
  EXPECT_EQ(landscape.orientationMode, std::optional<int32_t>(1));
  EXPECT_EQ(olrtc::EncoderConfigurationOf(OLVideoConfig(24, 720, 1280, 1500)).orientationMode, std::nullopt);
  EXPECT_EQ(olrtc::EncoderConfigurationOf(OLVideoConfig(24, 720, 720, 1500)).orientationMode, std::nullopt);
  // The bitrate does not fit in 32 bits, so it must be kept and printed as a wider integer.
  // Negative and zero values are printed as given.
  EXPECT_EQ(olrtc::Describe(OLVideoConfig(-1, 0, 3, 9000000000)),
            "OLVideoConfig(fps: -1, width: 0, height: 3, bitrate: 9000000000)");
}

TEST(OLRTCManagerTablesTest, CameraDirections) {
  // The result pairs the direction with a log text. An absent value, -1 and an unknown code such
  // as 2 each have their own text, compared character by character.
  EXPECT_EQ(olrtc::CameraDirectionFromSdk(std::nullopt).direction, RtcCameraDirection::VekRtcCameraDirectionInvalid);
  EXPECT_STREQ(olrtc::CameraDirectionFromSdk(std::nullopt).log, "none direction");
  EXPECT_EQ(olrtc::CameraDirectionFromSdk(0).direction, RtcCameraDirection::VekRtcCameraDirectionBack);
  EXPECT_EQ(olrtc::CameraDirectionFromSdk(1).direction, RtcCameraDirection::VekRtcCameraDirectionFront);
  EXPECT_STREQ(olrtc::CameraDirectionFromSdk(-1).log, "invalid direction");
  EXPECT_STREQ(olrtc::CameraDirectionFromSdk(2).log, "unkown direction");
}

TEST(RTCAuthInfoTest, FieldsAndTheMaskedDescription) {
  // The channel id contains a quote, to show that the description copies it without escaping.
  RTCAuthInfo auth("app", "ch\"1", "u", "", -3, "sk-abcdefgh");
  EXPECT_EQ(auth.appId(), "app");
  EXPECT_EQ(auth.channelId(), "ch\"1");
  EXPECT_EQ(auth.userId(), "u");
  EXPECT_EQ(auth.nonce(), "");
  EXPECT_EQ(auth.timestamp(), -3);
  EXPECT_EQ(auth.token(), "sk-abcdefgh");
  // Only the first four characters of the token appear, followed by its length: sk-abcdefgh has 11
  // characters, hence sk-a…(11).
  EXPECT_EQ(auth.maskedDescription(),
            "RTCAuthInfo(appId: \"app\", channelId: \"ch\"1\", userId: \"u\", nonce: \"\", timestamp: -3, token: "
            "\"sk-a…(11)\")");
  EXPECT_EQ(RTCAuthInfo("", "", "", "", 0, "").maskedDescription(),
            "RTCAuthInfo(appId: \"\", channelId: \"\", userId: \"\", nonce: \"\", timestamp: 0, token: \"(0)\")");
}

}  // namespace
