// Host calls of the RTC chain on arbitrary text: data-channel messages the host passes back
// (GetResponse), its update and respond texts (UpdateMessage, UpdateResponseData), straight
// into a real engine, its duplex policy and the real RTC protocol. One engine per protocol
// version is connected once for the run; each input starts from a started session.
//
// Input: the first line names the version ("v1", "v2", "v3"; else byte 0 picks it). Every
// further line is one call: "R|" GetResponse, "M|" UpdateMessage, "D|" UpdateResponseData,
// "G|" the avatar request built from the text, "I|" UpdateInfo, "C|" UpdateCustomParameters,
// "P|" UpdateParameters, "U|" UpdateCustomMessage, "S|" SendRequestToRespond, "A|"
// SendAvatarStateChanged on the protocol; any other line is a GetResponse of the whole line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/rtc_interaction_protocol.h"
#include "convsdk/utils/log.h"
#include "tests/fuzz/engine_fuzz_doubles.h"

namespace {

// The RTC protocol the factory made last (the engine's own, while one engine is made).
std::mutex g_made_mutex;
convsdk::RtcInteractionProtocol* g_made = nullptr;

struct Session {
  explicit Session(int version)
      : prepared(fuzz_doubles::ConnectJson(1, 1, version)), version(version) {
    std::lock_guard<std::mutex> lock(g_made_mutex);
    protocol = g_made;
    if (protocol == nullptr) __builtin_trap();
  }
  // A started session whatever the last input left: the dialog connected and a request
  // generator in place.
  void Restart() {
    prepared.Reconnect();
    (void)protocol->Start(prepared.engine().GetQspConfig(), convsdk::ConvMode(1));
  }

  fuzz_doubles::PreparedEngine prepared;
  convsdk::RtcInteractionProtocol* protocol = nullptr;
  int version;
};

Session* SessionFor(int version) {
  static Session* sessions[3] = {nullptr, nullptr, nullptr};
  Session*& s = sessions[version - 1];
  if (s == nullptr) s = new Session(version);  // lives for the run
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 32) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void Call(Session& s, const std::string& line) {
  convsdk::ConvEngine& engine = s.prepared.engine();
  convsdk::RtcInteractionProtocol& protocol = *s.protocol;
  const char op = line.size() >= 2 && line[1] == '|' ? line[0] : '\0';
  const std::string text = op != '\0' ? line.substr(2) : line;
  switch (op) {
    case 'M':
      (void)engine.UpdateMessage(text.c_str());
      break;
    case 'D':
      (void)engine.UpdateResponseData(text.c_str());
      break;
    case 'G': {
      std::unique_ptr<convsdk::ConvEvent> request = protocol.ParseAndGenerateRequest(text);
      if (request && request->GetAllResponse()[0] == '\0') __builtin_trap();
      break;
    }
    case 'I':
      (void)protocol.UpdateInfo(text);
      break;
    case 'C':
      (void)protocol.UpdateCustomParameters(text);
      break;
    case 'P':
      (void)protocol.UpdateParameters(text);
      break;
    case 'U':
      (void)protocol.UpdateCustomMessage(text);
      break;
    case 'S':
      (void)protocol.SendRequestToRespond(text);
      break;
    case 'A':
      (void)protocol.SendAvatarStateChanged(text);
      break;
    default:
      (void)engine.GetResponse(text.c_str());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  fuzz_doubles::UseShortEngineWaits();
  convsdk::test_hooks::SetProtocolFactoryForTest(
      [](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
        auto* made = new convsdk::RtcInteractionProtocol();
        std::lock_guard<std::mutex> lock(g_made_mutex);
        g_made = made;
        return std::unique_ptr<convsdk::BaseInteractionProtocol>(made);
      });
  fuzz_doubles::UseIdleAudioEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  // Host texts are C strings: what follows a NUL never reaches the engine.
  const std::vector<std::string> lines =
      Lines(std::string(reinterpret_cast<const char*>(data), size));
  int version = 1 + data[0] % 3;
  const std::string& head = lines[0];
  if (head.size() == 2 && head[0] == 'v' && head[1] >= '1' && head[1] <= '3') {
    version = head[1] - '0';
  }
  Session& s = *SessionFor(version);
  s.Restart();
  for (size_t i = 1; i < lines.size(); ++i) Call(s, lines[i]);
  // Waits for the engine thread to finish every command posted above.
  (void)s.prepared.engine().UpdateMessage(R"({"type":"update_local_modules"})");
  return 0;
}
