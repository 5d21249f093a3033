// What the RTC session hands the dialog class from the channel: data-channel messages (JSON
// objects, as the session parsed them) and side-channel records (the avatar state). The
// input is a JSON text, a NUL, then the side-channel bytes; a second NUL starts the next pair.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/Veritalk.h"
#include "Source/MultiModal/VeritalkRtcSession.h"
#include "convsdk/utils/json_utils.h"
#include "fuzz_quiet.h"

namespace {

// A channel that is never joined: the dialog class only needs its callbacks.
class SilentRtcSession final : public VeritalkRtcSession {
 public:
  bool useExternalAudioPlayer() const override { return true; }
  void setChannelAuth(const VeritalkRtcCredentials&, std::optional<std::string>) override {}
  void joinRTCChannel(JoinCompletion completion) override {
    if (completion) completion(false);
  }
  bool leaveRTCChannel() override { return true; }
  void setAudioMute(bool) override {}
  void muteLocalMic(bool) override {}
  void publishLocalVideo() override {}
  void unPublishLocalVideo() override {}
  void switchCamera() override {}
  RtcCameraDirection getCurrentCameraDirection() override {
    return RtcCameraDirection::VekRtcCameraDirectionFront;
  }
  void setVideoConfig(const OLVideoConfig&) override {}
  void setLocalView(VeritalkViewHandle) override {}
  void setRemoteView(VeritalkViewHandle) override {}
  std::optional<int32_t> pushUserAudioData(const void*, int32_t) override { return 0; }
  void sendDataChannelMsg(const convjson::Value&) override {}
};

struct Channel {
  std::shared_ptr<Veritalk> dialog;
  std::shared_ptr<VeritalkRtcSession> session;
};

const Channel& TheChannel() {
  // One dialog for the whole run, kept (reachable) to the end of the process.
  static const Channel* channel = [] {
    VeritalkRtcSession::setFactory(
        [](bool, bool, bool, bool) { return std::make_shared<SilentRtcSession>(); });
    Veritalk::useExternalAudioPlayer = true;
    auto* made = new Channel;
    made->dialog = Veritalk::Create(std::string("https://127.0.0.1:1/credentials"),
                                    ChainMode::RTC, "fuzz-ws", "fuzz-app", DialogMode::duplex);
    made->session = made->dialog->rtcManager;
    return made;
  }();
  return *channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  const std::shared_ptr<VeritalkRtcSession>& rtc = TheChannel().session;
  if (!rtc) __builtin_trap();
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t nul = input.find('\0', pos);
    const std::string json = input.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
    std::string sei;
    if (nul != std::string::npos) {
      const size_t next = input.find('\0', nul + 1);
      sei = input.substr(nul + 1, next == std::string::npos ? std::string::npos : next - nul - 1);
      nul = next;
    }
    convjson::Value message;
    VeritalkRtcSession::Dictionary dictionary;
    if (convsdk::json::Parse(json, &message)) dictionary = message;
    rtc->dataChannelMsgCallback("agent", dictionary);
    rtc->seiInfoCallback("agent", std::vector<uint8_t>(sei.begin(), sei.end()));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  return 0;
}
